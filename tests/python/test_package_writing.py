"""kestro.open for writing: round trips through every format and compression
option, the exact text written, file objects, standard output, appending,
pairs, and refusals that leave files untouched."""
import gc
import gzip
import io
import sys

import pytest

import kestro
from kestro import SequenceRecord
from helpers import fields, run_python

RECORDS = [SequenceRecord("r1 first read", "ACGTNACGTA", "IIII#IIIII"),
           SequenceRecord("r2 x\ty", "acgt", "@@@@"),
           SequenceRecord("r3", "", ""),
           SequenceRecord("r\udcff4 c\udcfe", "AC" * 70, "I" * 140)]


def expected_text(fileformat, line_length=0):
    if fileformat == "fastq":
        return b"".join(r.fastq_bytes() for r in RECORDS)
    return b"".join(r.fasta_bytes(line_length) for r in RECORDS)


def read_back(path):
    with kestro.open(path) as reader:
        return [fields(r) for r in reader]


def written(fileformat, records=RECORDS):
    """The records as reading the output gives them back: FASTA without
    qualities."""
    return [fields(r) if fileformat == "fastq" else (r.name, r.sequence, None) for r in records]


def is_bgzf(data):
    # gzip magic, FEXTRA set, and the first extra subfield is BC.
    return data[:2] == b"\x1f\x8b" and data[3] & 4 and data[12:14] == b"BC"


@pytest.mark.parametrize("suffix, options, gz", [
    ("", {}, False),
    (".gz", {}, True),
    (".bgz", {}, True),
    (".gz", {"compression_level": 0}, True),
    (".gz", {"compression_level": 1}, True),
    (".gz", {"compression_level": 12}, True),
    (".gz", {"threads": 0}, True),
    (".gz", {"threads": 2, "compression_level": 6}, True),
    ("", {"compression_level": 9}, False),  # a level does not make a plain name gzip
], ids=["plain", "gzip", "bgz", "level 0", "level 1", "level 12", "threads 0", "threads 2", "plain with level"])
@pytest.mark.parametrize("fileformat, name", [("fastq", "out.fq"), ("fastq", "out.FASTQ"), ("fasta", "out.fa"),
                                              ("fasta", "out.fna"), ("fasta", "out.fasta")])
def test_round_trip_by_name(tmp_path, fileformat, name, suffix, options, gz):
    path = tmp_path / (name + suffix)
    with kestro.open(path, mode="w", **options) as writer:
        for record in RECORDS:
            writer.write(record)
    data = path.read_bytes()
    assert bool(is_bgzf(data)) == gz
    assert (gzip.decompress(data) if gz else data) == expected_text(fileformat)
    assert read_back(path) == written(fileformat)


@pytest.mark.parametrize("line_length, text", [
    (None, b">r\nACGTACG\n"), (0, b">r\nACGTACG\n"), (1, b">r\nA\nC\nG\nT\nA\nC\nG\n"),
    (3, b">r\nACG\nTAC\nG\n"), (7, b">r\nACGTACG\n"), (60, b">r\nACGTACG\n"),
])
@pytest.mark.parametrize("target", ["path", "gzip path", "file object"])
def test_fasta_wrapping_is_the_same_everywhere(tmp_path, line_length, text, target):
    record = SequenceRecord("r", "ACGTACG", "IIIIIII")
    if target == "file object":
        out = io.BytesIO()
        with kestro.open(out, mode="w", fileformat="fasta", line_length=line_length) as writer:
            writer.write(record)
        assert out.getvalue() == text
        return
    path = tmp_path / ("out.fa" + (".gz" if target == "gzip path" else ""))
    with kestro.open(path, mode="w", line_length=line_length) as writer:
        writer.write(record)
    data = path.read_bytes()
    assert (gzip.decompress(data) if target == "gzip path" else data) == text


@pytest.mark.parametrize("fileformat", ["fastq", "fasta"])
def test_file_objects_get_the_text_paths_get(tmp_path, fileformat):
    path = tmp_path / ("out.fq" if fileformat == "fastq" else "out.fa")
    with kestro.open(path, mode="w", line_length=7) as writer:
        for record in RECORDS:
            writer.write(record)
    out = io.BytesIO()
    with kestro.open(out, mode="w", fileformat=fileformat, line_length=7) as writer:
        for record in RECORDS * 500:  # beyond one block handed to the object
            writer.write(record)
    assert out.getvalue() == path.read_bytes() * 500
    assert not out.closed  # left open for its owner


def test_file_object_format_from_its_name(tmp_path):
    with open(tmp_path / "out.fa", "wb") as out:
        with kestro.open(out, mode="w") as writer:
            writer.write(RECORDS[0])
    assert (tmp_path / "out.fa").read_bytes() == RECORDS[0].fasta_bytes()


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_append_adds_to_what_is_there(tmp_path, gz):
    path = tmp_path / ("out.fq.gz" if gz else "out.fq")
    for mode, records in (("w", RECORDS[:2]), ("a", RECORDS[2:]), ("a", RECORDS[:1])):
        with kestro.open(path, mode=mode) as writer:
            for record in records:
                writer.write(record)
    assert read_back(path) == written("fastq", RECORDS + RECORDS[:1])


def test_pairs_written_to_two_files_and_interleaved(tmp_path):
    pairs = [(SequenceRecord(f"p{i}/1", "ACG", "III"), SequenceRecord(f"p{i}/2", "TTA", "JJJ")) for i in range(300)]
    f1, f2, both = tmp_path / "1.fq.gz", tmp_path / "2.fa", tmp_path / "i.fq"
    for files, interleaved in (((f1, f2), False), ((both,), True)):
        with kestro.open(*files, mode="w", interleaved=interleaved) as writer:
            for r1, r2 in pairs:
                writer.write(r1, r2)
            with pytest.raises(TypeError):
                writer.write(pairs[0][0])
    assert read_back(f1) == [fields(a) for a, _ in pairs]
    assert read_back(f2) == written("fasta", [b for _, b in pairs])
    with kestro.open(both, interleaved=True) as reader:
        assert [(fields(a), fields(b)) for a, b in reader] == [(fields(a), fields(b)) for a, b in pairs]


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_standard_output(tmp_path, gz):
    code = ("import sys, kestro\n"
            "print('before', flush=False)\n"
            "with kestro.open('-', mode='w', fileformat='fastq') as out:\n"
            "    out.write(kestro.SequenceRecord('r1 c', 'ACGT', 'IIII'))\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "before\n@r1 c\nACGT\n+\nIIII\n"


@pytest.mark.parametrize("make, error, message", [
    (lambda tmp: kestro.open(tmp / "out.txt", mode="w"), ValueError, "cannot tell FASTA from FASTQ"),
    (lambda tmp: kestro.open(tmp / "out.fq", mode="w", compression_level=13), ValueError, "compression_level"),
    (lambda tmp: kestro.open(tmp / "out.fq.gz", mode="w", threads=-5), ValueError, "threads"),
    (lambda tmp: kestro.open(tmp / "out.fa", mode="w", line_length=-1), ValueError, "line_length"),
    (lambda tmp: kestro.open(tmp / "out.fq", mode="x"), ValueError, "mode"),
], ids=["unknown format", "level", "threads", "line length", "mode"])
def test_refusals_leave_an_existing_file_as_it_was(tmp_path, make, error, message):
    for name in ("out.txt", "out.fq", "out.fq.gz", "out.fa"):
        (tmp_path / name).write_bytes(b"kept")
    with pytest.raises(error, match=message):
        make(tmp_path)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == {n: b"kept" for n in
                                                                     ("out.txt", "out.fq", "out.fq.gz", "out.fa")}


def test_writer_refusals(tmp_path):
    with kestro.open(tmp_path / "out.fq", mode="w") as writer:
        with pytest.raises(ValueError, match="no qualities"):
            writer.write(SequenceRecord("r", "AC"))
        with pytest.raises(TypeError, match="SequenceRecord"):
            writer.write(("r", "AC", "II"))
        writer.write(RECORDS[0])
    with pytest.raises(ValueError, match="closed"):
        writer.write(RECORDS[0])
    writer.close()  # again: nothing
    assert read_back(tmp_path / "out.fq") == written("fastq", RECORDS[:1])


@pytest.mark.parametrize("paired", [False, True], ids=["writer", "paired writer"])
def test_writer_dropped_unclosed_finishes_its_output(tmp_path, paired):
    # As Python's own files: a ResourceWarning, and the output is complete.
    paths = [tmp_path / "out.fq.gz", tmp_path / "out2.fq"][: 2 if paired else 1]
    writer = kestro.open(*paths, mode="w")
    if paired:
        writer.write(RECORDS[0], RECORDS[1])
    else:
        writer.write(RECORDS[0])
    with pytest.warns(ResourceWarning, match="unclosed kestro writer") as warned:
        del writer
        gc.collect()
    assert len(warned) == len(paths)
    assert [read_back(p) for p in paths] == [written("fastq", [r]) for r in RECORDS[: len(paths)]]


def test_writer_dropped_in_a_cycle_is_finished_by_the_collector(tmp_path):
    path = tmp_path / "out.fa"
    holder = [kestro.open(path, mode="w")]
    holder.append(holder)
    holder[0].write(RECORDS[2])
    with pytest.warns(ResourceWarning, match=f"unclosed kestro writer '{path}'"):
        del holder
        gc.collect()
    assert path.read_bytes() == b">r3\n"


def test_a_failure_finishing_a_dropped_writer_is_reported_unraisable(monkeypatch):
    class Refuses(io.RawIOBase):
        def writable(self):
            return True

        def write(self, data):
            raise OSError(28, "No space left on device")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    writer = kestro.open(Refuses(), mode="w", fileformat="fastq")
    writer.write(RECORDS[0])  # held until a block is full, or the writer closes
    with pytest.warns(ResourceWarning):
        del writer
        gc.collect()
    assert [type(r.exc_value) for r in reported] == [OSError]
    assert "No space left" in str(reported[0].exc_value)


class Disk(Exception):
    pass


class Sink(io.RawIOBase):
    """A raw binary stream that misbehaves as told: takes at most `chunk`
    bytes a call, raises its own exception, takes nothing, or calls back
    into the writer that writes to it."""

    def __init__(self, behaviour):
        self.behaviour, self.taken, self.writer = behaviour, bytearray(), None

    def writable(self):
        return True

    def write(self, data):
        if self.behaviour == "raises":
            raise Disk("disk on fire")
        if self.behaviour == "takes nothing":
            return 0
        if self.behaviour == "writes back":
            self.writer.write(RECORDS[0])
        chunk = bytes(data[:7])
        self.taken += chunk
        return len(chunk)


# What a file object's failure becomes: its own exception, or the writer's.
FILE_OBJECT_FAILURES = [
    ("raises", Disk, "disk on fire"),
    ("takes nothing", OSError, "the file object took 0 of"),
    ("writes back", RuntimeError, "in use"),
]


@pytest.mark.parametrize("behaviour, error, message", FILE_OBJECT_FAILURES, ids=[f[0] for f in FILE_OBJECT_FAILURES])
@pytest.mark.parametrize("when", ["write", "close"])
def test_a_file_objects_failure_reaches_the_caller(behaviour, error, message, when):
    # The text is given when the writer's buffer fills (many records) or at
    # close (one record); either way the caller sees the failure once.
    sink = Sink(behaviour)
    writer = kestro.open(sink, mode="w", fileformat="fastq")
    sink.writer = writer
    with pytest.raises(error, match=message):
        for _ in range(20000 if when == "write" else 1):
            writer.write(RECORDS[3])
        writer.close()
    writer.close()  # closing after the failure is quiet
    assert writer.closed


def test_a_raw_file_object_taking_a_few_bytes_at_a_time_gets_every_byte():
    sink = Sink("a few bytes")
    with kestro.open(sink, mode="w", fileformat="fastq") as writer:
        for record in RECORDS * 300:
            writer.write(record)
    assert bytes(sink.taken) == expected_text("fastq") * 300


def test_records_read_write_back_unchanged(tmp_path):
    # Bytes that are not UTF-8 come back as they were read (strict reading
    # refuses a quality byte that is not ASCII; the C API's reading keeps it).
    source = tmp_path / "in.fq"
    source.write_bytes(b"@r\xff1 c\xfe\nACGT\n+\nII\xf0I\n@r2\nA\n+\nI\n")
    target = tmp_path / "copy.fq"
    with kestro.open(source, strict=False) as reader, kestro.open(target, mode="w", strict=False) as writer:
        for record in reader:
            writer.write(record)
    assert target.read_bytes() == source.read_bytes()


# Records that would read back as other records: (id, fileformat, record
# fields). Each goes through kestro.open's writers (plain, gzip and a file
# object) and write_arrow (to a path and to a file object).
UNWRITABLE = [
    ("newline in name", "fastq", ("r\n1", "AC", "II")),
    ("CR in comment", "fastq", ("r1 c\rd", "AC", "II")),
    ("newline in sequence", "fastq", ("r1", "A\nC", "III")),
    ("CR in quality", "fastq", ("r1", "AC", "I\r")),
    ("newline in FASTA sequence", "fasta", ("r1", "AC\nGT", None)),
    ("sequence line begins with '+'", "fastq", ("r1", "+AC", "III")),
    ("FASTA sequence begins with '>'", "fasta", ("r1", ">ACGT", None)),
    ("wrapped FASTA line begins with '>'", "fasta", ("r1", "AC>G", None)),
]


@pytest.mark.parametrize("target", ["plain", "gzip", "file object", "arrow", "arrow to a file object"])
@pytest.mark.parametrize("fileformat, record", [c[1:] for c in UNWRITABLE], ids=[c[0] for c in UNWRITABLE])
def test_records_that_would_read_back_otherwise_are_refused(tmp_path, target, fileformat, record):
    suffix = (".fq" if fileformat == "fastq" else ".fa") + (".gz" if target == "gzip" else "")
    path = tmp_path / ("out" + suffix)
    sink = open(path, "wb") if "file object" in target else None
    output = sink if sink else path
    options = {"fileformat": fileformat} if sink else {}
    good = SequenceRecord("r0", "ACGT", "IIII" if fileformat == "fastq" else None)
    bad = SequenceRecord(*record) if record[2] is not None else SequenceRecord(*record[:2])
    with pytest.raises(ValueError):
        if target.startswith("arrow"):
            pa = pytest.importorskip("pyarrow")
            columns = {"name": [], "description": [], "sequence": [], "quality_scores": []}
            for r in (good, bad):
                columns["name"].append(r.id)
                columns["description"].append(r.comment)
                columns["sequence"].append(r.sequence)
                columns["quality_scores"].append(r.qualities)
            kestro.write_arrow(pa.table(columns), output, line_length=2, **options)
        else:
            with kestro.open(output, mode="w", line_length=2, **options) as writer:
                writer.write(good)
                writer.write(bad)
    if sink:
        sink.close()
    # Nothing of the refused record was written; the one before it was.
    assert read_back(path) == written(fileformat, [good])


@pytest.mark.parametrize("name", ["r 1", "r\t1"], ids=["space", "TAB"])
def test_an_arrow_name_holding_a_space_or_tab_is_refused(tmp_path, name):
    # The name column is the header's first word: a space or TAB in it would
    # read back as the start of the description.
    pa = pytest.importorskip("pyarrow")
    path = tmp_path / "out.fq"
    with pytest.raises(ValueError):
        kestro.write_arrow(pa.table({"name": ["r0", name], "sequence": ["A", "C"], "quality_scores": ["I", "I"]}),
                           path)
    assert read_back(path) == [("r0", "A", "I")]
