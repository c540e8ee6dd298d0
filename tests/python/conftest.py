"""Shared fixtures of the _kestro tests: small input files written into
tmp_path (plain or gzip), and the sample corpus when it is on the machine."""
import gzip
import os
import random
from pathlib import Path

import pytest

import generated

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture
def write_input(tmp_path):
    """write_input(data, gz=False, name=...) -> path (str) of a new file
    holding `data` (bytes), gzip-compressed when gz is true."""
    count = 0

    def write(data, gz=False, name=None):
        nonlocal count
        count += 1
        path = tmp_path / (name or f"input{count}{'.gz' if gz else ''}")
        path.write_bytes(gzip.compress(data) if gz else data)
        return str(path)

    return write


def corpus_dir():
    """The shared sample corpus: $KESTRO_CORPUS, ../shared/corpus beside the
    repository, or /work/shared/corpus; None when none of them exists."""
    for candidate in (os.environ.get("KESTRO_CORPUS"), REPO.parent / "shared" / "corpus",
                      "/work/shared/corpus"):
        if candidate and Path(candidate, "README.md").is_file():
            return Path(candidate)
    return None


@pytest.fixture
def corpus():
    """The corpus directory; the test skips without it, or fails where
    KESTRO_REQUIRE_CORPUS says it must be there (CI sets it)."""
    found = corpus_dir()
    if found is None:
        if os.environ.get("KESTRO_REQUIRE_CORPUS"):
            pytest.fail("the sample corpus is required (KESTRO_REQUIRE_CORPUS) but not found: set KESTRO_CORPUS")
        pytest.skip("sample corpus not on this machine")
    return found


# ---------------------------------------------------------------------------
# The storage servers (tests/python/servers.py), once per test session (per
# xdist worker), and the objects they hold.

def _pairs(rng, count):
    first, second = [], []
    for i in range(count):
        length = rng.randint(20, 150)
        for out, mate in ((first, 1), (second, 2)):
            sequence = bytes(rng.choice(b"ACGT") for _ in range(length))
            quality = bytes(rng.choice(b"#5?IJ") for _ in range(length))
            out.append(b"@pair%d/%d\n%s\n+\n%s\n" % (i, mate, sequence, quality))
    return b"".join(first), b"".join(second)


@pytest.fixture(scope="session")
def objects(tmp_path_factory):
    """The files every server holds, by name."""
    root = tmp_path_factory.mktemp("objects")
    rng = random.Random(29)
    text = generated.fastq(rng, 6000, longest=150)
    (root / "reads.fq").write_bytes(text)
    (root / "reads_members.fq.gz").write_bytes(generated.members(text))
    (root / "reads_bgzf.fq.gz").write_bytes(generated.bgzf(text, rng, largest=20000))
    import kestro

    with kestro.open(str(root / "reads.fq")) as reads, \
            kestro.open(str(root / "reads.fq.zst"), mode="w") as out:
        for record in reads:
            out.write(record)
    (root / "contigs.fa").write_bytes(generated.fasta(rng, 800, longest=900))
    first, second = _pairs(rng, 500)
    (root / "pair_1.fq").write_bytes(first)
    (root / "pair_2.fq").write_bytes(second)
    (root / "notes.txt").write_bytes(b"not reads\n")
    return root


@pytest.fixture(scope="session")
def s3(objects):
    pytest.importorskip("moto.server", reason="moto's server is not installed (the test extra)")
    pytest.importorskip("s3fs", reason="s3fs is not installed: pip install 'kestro[cloud]'")
    import s3fs

    from servers import S3Server

    server = S3Server()
    fs = s3fs.S3FileSystem(**server.options)
    fs.mkdir("reads")
    for path in sorted(p for p in objects.iterdir() if p.is_file()):  # the index tests' faidx/ apart
        fs.put_file(str(path), f"reads/run1/{path.name}")
    server.fs = fs
    yield server
    server.stop()


@pytest.fixture(scope="session")
def http(objects):
    pytest.importorskip("aiohttp", reason="aiohttp is not installed: pip install 'kestro[cloud]'")
    from servers import RangeServer

    server = RangeServer(objects)
    yield server
    server.stop()


