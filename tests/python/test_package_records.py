"""kestro.SequenceRecord: fields, construction, slicing, comparison,
pickling, formatting, reverse complement and mates."""
import copy
import pickle

import pytest

import kestro
from kestro import SequenceRecord
from helpers import fields


@pytest.mark.parametrize("name, id, comment", [
    ("r1", "r1", None),
    ("r1 c d", "r1", "c d"),
    ("r1\tc d", "r1", "c d"),
    ("r1  two", "r1", " two"),
    ("r1 ", "r1", ""),
    ("", "", None),
    ("r\udcff c\udcfe", "r\udcff", "c\udcfe"),
])
def test_id_and_comment_split_the_name_at_the_first_space_or_tab(name, id, comment):
    record = SequenceRecord(name, "ACGT")
    assert (record.id, record.comment, record.name) == (id, comment, name)


@pytest.mark.parametrize("arguments, error, message", [
    ((b"r", "A"), TypeError, "must be str"),
    (("r", b"A"), TypeError, "must be str"),
    (("r", "A", b"I"), TypeError, "qualities must be str or None, not bytes"),
    (("r", "ACGT", "II"), ValueError, "record 'r': qualities are 2 long, the sequence 4"),
    (("r",), TypeError, "sequence"),
])
def test_constructor_checks_types_and_lengths(arguments, error, message):
    with pytest.raises(error, match=message):
        SequenceRecord(*arguments)


def test_keywords_and_defaults():
    record = SequenceRecord(name="r c", sequence="AC", qualities="II")
    assert fields(record) == ("r c", "AC", "II")
    assert SequenceRecord("r", "AC").qualities is None


def test_fields_can_be_set_to_text_only():
    record = SequenceRecord("r1 c", "ACGT", "IIII")
    record.name = "r2 d"
    record.sequence = "AC"
    record.qualities = None
    assert (record.id, record.comment, record.sequence, record.qualities) == ("r2", "d", "AC", None)
    for attribute, value in (("name", b"x"), ("sequence", None), ("qualities", 3)):
        with pytest.raises(TypeError, match=attribute):
            setattr(record, attribute, value)
    for attribute in ("name", "sequence", "qualities"):
        with pytest.raises(AttributeError):
            delattr(record, attribute)
    with pytest.raises(AttributeError):
        record.other = 1  # no instance dictionary
    assert fields(record) == ("r2 d", "AC", None)


@pytest.mark.parametrize("key", [slice(1, 3), slice(None, 2), slice(-2, None), slice(None, None, -1),
                                 slice(1, None, 2), slice(3, 1), slice(10, 20)])
def test_slicing_cuts_sequence_and_qualities_together(key):
    record = SequenceRecord("r c", "ACGTN", "ABCDE")
    cut = record[key]
    assert fields(cut) == ("r c", "ACGTN"[key], "ABCDE"[key])
    assert fields(record) == ("r c", "ACGTN", "ABCDE")
    fasta = SequenceRecord("r", "ACGTN")[key]
    assert fields(fasta) == ("r", "ACGTN"[key], None)


def test_indexing_by_position_is_refused():
    with pytest.raises(TypeError, match="slices"):
        SequenceRecord("r", "ACGT")[1]


def test_length_equality_and_no_hash():
    a, b = SequenceRecord("r", "ACG", "III"), SequenceRecord("r", "ACG", "III")
    assert len(a) == 3 and a == b and not a != b
    for other in (SequenceRecord("s", "ACG", "III"), SequenceRecord("r", "ACT", "III"),
                  SequenceRecord("r", "ACG", "IIJ"), SequenceRecord("r", "ACG"), "ACG", None):
        assert a != other and not a == other
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b


@pytest.mark.parametrize("record", [SequenceRecord("r1 c", "ACGT", "II#I"), SequenceRecord("chr1", "ACGT"),
                                    SequenceRecord("r\udcff", "A\udcfe"), SequenceRecord("r\udcff", "A", "\x7f"),
                                    SequenceRecord("", "")])
def test_pickle_copy_and_repr_give_equal_records(record):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(record, protocol))
        assert again == record and type(again) is SequenceRecord
    for twin in (copy.copy(record), copy.deepcopy(record), eval(repr(record), {"SequenceRecord": SequenceRecord})):
        assert twin == record and twin is not record


def test_repr_shows_qualities_only_when_there_are_some():
    assert repr(SequenceRecord("r", "AC")) == "SequenceRecord(name='r', sequence='AC')"
    assert repr(SequenceRecord("r", "AC", "II")) == "SequenceRecord(name='r', sequence='AC', qualities='II')"


@pytest.mark.parametrize("record, call, expected", [
    (SequenceRecord("r1 c", "ACGT", "II#I"), lambda r: r.fastq_bytes(), b"@r1 c\nACGT\n+\nII#I\n"),
    (SequenceRecord("r1 c", "ACGT", "II#I"), lambda r: r.fastq_bytes(two_headers=True),
     b"@r1 c\nACGT\n+r1 c\nII#I\n"),
    (SequenceRecord("r1", "", ""), lambda r: r.fastq_bytes(), b"@r1\n\n+\n\n"),
    (SequenceRecord("r1 c", "ACGTACG", "IIIIIII"), lambda r: r.fasta_bytes(), b">r1 c\nACGTACG\n"),
    (SequenceRecord("r1", "ACGTACG"), lambda r: r.fasta_bytes(3), b">r1\nACG\nTAC\nG\n"),
    (SequenceRecord("r1", "ACGTAC"), lambda r: r.fasta_bytes(line_length=3), b">r1\nACG\nTAC\n"),
    (SequenceRecord("r1", ""), lambda r: r.fasta_bytes(2), b">r1\n"),
    (SequenceRecord("r\udcff", "A", "I"), lambda r: r.fastq_bytes(), b"@r\xff\nA\n+\nI\n"),
    (SequenceRecord("r\udcff", "A\udcfe"), lambda r: r.fasta_bytes(), b">r\xff\nA\xfe\n"),
    (SequenceRecord("r", "AC", "I#"), lambda r: r.qualities_as_bytes(), b"I#"),
    (SequenceRecord("r", "AC"), lambda r: r.qualities_as_bytes(), None),
], ids=["fastq", "two headers", "fastq empty", "fasta one line", "fasta wrapped", "fasta exact lines",
        "fasta empty", "bytes kept", "fasta bytes kept", "qualities as bytes", "no qualities"])
def test_formatting(record, call, expected):
    assert call(record) == expected


def test_formatting_refusals():
    with pytest.raises(ValueError, match="no qualities"):
        SequenceRecord("r", "AC").fastq_bytes()
    with pytest.raises(ValueError, match="line_length"):
        SequenceRecord("r", "AC").fasta_bytes(-1)


@pytest.mark.parametrize("sequence, qualities, expected, reversed_qualities", [
    ("ACGTUMRWSYKVHDBNacgtumrwsykvhdbn", None, "nvhdbmrswykaacgtNVHDBMRSWYKAACGT", None),
    ("AAC-GT.*", "ABCDEFGH", "*.AC-GTT", "HGFEDCBA"),
    ("AéC", None, "GéT", None),  # FASTA: a FASTQ record is ASCII
    ("", "", "", ""),
], ids=["IUPAC", "other characters kept", "not ASCII", "empty"])
def test_reverse_complement(sequence, qualities, expected, reversed_qualities):
    record = SequenceRecord("r c", sequence, qualities)
    turned = record.reverse_complement()
    assert fields(turned) == ("r c", expected, reversed_qualities)
    assert fields(record) == ("r c", sequence, qualities)
    if "U" not in sequence.upper():  # U (RNA) pairs with A, whose complement is T
        assert turned.reverse_complement() == record


@pytest.mark.parametrize("first, second, mates", [
    ("a", "a", True),
    ("a/1", "a/2", True),
    ("a/1 x", "a/2 y", True),
    ("a/3\tx", "a", True),
    ("a b", "a c", True),
    ("r1", "r2", False),         # a trailing digit alone is no mate suffix
    ("a/4", "a/5", False),
    ("a/12", "a/13", False),
    ("a/1", "b/1", False),
    ("a/1", "a/", False),
    ("", "", True),
])
def test_is_mate(first, second, mates):
    a, b = SequenceRecord(first, "A"), SequenceRecord(second, "A")
    assert a.is_mate(b) is mates and b.is_mate(a) is mates


def test_is_mate_needs_a_record():
    with pytest.raises(TypeError):
        SequenceRecord("a", "A").is_mate("a")


@pytest.mark.parametrize("sequence, qualities, message", [
    ("ACé", "III", "character 3 of its sequence is 'é', not ASCII"),
    ("AC", "I\udcff", "character 2 of its qualities is .*, not ASCII"),
], ids=["sequence", "qualities"])
def test_a_fastq_record_is_ascii_one_byte_a_base(sequence, qualities, message):
    # What strict reading refuses, the constructor refuses: every FASTQ
    # record a strict reader gives can be made again (pickle, deepcopy).
    with pytest.raises(ValueError, match=message):
        SequenceRecord("r", sequence, qualities)
    assert SequenceRecord("r é", sequence).sequence == sequence  # FASTA records and names hold any text


def test_strictly_read_records_survive_pickle_and_deepcopy(tmp_path):
    path = tmp_path / "in.fq"
    path.write_bytes(b"@r\xc3\xa9 \xff\nACGT\n+\nII#~\n")
    with kestro.open(path) as reader:
        (record,) = list(reader)
    for again in (pickle.loads(pickle.dumps(record)), copy.deepcopy(record), SequenceRecord(*fields(record))):
        assert again == record and len(again.sequence) == len(again.qualities)
