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
