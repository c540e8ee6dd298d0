"""kestro.Fasta and kestro.Fastq: read-only mappings over indexed files,
plain and BGZF. Slices are checked against Python's own slicing of the
sequence the file was made from, for every start, stop and step of a
table; the rest: file order, regions in samtools' form, records by name,
pickling (also into another process), threads, and failures."""
import collections.abc
import gzip
import os
import pickle
import random
import subprocess
import sys
import threading
import warnings

import pytest

import kestro
from test_package_reading import bgzf

_RNG = random.Random(1)
SEQUENCES = {
    "chr1": "".join(_RNG.choice("ACGTacgtNNR") for _ in range(2500)),
    "chrM": "ACGTNacgtn" * 3 + "A",
    "x": "G",
}


def fasta_text(width=60, newline="\n"):
    out = []
    for name, bases in SEQUENCES.items():
        out.append(f">{name} a comment{newline}")
        out.extend(bases[i:i + width] + newline for i in range(0, len(bases), width))
    return "".join(out).encode()


@pytest.fixture(params=["plain", "crlf", "bgzf"])
def genome(request, tmp_path):
    text = fasta_text(newline="\r\n" if request.param == "crlf" else "\n")
    path = tmp_path / ("g.fa.gz" if request.param == "bgzf" else "g.fa")
    if request.param == "bgzf":
        bgzf(text, path, block=500)
    else:
        path.write_bytes(text)
    return str(path)


def test_a_read_only_mapping_in_file_order(genome):
    with kestro.Fasta(genome) as fa:
        assert isinstance(fa, collections.abc.Mapping)
        assert list(fa) == list(fa.keys()) == list(SEQUENCES)
        assert len(fa) == 3
        assert "chrM" in fa and "chr2" not in fa and 5 not in fa
        assert fa.lengths() == {name: len(bases) for name, bases in SEQUENCES.items()}
        assert {name: str(seq) for name, seq in fa.items()} == SEQUENCES
        assert fa.get("nope") is None
        with pytest.raises(KeyError):
            fa["nope"]
        with pytest.raises(TypeError):
            fa["x"] = "A"
    assert fa.closed
    with pytest.raises(ValueError, match="closed"):
        fa["chr1"]
    assert os.path.exists(genome + ".fai")


SLICES = [slice(None), slice(0, 1), slice(-1, None), slice(59, 61), slice(60, 121), slice(999, 2000),
          slice(-100, -50), slice(2000, 99999), slice(5, 3), slice(None, None, -1), slice(100, 10, -7),
          slice(None, None, 3), slice(-3, None, -2), slice(10, 900, 13), slice(3000, 4000)]


@pytest.mark.parametrize("key", SLICES, ids=repr)
def test_slices_follow_python(genome, key):
    with kestro.Fasta(genome) as fa:
        for name, bases in SEQUENCES.items():
            assert fa[name][key] == bases[key], (name, key)


def test_indices_length_and_reverse_complement(genome):
    fa = kestro.Fasta(genome)
    chr1 = fa["chr1"]
    assert len(chr1) == 2500 and chr1.name == "chr1"
    assert [chr1[i] for i in (0, 59, 60, -1, -2500)] == [SEQUENCES["chr1"][i] for i in (0, 59, 60, -1, -2500)]
    for i in (2500, -2501):
        with pytest.raises(IndexError):
            chr1[i]
    assert fa["chrM"].reverse_complement() == "T" + "nacgtNACGT" * 3
    assert kestro.reverse_complement("ACGTNacgtnRYU") == "ARYnacgtNACGT"
    fa.close()


def test_fetch_takes_samtools_regions_and_cuts_with_a_warning(genome):
    with kestro.Fasta(genome) as fa:
        bases = SEQUENCES["chr1"]
        assert fa.fetch("chr1:1,000-2,000") == bases[999:2000]
        assert fa.fetch("chr1:2400-") == bases[2399:]
        assert fa.fetch("chrM") == SEQUENCES["chrM"]
        assert fa.fetch("chr1", 10, 20) == bases[10:20]
        with pytest.warns(UserWarning, match="cut there"):
            assert fa.fetch("chr1:2490-2600") == bases[2489:]
        with pytest.raises(KeyError):
            fa.fetch("chr9:1-5")
        with pytest.raises(ValueError, match="not a region"):
            fa.fetch("chr1:20-10")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            fa.fetch("chr1:1-2500")


FASTQ = (b"@r1 first read\nACGTN\n+\nIIII#\n"
         b"@r2\nAC\nGT\n+\n!!\n##\n"
         b"@read42 x=1\r\nGGGG\r\n+\r\n5555\r\n")


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "bgzf"])
def test_fastq_records_by_name(tmp_path, compressed):
    path = tmp_path / ("r.fq.gz" if compressed else "r.fq")
    if compressed:
        bgzf(FASTQ, path, block=9)
    else:
        path.write_bytes(FASTQ)
    with kestro.Fastq(path) as reads:
        assert list(reads) == ["r1", "r2", "read42"]
        record = reads["read42"]
        assert isinstance(record, kestro.SequenceRecord)
        assert (record.name, record.sequence, record.qualities) == ("read42 x=1", "GGGG", "5555")
        assert (reads["r2"].sequence, reads["r2"].qualities) == ("ACGT", "!!##")
        assert reads.fetch("r1:2-3") == ("CG", "II")
    (tmp_path / "x.fa").write_bytes(b">a\nAC\n")
    with pytest.raises(ValueError, match="FASTA"):
        kestro.Fastq(tmp_path / "x.fa")


def test_pickles_as_its_path_and_reopens(genome):
    with kestro.Fasta(genome) as fa:
        copy = pickle.loads(pickle.dumps(fa))
        assert copy is not fa and list(copy) == list(fa)
        assert copy["chr1"][10:20] == SEQUENCES["chr1"][10:20]
        copy.close()
        # Another process: what multiprocessing and Dask workers do.
        code = ("import pickle, sys; fa = pickle.loads(sys.stdin.buffer.read()); "
                "print(fa['chr1'][100:130], end='')")
        out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(fa), capture_output=True, check=True)
        assert out.stdout.decode() == SEQUENCES["chr1"][100:130]


def test_threads_fetch_from_one_mapping(tmp_path):
    path = tmp_path / "g.fa.gz"
    bgzf(fasta_text(), path, block=300)
    fa = kestro.Fasta(path)
    fa.set_cache_size(2000)
    bases = SEQUENCES["chr1"]
    wrong = []

    def work(seed):
        rng = random.Random(seed)
        for _ in range(300):
            start = rng.randrange(2500)
            end = start + rng.randrange(400)
            if fa["chr1"][start:end] != bases[start:end]:
                wrong.append((start, end))

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


@pytest.mark.parametrize("text, error, said", [
    (b">a\nACG\nACGT\n", ValueError, "unequal width"),
    (gzip.compress(b">a\nACGT\n"), OSError, "not BGZF"),
], ids=["widths", "gzip"])
def test_files_that_cannot_be_indexed_raise(tmp_path, text, error, said):
    path = tmp_path / "bad.fa"
    path.write_bytes(text)
    with pytest.raises(error, match=said) as caught:
        kestro.Fasta(path)
    assert str(path) in str(caught.value)


def test_missing_file_and_given_index_paths(tmp_path):
    with pytest.raises(FileNotFoundError):
        kestro.Fasta(tmp_path / "none.fa")
    path = tmp_path / "g.fa"
    path.write_bytes(fasta_text())
    index = tmp_path / "elsewhere.fai"
    with kestro.Fasta(path, fai_path=index) as fa:
        assert fa["x"][:] == "G"
    assert index.exists() and not (tmp_path / "g.fa.fai").exists()


def test_documented_example_runs_as_written(tmp_path):
    # The Python example of docs/random-access.md, on the sample data as it
    # names it, checked against the sequences read from the same files.
    import shutil
    from pathlib import Path

    from helpers import page_examples, run_python

    (code,) = page_examples("docs/random-access.md")
    data = Path(__file__).resolve().parents[2] / "data"
    for name in ("sample.fa", "sample.fq"):
        shutil.copy(data / name, tmp_path / name)
    result = run_python("import os, sys; os.chdir(sys.argv[1])\n" + code, str(tmp_path))
    assert result.returncode == 0, result.stderr
    with kestro.open(data / "sample.fa") as contigs:
        bases = {r.id: r.sequence for r in contigs}["contig_2"]
    with kestro.open(data / "sample.fq") as reads:
        read = next(r for r in reads if r.id == "sample_read_42")
    assert result.stdout.splitlines() == [
        f"{len(bases)} {bases[999:1010]} {bases[-10:]} {bases[::-1][:5]}",
        bases[999:1010],
        kestro.reverse_complement(bases)[:10],
        f"{read.id} {read.comment} {len(read)}",
    ]
    # The copy it fetched from is BGZF, indexed by the example itself.
    assert (tmp_path / "genome.fa.gz.gzi").exists() and (tmp_path / "sample.fq.fai").exists()


def test_closing_while_threads_fetch_frees_the_index_after_them(tmp_path):
    path = tmp_path / "g.fa.gz"
    bgzf(fasta_text(), path, block=300)
    for _ in range(20):
        fa = kestro.Fasta(path)
        outcomes = []

        def work():
            try:
                for _ in range(200):
                    assert fa["chr1"][100:2400] == SEQUENCES["chr1"][100:2400]
                outcomes.append("done")
            except ValueError as error:  # closed under it: said, not crashed
                outcomes.append("closed" if "closed" in str(error) else repr(error))

        threads = [threading.Thread(target=work) for _ in range(3)]
        for t in threads:
            t.start()
        fa.close()
        for t in threads:
            t.join()
        assert set(outcomes) <= {"done", "closed"} and len(outcomes) == 3
