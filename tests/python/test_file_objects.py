"""File objects as kestro reads and writes them, one table each: objects
that keep the views they are given (and write through them later), read()
that gives any bytes-like object, text-mode objects refused at open. The
sanitizer run (scripts/robustness.sh) runs these against the ASan build,
so that memory kestro frees or reuses never reaches a file object."""
import gc
import io

import pytest

import kestro
from helpers import fields

RECORDS = [(f"r{i} c", "ACGT" * (i % 50), "I" * (4 * (i % 50))) for i in range(4000)]
DATA = b"".join(b"@%s\n%s\n+\n%s\n" % (n.encode(), s.encode(), q.encode()) for n, s, q in RECORDS)


class KeepsViews(io.RawIOBase):
    """readinto keeps a slice of each view it is given (as a careless
    object may), a few bytes at a time, and writes garbage through the
    slices it kept on every later call and once reading is over."""

    def __init__(self, data):
        self.data, self.at, self.kept = data, 0, []

    def readable(self):
        return True

    def scribble(self):
        for view in self.kept:
            view[: len(view)] = b"\xff" * len(view)

    def readinto(self, view):
        self.scribble()
        self.kept = (self.kept + [view[:]])[-3:]  # a few, so that memory stays small
        count = min(len(view), 4093, len(self.data) - self.at)
        view[:count] = self.data[self.at:self.at + count]
        self.at += count
        return count


class ReadGives:
    """A file object with read() only, giving what `wrap` makes of the bytes."""

    def __init__(self, data, wrap):
        self.stream, self.wrap = io.BytesIO(data), wrap

    def read(self, size=-1):
        return self.wrap(self.stream.read(min(size, 7001)))


# (id, make(data), exception and message, or None for the records)
READ_CASES = [
    ("readinto keeps its views", KeepsViews, None),
    ("read gives bytes", lambda data: ReadGives(data, bytes), None),
    ("read gives bytearray", lambda data: ReadGives(data, bytearray), None),
    ("read gives memoryview", lambda data: ReadGives(data, memoryview), None),
    ("read gives str", lambda data: ReadGives(data, lambda b: b.decode()), (TypeError, "open it in binary mode")),
    ("text file", lambda data: io.StringIO(data.decode()), (TypeError, "open it in binary mode")),
]


@pytest.mark.parametrize("face", ["records", "arrow"])
@pytest.mark.parametrize("make, failure", [c[1:] for c in READ_CASES], ids=[c[0] for c in READ_CASES])
def test_file_objects_read(make, failure, face):
    source = make(DATA)
    if face == "arrow":
        pa = pytest.importorskip("pyarrow")

        def read():
            table = pa.table(kestro.read_arrow(source))
            return [(f"{n} {d}" if d else n, s, q) for n, d, s, q in
                    zip(*(table[c].to_pylist() for c in ("name", "description", "sequence", "quality_scores")))]
    else:
        def read():
            with kestro.open(source) as reader:
                return [fields(r) for r in reader]
    if failure:
        with pytest.raises(failure[0], match=failure[1]):
            read()
        return
    assert read() == RECORDS
    if isinstance(source, KeepsViews):
        # The records came through whole although the object wrote through
        # its old views as it went; once the reader is gone, writing through
        # them reaches no memory of kestro's (the ASan run would say).
        assert source.kept
        gc.collect()
        source.scribble()


# (id, make(), exception and message, or None when the records are written)
WRITE_CASES = [
    ("BytesIO", io.BytesIO, None),
    ("raw file", lambda: io.FileIO("/dev/null", "w"), None),
    ("StringIO", io.StringIO, (TypeError, "text file object: open it in binary mode")),
    ("TextIOWrapper", lambda: io.TextIOWrapper(io.BytesIO(), encoding="ascii"),
     (TypeError, "text file object: open it in binary mode")),
]


@pytest.mark.parametrize("make, failure", [c[1:] for c in WRITE_CASES], ids=[c[0] for c in WRITE_CASES])
def test_file_objects_written(make, failure):
    target = make()
    if failure:
        # Refused at open, before any record: nothing reaches the object.
        with pytest.raises(failure[0], match=failure[1]):
            kestro.open(target, mode="w", fileformat="fastq")
        assert target.tell() == 0
        return
    with kestro.open(target, mode="w", fileformat="fastq") as writer:
        for record in RECORDS[:50]:
            writer.write(kestro.SequenceRecord(*record))
    if isinstance(target, io.BytesIO):
        assert target.getvalue() == b"".join(b"@%s\n%s\n+\n%s\n" % tuple(f.encode() for f in r) for r in RECORDS[:50])
    target.close()


class FailsAtClose(io.BytesIO):
    """An output that fails as it finishes (an upload refused at its end)."""

    def close(self):
        raise OSError(28, "No space left on the store")


@pytest.mark.parametrize("compression", ["gzip", "zstd"])
def test_file_objects_written_compressed(tmp_path, compression):
    # The bytes of a file given the same compression, handed to write() in
    # order; with close_file, the object's close is the writer's last step,
    # and its failure the writer's.
    path = tmp_path / ("out.fq.gz" if compression == "gzip" else "out.fq.zst")
    target = io.BytesIO()
    with kestro.open(str(path), mode="w") as file, \
            kestro.open(target, mode="w", fileformat="fastq", compression=compression, threads=2) as writer:
        for record in RECORDS:
            file.write(kestro.SequenceRecord(*record))
            writer.write(kestro.SequenceRecord(*record))
    assert target.getvalue() == path.read_bytes()
    assert [fields(r) for r in kestro.open(io.BytesIO(target.getvalue()))] == [fields(r) for r in kestro.open(path)]
    failing = FailsAtClose()
    writer = kestro.Writer(failing, "fastq", compress=compression, close_file=True)
    writer.write(kestro.SequenceRecord(*RECORDS[0]))
    with pytest.raises(OSError, match="No space left on the store"):
        writer.close()
    assert writer.closed and failing.getvalue()
