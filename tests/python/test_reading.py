"""Reading records through kestroFile: fields, formats, independence of the
records, the wrapper's format checks, exhaustion and write handles."""
import gc
import gzip
import itertools

import pytest

from _kestro import READ, WRITE, kestroFile

FASTQ = (b"@r1 first read\nACGTN\n+\nIIII#\n"
         b"@r2\nacgt\n+r2\n@@@@\n"              # a quality line that starts with '@'
         b"@r3 \n\n+\n\n")                        # empty comment and sequence
FASTQ_RECORDS = [("r1", "first read", "ACGTN", "IIII#"), ("r2", "", "acgt", "@@@@"),
                 ("r3", "", "", "")]

FASTA = b">chr1 human\nACGT\nacgt\nNN\n>chr2\nGG\n>empty\n"
FASTA_RECORDS = [("chr1", "human", "ACGTacgtNN", ""), ("chr2", "", "GG", ""), ("empty", "", "", "")]

FORMATS = {"fastq": (FASTQ, FASTQ_RECORDS, "readFastq"), "fasta": (FASTA, FASTA_RECORDS, "readFasta")}


def fields(record):
    return (record.name, record.comment, record.sequence, record.quality)


def read_all(file, method="readOne"):
    records = []
    while (record := getattr(file, method)()) is not None:
        records.append(record)
    return records


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("generic", [True, False], ids=["readOne", "format reader"])
def test_reads_every_record(write_input, fmt, gz, generic):
    data, expected, reader = FORMATS[fmt]
    # The gzip flag given for reading does not matter: the content decides.
    file = kestroFile(write_input(data, gz=gz), READ, not gz)
    records = read_all(file, "readOne" if generic else reader)
    assert [fields(r) for r in records] == expected
    assert [r.length() for r in records] == [len(e[2]) for e in expected]


def test_records_stay_as_read_after_later_reads_and_the_file_going(write_input):
    file = kestroFile(write_input(FASTQ), READ, False)
    first = file.readOne()
    second = file.readOne()
    assert first is not second
    rest = read_all(file)
    del file
    gc.collect()
    assert [fields(r) for r in [first, second] + rest] == FASTQ_RECORDS


def test_many_records_across_many_buffer_fills(write_input):
    # Some 600 KB: the 16 KiB read buffer is refilled often, records are kept.
    expected = [(f"read{i}", f"c{i}" if i % 3 else "", "ACGT" * (i % 50), "I" * 4 * (i % 50))
                for i in range(5000)]
    data = "".join(f"@{n}{' ' + c if c else ''}\n{s}\n+\n{q}\n" for n, c, s, q in expected)
    for gz in (False, True):
        records = read_all(kestroFile(write_input(data.encode(), gz=gz), READ, False))
        assert [fields(r) for r in records] == expected


def test_records_kept_and_dropped_in_turn_stay_intact(write_input):
    # Records dropped free their memory for later ones; records kept must be
    # untouched by that. Comments of every length up to 130 bytes.
    expected = [(f"r{i}", (f"c{i}" * 40)[:i % 131], "ACGT"[i % 4] * (i % 40), "#I"[i % 2] * (i % 40))
                for i in range(3000)]
    data = "".join(f"@{n} {c}\n{s}\n+\n{q}\n" for n, c, s, q in expected)
    file = kestroFile(write_input(data.encode()), READ, False)
    kept = []
    for i in itertools.count():
        record = file.readOne()
        if record is None:
            break
        if i % 3 == 0:
            kept.append(record)
    assert i == len(expected)
    assert [fields(r) for r in kept] == expected[::3]


@pytest.mark.parametrize("method", ["readOne", "readFasta"])
def test_exhausted_file_keeps_returning_none(write_input, method):
    file = kestroFile(write_input(FASTA), READ, False)
    assert len(read_all(file, method)) == 3
    for _ in range(3):
        assert getattr(file, method)() is None


def test_empty_input_has_no_records(write_input):
    file = kestroFile(write_input(b""), READ, False)
    assert file.readOne() is None and file.readOne() is None


@pytest.mark.parametrize("fmt, wrong_reader, message", [
    ("fastq", "readFasta", "Error: file is not fasta file\n"),
    ("fasta", "readFastq", "Error: file is not fastq file\n"),
])
def test_wrong_format_reader_prints_and_consumes_nothing(write_input, capfd, fmt, wrong_reader, message):
    data, expected, _ = FORMATS[fmt]
    file = kestroFile(write_input(data), READ, False)
    assert getattr(file, wrong_reader)() is None
    assert getattr(file, wrong_reader)() is None
    assert capfd.readouterr() == ("", message * 2)
    assert fields(file.readOne()) == expected[0]
    assert getattr(file, wrong_reader)() is None
    assert fields(file.readOne()) == expected[1]
    assert capfd.readouterr().err == message


def test_text_without_markers_has_unknown_type(write_input, capfd):
    file = kestroFile(write_input(b"no record markers here\n"), READ, False)
    assert file.readOne() is None
    assert file.readFasta() is None and file.readFastq() is None
    assert capfd.readouterr().err == "Error: file is not fasta file\nError: file is not fastq file\n"


@pytest.mark.parametrize("gz, magic", [(False, b""), (True, b"\x1f\x8b"), (1, b"\x1f\x8b")],
                         ids=["plain", "gzip", "truthy int"])
def test_write_handle_reads_nothing(tmp_path, capfd, gz, magic):
    path = tmp_path / "out.fq"
    file = kestroFile(str(path), WRITE, gz)
    assert path.exists()
    assert file.readOne() is None
    assert file.readFasta() is None
    assert file.readFastq() is None
    assert capfd.readouterr().err == "Error: file is not fasta file\nError: file is not fastq file\n"
    del file
    gc.collect()
    content = path.read_bytes()
    assert content.startswith(magic)
    assert (gzip.decompress(content) if magic else content) == b""


def test_letter_case_and_length_work_on_sequence_bytes(write_input):
    # Two letters above 127, two bytes each in UTF-8: byte-wise case mapping
    # leaves them alone (in the C and UTF-8 locales).
    sequence = "acgtNn-.*0123é\u00ff"
    record = kestroFile(write_input(f">r1 x\n{sequence}\n".encode()), READ, False).readOne()
    assert record.upper() == "ACGTNN-.*0123é\u00ff"
    assert record.lower() == "acgtnn-.*0123é\u00ff"
    assert record.length() == len(sequence.encode()) == 17
    assert record.sequence == sequence  # unchanged by upper() and lower()
    assert (record.name, record.comment) == ("r1", "x")


def test_fields_decode_as_utf8_when_read(write_input):
    data = "@réad ça\nAC\n+\nII\n".encode() + b"@r\xff2 c\xfe\nAC\xc3\n+\nII\x80\n@r3\nGG\n+\nII\n"
    file = kestroFile(write_input(data), READ, False)
    first, second, third = read_all(file)
    assert fields(first) == ("réad", "ça", "AC", "II")
    for field in ("name", "comment", "sequence", "quality"):
        with pytest.raises(UnicodeDecodeError):
            getattr(second, field)
    with pytest.raises(UnicodeDecodeError):
        second.upper()
    assert second.length() == 3
    assert fields(third) == ("r3", "", "GG", "II")


def test_a_byte_above_127_anywhere_in_a_long_field_is_seen(write_input):
    # ASCII fields are copied in blocks of 8, 16 or 32 bytes, the last block
    # overlapping the one before: a 'é' at any offset must still decode.
    expected = []
    for length in (7, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 100):
        for at in range(length - 1):
            text = "A" * at + "é" + "C" * (length - at - 2)  # length bytes of UTF-8
            expected.append((f"r{length}_{at}", "", text, "I" * length))
    data = "".join(f"@{n}\n{s}\n+\n{q}\n" for n, _, s, q in expected).encode()
    records = read_all(kestroFile(write_input(data), READ, False))
    assert [fields(r) for r in records] == expected


def test_one_bad_field_leaves_the_others_readable(write_input):
    record = kestroFile(write_input(b"@r\xff1 c\nACGT\n+\nIIII\n"), READ, False).readOne()
    with pytest.raises(UnicodeDecodeError):
        record.name
    assert (record.comment, record.sequence, record.quality) == ("c", "ACGT", "IIII")
