"""kestro.qc: every figure of the quality report against an independent model
(tests/model/qc_model.py) over generated reads."""
import gzip
import os
import random
import sys

import pytest

import kestro

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "model"))
import qc_model  # noqa: E402

TRUSEQ = qc_model.TRUSEQ
generated_reads = qc_model.generated_reads
fastq_text = qc_model.fastq_text
fasta_text = qc_model.fasta_text
assert_matches = qc_model.assert_matches


@pytest.mark.parametrize("layout", ["fastq", "fastq.gz", "fasta"])
def test_every_figure_matches_the_model(tmp_path, layout):
    records = generated_reads(random.Random(27))
    if layout.startswith("fasta"):
        records = [(s, None) for s, _ in records]
        text = fasta_text(records)
    else:
        text = fastq_text(records)
    path = tmp_path / f"reads.{layout}"
    path.write_bytes(gzip.compress(text) if layout.endswith(".gz") else text)
    figures = kestro.qc(str(path))
    expected = qc_model.figures(records)
    assert figures["sample"] == "reads"
    assert_matches(figures, expected)
    # Several bins past position 100 and past 1000 are in play.
    assert figures["per_base_content"]["first"][-1] > 1000


def edge_reads():
    """Reads whose letters fall at the edges of how they are counted: lengths
    on either side of multiples of 16 and of position 2048 (where counting
    letter by letter gives way to whole bins) and past 4096; the same letter
    at the same positions in far more than 255 reads; each adapter, in
    either case, at every start of a short read (the first and the last
    possible ones too) and once twice in a read; an adapter broken by an N
    or an IUPAC letter; qualities down to byte 0x21 and up to 0x7E."""
    rng = random.Random(31)
    records = []
    for length in [1, 11, 12, 13, 15, 16, 17, 31, 32, 33, 47, 48, 49, 2031, 2047, 2048, 2049, 2063, 2100, 2101,
                   4095, 4097, 5003]:
        sequence = bytes(rng.choice(b"ACGTacgtNRY.") for _ in range(length))
        records.append((sequence, bytes(rng.randint(33, 126) for _ in range(length))))
    records += [(b"G" * 40 + b"a" * 60, b"!" * 50 + b"~" * 50)] * 600
    for adapter in qc_model.ADAPTERS.values():
        for case in (adapter, adapter.lower()):
            for at in range(0, 28):
                sequence = bytearray(rng.choice(b"ACGT") for _ in range(40))
                sequence[at:at + 12] = case
                records.append((bytes(sequence), b"I" * 40))
        records.append((b"T" + adapter + b"CC" + adapter + b"A" * 30, b"5" * 57))
        for broken in (b"N", b"R"):
            records.append((b"AC" + adapter[:5] + broken + adapter[6:] + b"GG", b"5" * 16))
    records.append((b"A" * 2030 + qc_model.ADAPTERS["Illumina Universal Adapter"] + b"C" * 30, b"?" * 2072))
    return records


@pytest.mark.parametrize("layout", ["fastq", "fasta"])
def test_reads_at_the_edges_of_the_counting_blocks_match_the_model(tmp_path, layout):
    records = edge_reads()
    if layout == "fasta":
        records = [(s, None) for s, _ in records]
    path = tmp_path / f"edges.{layout}"
    path.write_bytes(fasta_text(records) if layout == "fasta" else fastq_text(records))
    assert_matches(kestro.qc(str(path)), qc_model.figures(records))


def test_overrepresented_starts_name_a_known_adapter(tmp_path):
    rng = random.Random(5)
    records = [(TRUSEQ + b"GGGG", b"I" * 38)] * 30
    records += [(b"TTGACCATGGCAAGGTTACCGGTAAC", b"I" * 26)] * 20
    records += [(bytes(rng.choice(b"ACGT") for _ in range(80)), b"5" * 80) for _ in range(950)]
    path = tmp_path / "over.fq"
    path.write_bytes(fastq_text(records))
    over = kestro.qc(str(path))["overrepresented"]
    assert [(o["sequence"], o["count"], o["source"]) for o in over] == [
        ((TRUSEQ + b"GGGG").decode(), 30, "TruSeq Adapter, Index read side"),
        ("TTGACCATGGCAAGGTTACCGGTAAC", 20, "")]
    assert over[0]["percent"] == pytest.approx(3.0)


def test_duplication_tracks_the_first_hundred_thousand_starts(tmp_path):
    # 100,010 distinct starts, then one of the first and one of the last
    # ten again: the late start is not tracked, its copies not counted.
    def start(i):
        return bytes(b"ACGT"[(i >> (2 * k)) & 3] for k in range(10)) + b"T" * 10
    starts = [start(i) for i in range(100010)] + [start(3), start(100009)]
    text = b"".join(b">s\n%s\n" % s for s in starts)
    path = tmp_path / "many.fa"
    path.write_bytes(text)
    duplication = kestro.qc(str(path))["duplication"]
    assert (duplication["tracked_distinct"], duplication["tracked_reads"]) == (100000, 100001)
    assert duplication["percent_of_distinct"][:2] == pytest.approx([100 * 99999 / 100000, 100 / 100000])


def test_empty_input_and_the_report(tmp_path):
    path = tmp_path / "empty.fq"
    path.write_bytes(b"")
    report = tmp_path / "empty.html"
    figures = kestro.qc(str(path), report=report, name="nothing")
    assert figures["sample"] == "nothing" and figures["format"] is None
    assert figures["summary"]["records"] == 0 and figures["summary"]["N50"] is None
    page = report.read_text()
    assert page.startswith("<!DOCTYPE html>") and "<title>nothing - kestro qc</title>" in page


def test_a_file_that_breaks_its_format_is_an_exception(tmp_path):
    path = tmp_path / "bad.fq"
    path.write_bytes(b"@r1\nACGT\n+\nII\n")
    with pytest.raises(kestro.FormatError):
        kestro.qc(str(path))
