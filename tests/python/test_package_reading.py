"""kestro.open for reading: every kind of input gives the records the C API
reads from the same text; strict checks; pairs; progress."""
import ast
import gzip
import io
import os
import struct
import threading
import zlib

import pytest

import kestro
from helpers import fields, native_records, package_fields, run_python

FASTQ = (b"@r1 first read\nACGTN\n+\nIIII#\n"
         b"@r2\tx\nacgt\n+r2\n@@@@\n"                               # TAB kept; quality starting with '@'
         b"@r3 \n\n+\n\n"                                          # empty comment and sequence
         b"@r\xff4 c\xfe\r\nAC\r\nGT\r\n+\r\nII\r\nII\r\n")        # CRLF, two lines each, not UTF-8
FASTA = b">chr1 human\nACGT\nacgt\nNN\n>chr2\tx y\nGG\n>empty\n>r\xff c\xfe\nAC\n"
DATA = {"fastq": FASTQ, "fasta": FASTA}


BGZF_END = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def bgzf(data, path, block=11):
    """BGZF made here: gzip members of `block` bytes of text (small, so that
    records straddle them), each with the BC extra field giving its size,
    then the end-of-file block."""
    out = bytearray()
    for start in range(0, len(data), block):
        chunk = data[start:start + block]
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        deflated = packer.compress(chunk) + packer.flush()
        out += struct.pack("<BBBBIBBHBBHH", 0x1F, 0x8B, 8, 4, 0, 0, 0xFF, 6, ord("B"), ord("C"), 2,
                           18 + len(deflated) + 8 - 1)
        out += deflated + struct.pack("<II", zlib.crc32(chunk), len(chunk))
    path.write_bytes(bytes(out) + BGZF_END)
    return path


def fifo_fed(data, path):
    """A named pipe at `path` that a thread fills with `data`."""
    os.mkfifo(path)

    def feed():
        with open(path, "wb") as pipe:
            pipe.write(data)

    threading.Thread(target=feed, daemon=True).start()
    return path


# How a test gives its input to kestro.open: (data, tmp_path) -> argument.
SOURCES = {
    "str path": lambda data, tmp: str(write(tmp / "in.txt", data)),
    "pathlib.Path": lambda data, tmp: write(tmp / "in.txt", data),
    "bytes path": lambda data, tmp: os.fsencode(write(tmp / "in.txt", data)),
    "gzip": lambda data, tmp: write(tmp / "in.gz", gzip.compress(data)),
    "two gzip members": lambda data, tmp: write(tmp / "in.gz", gzip.compress(data[:7]) + gzip.compress(data[7:])),
    "BGZF": lambda data, tmp: bgzf(data, tmp / "in.bgz"),
    "binary file object": lambda data, tmp: open(write(tmp / "in.txt", data), "rb"),
    "BytesIO": lambda data, tmp: io.BytesIO(data),
    "BytesIO gzip": lambda data, tmp: io.BytesIO(gzip.compress(data)),
    "named pipe": lambda data, tmp: fifo_fed(data, tmp / "fifo"),
    "named pipe gzip": lambda data, tmp: fifo_fed(gzip.compress(data), tmp / "fifo"),
}


def write(path, data):
    path.write_bytes(data)
    return path


def expected_records(data, tmp_path):
    return package_fields(native_records(write(tmp_path / "reference", data)))


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("fmt", DATA)
def test_every_input_gives_the_c_api_records(tmp_path, fmt, source):
    data = DATA[fmt]
    expected = expected_records(data, tmp_path)
    argument = SOURCES[source](data, tmp_path)
    with kestro.open(argument, strict=False) as reader:  # the C API's own rules
        got = [fields(r) for r in reader]
    assert got == expected
    assert any("\udcff" in name for name, _, _ in got)  # the byte 0xff, kept as an escape
    if hasattr(argument, "closed"):
        assert not argument.closed  # a file object given is left open
        argument.close()


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("fmt", DATA)
def test_standard_input(tmp_path, fmt, gz):
    data = DATA[fmt]
    path = write(tmp_path / "in", gzip.compress(data) if gz else data)
    code = "import kestro\nprint(repr([(r.name, r.sequence, r.qualities) for r in kestro.open('-', strict=False)]))\n"
    with open(path, "rb") as stdin:
        result = run_python(code, stdin=stdin)
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout) == expected_records(data, tmp_path)


def test_a_large_gzip_stream_reads_in_flat_memory(tmp_path):
    # Far more text than the stream reader holds at once: every record
    # comes through, read once, from a file object that cannot seek.
    records = [(f"r{i} c", "ACGT" * (i % 40), "IIII" * (i % 40)) for i in range(40000)]
    text = "".join(f"@{n}\n{s}\n+\n{q}\n" for n, s, q in records).encode()

    class Unseekable(io.RawIOBase):
        def __init__(self, data):
            self.inner = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, buffer):
            return self.inner.readinto(buffer)

    with kestro.open(Unseekable(gzip.compress(text))) as reader:
        assert [fields(r) for r in reader] == records


def test_progress_counts_text_and_compressed_bytes(tmp_path):
    text = b"".join(b"@r%d\nACGTACGT\n+\nIIIIIIII\n" % i for i in range(20000))
    plain, packed = write(tmp_path / "a.fq", text), write(tmp_path / "a.fq.gz", gzip.compress(text))
    for path, compressed_total in ((plain, len(text)), (packed, packed.stat().st_size)):
        with kestro.open(path) as reader:
            seen = []
            for i, _ in enumerate(reader):
                if i % 5000 == 0:
                    seen.append(reader.bytes_read)
            assert seen == sorted(seen) and seen[-1] < len(text)
            assert (reader.bytes_read, reader.compressed_bytes_read) == (len(text), compressed_total)
        assert (reader.bytes_read, reader.compressed_bytes_read) == (len(text), compressed_total)  # kept at close


STRICT_CASES = [
    # (id, data, exception, message, records before it)
    ("no '+' line", b"@r1\nACGT\nIIII\n@r2\nACGT\n+\nIIII\n", kestro.FastqFormatError,
     "FASTQ record 1 (r1) at line 1 of {file}: no '+' line after its sequence", 0),
    ("quality longer", b"@r0\nA\n+\nI\n@r1 c\nACGT\n+\nIIIII\n", kestro.FastqFormatError,
     "FASTQ record 2 (r1) at line 5 of {file}: quality is 5 bytes long, the sequence 4", 1),
    ("cut inside the quality", b"@r1\nACGT\n+\nIIII\n@r2 c\nACGT\n+\nII", kestro.FastqFormatError,
     "FASTQ record 2 (r2) at line 5 of {file}: quality is 2 bytes long, the sequence 4: the input ends inside the "
     "record", 1),
    ("cut before '+'", b"@r1\nACGT\n+\nIIII\n@r2\nACGT\n", kestro.FastqFormatError,
     "FASTQ record 2 (r2) at line 5 of {file}: the input ends before its '+' line", 1),
    ("text before FASTQ", b"junk\n@r1\nA\n+\nI\n", kestro.FormatError,
     "{file}: not FASTA or FASTQ: line 1 begins with 'j'", 0),
    ("text before FASTA", b"\n# notes\n>c1 x\nACGT\n", kestro.FormatError,
     "{file}: not FASTA or FASTQ: line 2 begins with '#'", 0),
    ("no record", b"just text\n", kestro.FormatError, "{file}: not FASTA or FASTQ: line 1 begins with 'j'", 0),
    ("sequence not ASCII", b"@r0 \xc3\xa9\nA\n+\nI\n@r1 c\nAC\xc3\xa9T\n+\nIIIII\n", kestro.FastqFormatError,
     "FASTQ record 2 (r1) at line 5 of {file}: its sequence holds byte 0xc3, which is not ASCII, at position 2", 1),
    ("quality not ASCII", b"@r1\nACGT\n+\nII\xffI\n", kestro.FastqFormatError,
     "FASTQ record 1 (r1) at line 1 of {file}: its quality holds byte 0xff, which is not ASCII, at position 2", 0),
]


@pytest.mark.parametrize("data, error, message, before", [c[1:] for c in STRICT_CASES],
                         ids=[c[0] for c in STRICT_CASES])
def test_strict_reading_names_file_record_and_reason(tmp_path, data, error, message, before):
    path = write(tmp_path / "in.txt", data)
    expected = expected_records(data, tmp_path)
    got = []
    with pytest.raises(error) as caught:
        with kestro.open(path) as reader:
            for record in reader:
                got.append(fields(record))
    assert str(caught.value) == message.format(file=path)
    assert isinstance(caught.value, ValueError)
    assert got == expected[:before]  # the records before it came through
    # strict=False reads exactly as the C API does.
    with kestro.open(path, strict=False) as reader:
        assert [fields(r) for r in reader] == expected


@pytest.mark.parametrize("data", [b"", b"\n \t\r\n", b"\n\n  \n@r1\nA\n+\nI\n", b" \n>c\nAC\n"],
                         ids=["empty", "blank", "blank before FASTQ", "blank before FASTA"])
def test_blank_text_is_no_error(tmp_path, data):
    path = write(tmp_path / "in.txt", data)
    with kestro.open(path) as reader:
        assert [fields(r) for r in reader] == expected_records(data, tmp_path)


@pytest.mark.parametrize("fmt, other, error", [("fastq", "fasta", kestro.FastqFormatError),
                                               ("fasta", "fastq", kestro.FastaFormatError)])
def test_fileformat_must_match_the_input(tmp_path, fmt, other, error):
    path = write(tmp_path / "in.txt", DATA[other])
    with pytest.raises(error, match=f"holds {other.upper()} records, not {fmt.upper()}$"):
        kestro.open(path, fileformat=fmt)
    with kestro.open(path, fileformat=other) as reader:
        assert len(list(reader)) == len(expected_records(DATA[other], tmp_path))


def mates(n, suffix, ids=None):
    ids = ids or [f"p{i}" for i in range(n)]
    return b"".join(b"@%s%s c\nAC\n+\nII\n" % (i.encode(), suffix) for i in ids)


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_pairs_from_two_files_and_interleaved(tmp_path, gz):
    r1, r2 = mates(50, b"/1"), mates(50, b"/2")
    pack = gzip.compress if gz else (lambda d: d)
    f1, f2 = write(tmp_path / "1.fq", pack(r1)), write(tmp_path / "2.fq", pack(r2))
    expected = list(zip(expected_records(r1, tmp_path), expected_records(r2, tmp_path)))
    with kestro.open(f1, f2) as pairs:
        assert [(fields(a), fields(b)) for a, b in pairs] == expected
        assert pairs.bytes_read == len(r1) + len(r2)
    interleaved = b"".join(a + b for a, b in zip(chunks(r1), chunks(r2)))
    with kestro.open(write(tmp_path / "i.fq", pack(interleaved)), interleaved=True) as pairs:
        assert [(fields(a), fields(b)) for a, b in pairs] == expected


def chunks(fastq):
    lines = fastq.splitlines(keepends=True)
    return [b"".join(lines[i:i + 4]) for i in range(0, len(lines), 4)]


PAIRING_CASES = [
    ("ids differ", mates(3, b"/1"), mates(3, b"/2", ["p0", "q1", "p2"]), False,
     "record 2 of {f1} (p1/1) and of {f2} (q1/2) are not mates", 1),
    ("digits are not mate suffixes", mates(1, b"", ["r1"]), mates(1, b"", ["r2"]), False,
     "record 1 of {f1} (r1) and of {f2} (r2) are not mates", 0),
    ("first file shorter", mates(1, b"/1"), mates(2, b"/2"), False, "{f1} ends after record 1 while {f2} goes on", 1),
    ("second file shorter", mates(2, b"/1"), mates(1, b"/2"), False, "{f2} ends after record 1 while {f1} goes on", 1),
    ("interleaved, odd count", mates(1, b"/1") + mates(1, b"/2") + mates(1, b"/1"), None, True,
     "{f1} ends after record 3, which has no mate", 1),
    ("interleaved, ids differ", mates(1, b"/1") + mates(1, b"/2", ["q0"]), None, True,
     "records 1 and 2 of {f1} (p0/1, q0/2) are not mates", 0),
]


@pytest.mark.parametrize("first, second, interleaved, message, before", [c[1:] for c in PAIRING_CASES],
                         ids=[c[0] for c in PAIRING_CASES])
def test_pairing_errors_name_both_files_and_the_record(tmp_path, first, second, interleaved, message, before):
    files = [write(tmp_path / "1.fq", first)] + ([write(tmp_path / "2.fq", second)] if second else [])
    got = []
    with pytest.raises(kestro.FormatError) as caught:
        with kestro.open(*files, interleaved=interleaved) as pairs:
            for pair in pairs:
                got.append(pair)
    assert str(caught.value) == message.format(f1=files[0], f2=files[-1])
    assert len(got) == before
    assert all(a.is_mate(b) for a, b in got)


@pytest.mark.parametrize("arguments, keywords, error", [
    ((), {}, TypeError),
    (("a", "b", "c"), {}, TypeError),
    (("a",), {"mode": "x"}, ValueError),
    (("a", "b"), {"interleaved": True}, ValueError),
    (("a",), {"fileformat": "sam"}, ValueError),
    ((3.5,), {}, TypeError),
], ids=["no file", "three files", "mode", "interleaved with two files", "fileformat", "not a file"])
def test_open_refuses_wrong_arguments(tmp_path, monkeypatch, arguments, keywords, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        kestro.open(*arguments, **keywords)
    assert os.listdir(tmp_path) == []


def test_second_file_failing_closes_the_first(tmp_path, monkeypatch):
    first = write(tmp_path / "1.fq", mates(2, b"/1"))
    readers = []
    real_reader = kestro.Reader

    def recording_reader(*args, **kwargs):
        readers.append(real_reader(*args, **kwargs))
        return readers[-1]

    monkeypatch.setattr(kestro, "Reader", recording_reader)
    with pytest.raises(FileNotFoundError):
        kestro.open(first, tmp_path / "missing.fq")
    assert len(readers) == 1 and readers[0].closed


def test_reading_a_closed_reader_is_an_error(tmp_path):
    reader = kestro.open(write(tmp_path / "a.fq", mates(2, b"")))
    next(reader)
    reader.close()
    with pytest.raises(ValueError, match="closed"):
        next(reader)
    reader.close()  # again: nothing


@pytest.mark.parametrize("name", ["ab::c.fq", "simplecache::reads.fq", "s3:reads.fq", "C:reads.fq"])
def test_local_names_that_resemble_urls_are_paths(tmp_path, monkeypatch, name):
    # Only a protocol followed by "://" (after any chained "proto::") names
    # an object; anything else is a local path, read and written without
    # fsspec whether or not it is installed.
    pa = pytest.importorskip("pyarrow")
    monkeypatch.chdir(tmp_path)
    with kestro.open(name, mode="w") as writer:
        writer.write(kestro.SequenceRecord("r1", "ACGT", "IIII"))
        writer.write(kestro.SequenceRecord("r2", "GG", "##"))
    assert (tmp_path / name).read_bytes() == b"@r1\nACGT\n+\nIIII\n@r2\nGG\n+\n##\n"
    with kestro.open(name) as reader:
        assert [r.name for r in reader] == ["r1", "r2"]
    assert pa.table(kestro.read_arrow(name)).column("name").to_pylist() == ["r1", "r2"]
    splits = kestro.plan_splits(name)
    assert [pa.table(kestro.read_split(s)).num_rows for s in splits] == [2]
    assert splits[0].path == name
