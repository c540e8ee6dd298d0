"""Type checkers see the package's types: `mypy --strict` accepts a small
program that reads, writes and pairs records, tells a reader from a writer
by the mode given to kestro.open, and refuses their misuse."""
import os
import subprocess
import sys
import textwrap

import pytest

GOOD = """
    import io
    from pathlib import Path
    from typing import Optional

    import kestro
    import _kestro

    def copy(source: Path, target: str) -> int:
        count = 0
        with kestro.open(source) as reader, kestro.open(target, mode="w", compression_level=1) as writer:
            for record in reader:
                qualities: Optional[str] = record.qualities
                writer.write(record[5:100])
                count += len(record)
            print(reader.bytes_read, reader.compressed_bytes_read)
        return count

    def pairs(r1: str, r2: bytes) -> list[bool]:
        with kestro.open(r1, r2) as reader, kestro.open("a.fq", "b.fq", mode="w") as writer:
            for first, second in reader:
                writer.write(first, second)
            return [a.is_mate(b) for a, b in kestro.open(io.BytesIO(b""), interleaved=True)]

    def report(path: Path) -> str:
        figures = kestro.qc(path, report=path.with_suffix(".html"), name="sample")
        return str(figures["sample"])

    def low_level(path: str) -> str:
        file = _kestro.kestroFile(path, _kestro.READ, False)
        record = file.readOne()
        return record.upper() if record is not None else ""

    try:
        copy(Path("in.fq"), "out.fq.gz")
    except (kestro.FastqFormatError, kestro.GzipDataError) as error:
        print(error)
"""

# Each line is one mistake the types must catch.
BAD = [
    'kestro.open("in.fq").write(kestro.SequenceRecord("r", "A"))',
    'next(kestro.open("out.fq", mode="w"))',
    'kestro.open("a.fq", "b.fq").write',
    'x: str = kestro.SequenceRecord("r", "A").qualities',
    'kestro.open(3.5)',
    '_kestro.kestroFile("x", 0, False)',
    'kestro.qc("x.fq", report=3)',
]


def mypy(tmp_path, source):
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent(source))
    # mypy reads the stubs, never the module: it runs without a sanitizer
    # runtime the test run may have preloaded.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program)],
                          capture_output=True, text=True, cwd=tmp_path, env=env)


def test_mypy_strict_accepts_the_example(tmp_path):
    result = mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_refuses_misuse(tmp_path):
    header = ["import kestro", "import _kestro"]
    result = mypy(tmp_path, "\n".join(header + BAD) + "\n")
    flagged = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    assert result.returncode == 1
    assert flagged == set(range(len(header) + 1, len(header) + len(BAD) + 1)), result.stdout


def test_mypy_strict_accepts_the_package_itself(tmp_path):
    # The package's own sources agree with the stubs they call into: a
    # literal type or a signature changed on one side only fails here.
    # Its optional parts import the extras' libraries, which must be there.
    for extra in ("dask", "fsspec", "pyspark"):
        pytest.importorskip(extra)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-p", "kestro"],
                            capture_output=True, text=True, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
