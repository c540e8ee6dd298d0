"""kestro.dask on a distributed LocalCluster of two worker processes on the
loopback interface, started and closed here: the partitions, computed in
the workers, hold the records of a sequential read, in order."""
import gzip
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _kestro
import kestro

pytest.importorskip("pyarrow")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
import kestro.dask  # noqa: E402  (after the skips: it needs dask)

from generated import bgzf, fasta, fastq  # noqa: E402
from helpers import page_examples  # noqa: E402


def sequential(path):
    rows = []
    file = _kestro.kestroFile(str(path), _kestro.READ, False)
    while (record := file.readOne()) is not None:
        rows.append((record.name, record.comment or None, record.sequence))
    return rows


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0", protocol="tcp") as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_reads_a_directory_on_two_workers(tmp_path, client):
    rng = random.Random(7)
    texts = [fastq(rng, 300), fastq(rng, 200, newline=b"\r\n"), fastq(rng, 250)]
    (tmp_path / "a.fq").write_bytes(texts[0])
    (tmp_path / "b.fq.gz").write_bytes(bgzf(texts[1], rng))
    (tmp_path / "c.fq.gz").write_bytes(gzip.compress(texts[2]))
    (tmp_path / "notes.txt").write_bytes(b"not read")
    reads = kestro.dask.read_fastq(str(tmp_path / "*.fq*"), target_bytes=2000, include_path=True)
    assert reads.npartitions > 3  # the plain and the BGZF file are split
    reads["length"] = reads.sequence.str.len()
    reads["gc"] = reads.sequence.str.count("[GCgc]")
    per_file = reads.groupby("path").agg({"name": "count", "length": "sum", "gc": "sum"}).compute()
    workers = client.run(lambda: 1)
    assert len(workers) == 2
    expected = {}
    for name in ("a.fq", "b.fq.gz", "c.fq.gz"):
        rows = sequential(tmp_path / name)
        expected[str(tmp_path / name)] = (len(rows), sum(len(r[2]) for r in rows),
                                          sum(r[2].upper().count("G") + r[2].upper().count("C") for r in rows))
    got = {path: (row["name"], row["length"], row["gc"]) for path, row in per_file.iterrows()}
    assert got == expected
    # The partitions in order are the files' records in order.
    frame = reads.compute()
    records = list(zip(frame.name, frame.description.astype(object).where(frame.description.notna(), None),
                       frame.sequence))
    assert records == [r for name in ("a.fq", "b.fq.gz", "c.fq.gz") for r in sequential(tmp_path / name)]


def test_fasta_and_the_wrong_format(tmp_path, client):
    (tmp_path / "g.fa").write_bytes(fasta(random.Random(3), 50))
    (tmp_path / "notes.txt").write_bytes(b">not read\n")
    genome = kestro.dask.read_fasta(tmp_path, target_bytes=500)  # a directory: its FASTA files
    assert genome.quality_scores.isna().all().compute()
    assert genome.sequence.str.len().sum().compute() == sum(len(r[2]) for r in sequential(tmp_path / "g.fa"))
    with pytest.raises(ValueError, match="is FASTA, not FASTQ"):
        kestro.dask.read_fastq(tmp_path / "g.fa")


def test_split_errors_reach_the_caller(tmp_path, client):
    (tmp_path / "wrapped.fq").write_bytes(fastq(random.Random(9), 100, wrap=7))
    with pytest.raises(kestro.SplitError, match="read this file whole"):
        kestro.dask.read_fastq(tmp_path / "wrapped.fq", target_bytes=50).sequence.str.len().sum().compute()
    whole = kestro.dask.read_fastq(tmp_path / "wrapped.fq", target_bytes=1 << 40)
    assert len(whole) == 100


def test_readme_example_runs(tmp_path):
    """The cluster example of the Dask page (docs/dask.md), on a directory
    of two FASTQ files, with two workers in place of four."""
    (example,) = page_examples("docs/dask.md", ("python",))
    assert "n_workers=4" in example
    sample = Path(__file__).resolve().parents[2] / "data" / "sample.fq.gz"
    (tmp_path / "runs").mkdir()
    shutil.copy(sample, tmp_path / "runs" / "a.fq.gz")
    (tmp_path / "runs" / "b.fq.gz").write_bytes(gzip.compress(fastq(random.Random(4), 120)))
    script = tmp_path / "example.py"
    script.write_text(example.replace("n_workers=4", "n_workers=2"))
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    for name in ("a.fq.gz", "b.fq.gz"):
        rows = sequential(tmp_path / "runs" / name)
        line = next(line for line in result.stdout.splitlines() if line.startswith(f"runs/{name}"))
        assert line.split()[1:3] == [str(len(rows)), str(sum(len(r[2]) for r in rows))]


@pytest.mark.parametrize("order", ["single first", "pair first"])
def test_singles_and_pairs_mixed_are_refused_at_planning(tmp_path, order):
    # One frame holds single records or pairs, never both: refused before
    # anything is read, naming the single file and the pair.
    paths = []
    for name in ("single.fq", "r1.fq", "r2.fq"):
        (tmp_path / name).write_bytes(b"@p\nACGT\n+\nIIII\n")
        paths.append(str(tmp_path / name))
    items = [paths[0], (paths[1], paths[2])]
    if order == "pair first":
        items.reverse()
    with pytest.raises(ValueError, match=r"single files and pairs cannot be read into one frame: .*single\.fq.* holds "
                                         r"records, .*r1\.fq.*r2\.fq.* pairs"):
        kestro.dask.read_fastq(items)
    # Each kind alone is a frame (no cluster needed to plan one).
    assert list(kestro.dask.read_fastq([paths[0]]).columns)[:1] == ["name"]
    assert list(kestro.dask.read_fastq([(paths[1], paths[2])]).columns)[:2] == ["name_1", "description_1"]
