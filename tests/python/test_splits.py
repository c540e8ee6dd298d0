"""Reading files in splits: for every layout of FASTA and FASTQ, plain, BGZF
(with blocks cut anywhere, mid-line and between CR and LF) and multi-member
gzip, and for split sizes down to one byte, the records of all splits in
order are those of a sequential read, or reading raises SplitError (for
multi-line FASTQ only), never a silent difference."""
import pickle
import random

import pytest

import _kestro
import kestro
from generated import bgzf, fasta, fastq, members

pa = pytest.importorskip("pyarrow")


rng = random.Random(20260101)
TEXTS = {
    "fastq": fastq(rng, 60),
    "fastq crlf": fastq(rng, 60, newline=b"\r\n"),
    "fastq long records": fastq(rng, 6, longest=3000),
    "fastq no final newline": fastq(rng, 20)[:-1],
    "fasta": fasta(rng, 40, lead=b"\n\n"),
    "fasta crlf": fasta(rng, 40, newline=b"\r\n"),
    "fasta text before the first record": fasta(rng, 10, lead=b"notes, then > mid-line\n"),
    "fastq multi-line": fastq(rng, 40, wrap=7),
}
# Multi-line FASTQ may raise SplitError; nothing else may.
MAY_FAIL = {"fastq multi-line"}
SIZES = [1, 2, 3, 5, 8, 13, 40, 97, 300, 1000, 4000, 1 << 40]


def sequential(path):
    rows = []
    file = _kestro.kestroFile(str(path), _kestro.READ, False)
    while (record := file.readOne()) is not None:
        rows.append((record.name, record.comment, record.sequence, record.quality))
    return rows


def rows_of(table):
    return [(r["name"], r["description"] or "", r["sequence"], r["quality_scores"] or "")
            for r in table.to_pylist()]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("splits")
    made = {}
    for name, text in TEXTS.items():
        for compression, encode in (("plain", bytes), ("bgzf", lambda t: bgzf(t, random.Random(len(t)))),
                                    ("gzip", members)):
            path = folder / f"{name.replace(' ', '-')}.{compression}"
            path.write_bytes(encode(text))
            made[name, compression] = path
    return made


@pytest.mark.parametrize("compression", ["plain", "bgzf", "gzip"])
@pytest.mark.parametrize("name", sorted(TEXTS))
def test_splits_read_in_order_are_the_sequential_read(files, name, compression):
    path = files[name, compression]
    expected = sequential(path)
    failed = 0
    for size in SIZES:
        splits = kestro.plan_splits(path, size)
        assert {s.kind for s in splits} == {compression}
        if compression == "gzip":
            assert len(splits) == 1
        # The reference is the C API's reading, which is not strict. A strict
        # reading of a split that a fooled rule started checks the split
        # before it, and raises SplitError too, whatever order the splits
        # are read in: here the last first.
        for strict in (False, True) if name in MAY_FAIL else (False,):
            order = list(reversed(splits)) if strict else splits
            try:
                parts = [rows_of(kestro.read_split(split, strict=strict).read_all()) for split in order]
                got = [row for part in (reversed(parts) if strict else parts) for row in part]
            except kestro.SplitError as error:
                assert name in MAY_FAIL, f"size {size}: {error}"
                assert "read this file whole" in str(error)
                failed += 1
                continue
            assert got == expected, f"split size {size}"
    if name in MAY_FAIL and compression != "gzip":
        assert failed > 0  # small splits do meet the wrapped lines


def test_splits_are_picklable_and_plain_data(files):
    splits = kestro.plan_splits([files["fastq", "bgzf"], files["fasta", "plain"]], 500)
    assert pickle.loads(pickle.dumps(splits)) == splits
    assert {s.fileformat for s in splits if s.kind == "bgzf"} == {"fastq"}
    assert {s.fileformat for s in splits if s.kind == "plain"} == {"fasta"}
    plain = [s for s in splits if s.kind == "plain"]
    assert [s.index for s in plain] == list(range(plain[0].count))
    assert [s.start for s in plain[1:]] == [s.end for s in plain[:-1]]


def test_pairs_are_one_split_each(tmp_path):
    first, second = tmp_path / "r1.fq", tmp_path / "r2.fq"
    first.write_bytes(b"@a/1\nAC\n+\nII\n@b/1\nG\n+\nI\n")
    second.write_bytes(b"@a/2\nTT\n+\nJJ\n@b/2\nC\n+\nJ\n")
    splits = kestro.plan_splits([(first, second)], 1)
    assert [s.kind for s in splits] == ["pair"]
    table = kestro.read_split(pickle.loads(pickle.dumps(splits[0]))).read_all()
    assert table.column("name_2").to_pylist() == ["a/2", "b/2"]


def test_a_wrong_boundary_is_found_not_passed_over(tmp_path):
    """Multi-line FASTQ whose quality lines look like a record: the rule
    finds a record start inside a record, and the split before it notices;
    so does the split that starts there, when its records break the format."""
    text = (b"@r1\n" + b"ACGT\n" * 5 + b"+\n"
            b"@III\nIIII\n+III\nIIII\nIIII\n"   # quality lines, the first four of which pass for a record
            b"@r2\nAC\n+\nII\n")
    path = tmp_path / "fooled.fq"
    path.write_bytes(text)
    assert [r[0] for r in sequential(path)] == ["r1", "r2"]
    boundary, after = text.index(b"@III"), text.index(b"@r2")
    splits = kestro.plan_splits(path, boundary)
    assert splits[1].start == boundary
    # The second split alone takes the quality lines for a record...
    assert kestro.read_split(splits[1], strict=False).read_all().column("name").to_pylist() == ["III", "r2"]
    # ...but the first says the file must be read whole, and so does the
    # second when it finds that record's quality too long.
    message = f"run on to byte {after}, but the next split would begin at byte {boundary}"
    for split in splits[:2]:
        with pytest.raises(kestro.SplitError, match=message):
            kestro.read_split(split).read_all()
    # With a split between them that holds no record start, the check goes
    # back to the split before that one.
    splits = kestro.plan_splits(path, 13)
    fooled = next(s for s in splits if s.start <= boundary < s.end)
    assert fooled.index >= 2 and kestro.read_split(splits[fooled.index - 1]).read_all().num_rows == 0
    with pytest.raises(kestro.SplitError, match=f"run on to byte {after}"):
        kestro.read_split(fooled).read_all()


def test_truncated_bgzf_and_damaged_blocks(tmp_path, capfd):
    text = fastq(random.Random(5), 30)
    data = bgzf(text, random.Random(6), largest=100)
    truncated = tmp_path / "truncated.fq.gz"
    truncated.write_bytes(data[:-28])  # no end-of-file block
    # Probably cut at a block boundary: one split, read whole by its rules,
    # which fail strictly once its records are read and warn without.
    splits = kestro.plan_splits(truncated, 200)
    assert len(splits) == 1
    with pytest.raises(kestro.GzipDataError, match="no BGZF end-of-file block"):
        kestro.read_split(splits[0]).read_all()
    with pytest.warns(kestro.KestroWarning, match="no BGZF end-of-file block"):
        got = rows_of(kestro.read_split(splits[0], strict=False).read_all())
    assert capfd.readouterr().err == ""  # the warning went to Python's warnings, not to the descriptor
    assert got == sequential(tmp_path / "truncated.fq.gz")
    damaged = bytearray(data)
    damaged[len(data) // 2] ^= 0xff
    (tmp_path / "damaged.fq.gz").write_bytes(bytes(damaged))
    with pytest.raises(OSError, match="damaged.fq.gz"):
        for split in kestro.plan_splits(tmp_path / "damaged.fq.gz", 200):
            kestro.read_split(split).read_all()


def _rows_until_failure(batches):
    rows = []
    try:
        for batch in batches:
            rows += rows_of(pa.Table.from_batches([batch]))
    except OSError as error:
        return rows, str(error)
    raise AssertionError("the damage passed")


def _records_until_failure(reader):
    rows = []
    with reader:
        try:
            for record in reader:
                rows.append((record.id, record.comment or "", record.sequence, record.qualities or ""))
        except OSError as error:
            return rows, str(error)
    raise AssertionError("the damage passed")


def _records_of_a_file_object(path):
    with open(path, "rb") as file:
        return _records_until_failure(kestro.open(file))


# Each against the records of the file read by path.
DAMAGED_DOORS = {
    "records of a file object": _records_of_a_file_object,
    "arrow": lambda path: _rows_until_failure(kestro.read_arrow(path, threads=1, batch_records=50)),
    "arrow in parts": lambda path: _rows_until_failure(
        _kestro._arrow_read_parallel(str(path), threads=2, part_bytes=333, batch_records=7)),
    "splits of 200 bytes": lambda path: _rows_until_failure(
        batch for split in kestro.plan_splits(path, 200) for batch in kestro.read_split(split)),
    "splits of 5000 bytes": lambda path: _rows_until_failure(
        batch for split in kestro.plan_splits(path, 5000) for batch in kestro.read_split(split)),
}


@pytest.mark.parametrize("door", DAMAGED_DOORS)
def test_a_damaged_member_fails_every_door_after_the_same_records(tmp_path, door):
    text = fastq(random.Random(7), 600)
    data = bytearray(bgzf(text, random.Random(8), largest=100))
    starts, at = [], 0
    while at < len(data):
        starts.append(at)
        at += 1 + int.from_bytes(data[at + 16:at + 18], "little")
    data[starts[len(starts) // 2] - 8] ^= 0x5A  # the CRC of the member before the middle one
    path = tmp_path / "damaged.fq.gz"
    path.write_bytes(bytes(data))
    rows, message = DAMAGED_DOORS[door](path)
    expected, expected_message = _records_until_failure(kestro.open(path))
    assert 100 < len(expected) < 550
    assert message == expected_message and "damaged.fq.gz" in message
    assert rows == expected


@pytest.mark.parametrize("name", ["fastq", "fastq multi-line", "fasta crlf"])
@pytest.mark.parametrize("compression", ["plain", "bgzf"])
@pytest.mark.parametrize("part_bytes", [50, 333])
def test_whole_file_in_parallel_is_the_sequential_read(files, name, compression, part_bytes):
    """read_arrow with worker threads: parts read at once and handed out in
    order; a part whose end cannot be confirmed reads on to the end of the
    file, as a sequential read would."""
    path = files[name, compression]
    stream = _kestro._arrow_read_parallel(path, threads=2, part_bytes=part_bytes, batch_records=7)
    assert rows_of(stream.read_all()) == sequential(path)


def test_parallel_part_that_reads_on_past_what_the_library_buffered(tmp_path):
    """Long wrapped FASTQ records: to decide where the next part begins, a
    part reads further than the library has buffered; when it then reads on,
    that text must still reach the library's reader."""
    text = fastq(random.Random(5), 400, longest=3000, wrap=60)
    for compression, encode in (("plain", bytes), ("bgzf", lambda t: bgzf(t, random.Random(1), largest=60000))):
        path = tmp_path / f"wrapped.{compression}"
        path.write_bytes(encode(text))
        for part_bytes in (20000, 50000, 100000):
            stream = _kestro._arrow_read_parallel(path, threads=2, part_bytes=part_bytes, batch_records=7)
            assert rows_of(stream.read_all()) == sequential(path), (compression, part_bytes)


@pytest.mark.parametrize("compression", ["plain", "bgzf"])
def test_a_broken_record_in_a_later_split_fails_as_the_file_read_whole(tmp_path, compression):
    """Whichever split meets it, and in whatever order the splits are read,
    the failure is the sequential reading's: the file's record and line
    numbers."""
    records = [b"@r%d\n%s\n+\n%s\n" % (i, b"ACGT" * 12, b"I" * (47 if i == 700 else 48)) for i in range(900)]
    text = b"".join(records)
    path = tmp_path / ("broken.fq.gz" if compression == "bgzf" else "broken.fq")
    path.write_bytes(bgzf(text, random.Random(5), 3000) if compression == "bgzf" else text)
    with pytest.raises(kestro.FastqFormatError) as whole:
        list(kestro.open(path))
    assert "FASTQ record 701 (r700) at line 2801" in str(whole.value)
    splits = kestro.plan_splits(path, 4096 if compression == "plain" else 1)
    assert len(splits) > 3
    for order in (splits, list(reversed(splits))):
        with pytest.raises(kestro.FastqFormatError) as split:
            for one in order:
                kestro.read_split(one).read_all()
        assert str(split.value) == str(whole.value)
