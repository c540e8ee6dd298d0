"""The README's Python examples run as written, on the bundled sample data."""
import gzip
import re
import shutil
from pathlib import Path

import kestro
from _kestro import READ, kestroFile
from helpers import run_python

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample.fq.gz"


def python_examples():
    readme = (REPO / "README.md").read_text()
    section = readme[readme.index("## Using from Python"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```\n", section, re.S)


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
