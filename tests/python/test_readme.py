"""The Python examples of the README and of the Python page
(docs/python.md) run as written, on the bundled sample data, and do what
they say: checked here against a reading of the same data."""
import gzip
import shutil
from pathlib import Path

import pytest

import kestro
from _kestro import READ, kestroFile
from helpers import page_examples, run_python

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample.fq.gz"


def python_examples():
    return page_examples("docs/python.md")


def test_package_examples_read_write_and_pair(tmp_path):
    reading, writing, pairs, low_level = python_examples()
    for name in ("reads.fq.gz", "r1.fq.gz", "r2.fq.gz"):
        shutil.copy(SAMPLE, tmp_path / name)
    code = reading + "\n" + writing.replace("import kestro", "") + "\n" + pairs
    result = run_python("import os; os.chdir(os.sys.argv[1])\n" + code, str(tmp_path))
    assert result.returncode == 0, result.stderr
    with kestro.open(SAMPLE) as reader:
        records = list(reader)
        size, packed = reader.bytes_read, reader.compressed_bytes_read
    lines = result.stdout.splitlines()
    assert lines[:-1] == [f"{r.id} {r.comment} {len(r)}" for r in records]
    assert lines[-1] == f"{size} {packed}"
    with kestro.open(tmp_path / "long.fa.gz") as written:
        assert [(r.name, r.sequence) for r in written] == [(r.name, r.sequence) for r in records if len(r) >= 100]
    assert gzip.open(tmp_path / "long.fa.gz").read().startswith(b">")
    with kestro.open(tmp_path / "both.fq", interleaved=True) as both:
        assert [(a, b) for a, b in both] == [(r, r) for r in records]


def test_low_level_example_runs():
    *_, example = python_examples()
    result = run_python(example.replace('"reads.fq.gz"', repr(str(SAMPLE))))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) > 0 and len(lines) % 2 == 0
    first = kestroFile(str(SAMPLE), READ, False).readOne()
    assert lines[:2] == [f"{first.name} {first.comment} {first.length()}", first.upper()[:20]]


def test_front_page_examples_run(tmp_path):
    # The README's own two: the package copying long reads to FASTA, and the
    # Arrow stream read by Polars and DuckDB.
    pytest.importorskip("polars")
    pytest.importorskip("duckdb")
    package, arrow, *_ = page_examples("README.md", ("python",))   # then storage's (test_storage, test_spark)
    shutil.copy(SAMPLE, tmp_path / "reads.fq.gz")
    result = run_python("import os; os.chdir(os.sys.argv[1])\n" + package + "\n" + arrow, str(tmp_path))
    assert result.returncode == 0, result.stderr
    with kestro.open(SAMPLE) as reader:
        records = list(reader)
    with kestro.open(tmp_path / "long.fa.gz") as written:
        assert [(r.name, r.sequence, r.qualities) for r in written] == \
            [(r.name, r.sequence, None) for r in records if len(r) >= 100]
    lengths = [len(r) for r in records]
    assert result.stdout.strip() == str([(len(records), sum(lengths) / len(lengths))])
