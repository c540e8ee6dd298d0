"""kestro faidx against samtools faidx and fqidx: the index files byte for
byte, each tool's index serving the other, and the records of a table of
regions (first and last base, line ends, whole sequences, across BGZF
blocks, lower case, N runs, past the end), on plain, CR LF and BGZF files.
Skipped where samtools is not installed (scripts/setup.sh --tests installs
it)."""
import os
import random
import shutil
import subprocess

import pytest

from clitools import KESTRO, read, run, write

SAMTOOLS = shutil.which("samtools")
needs_samtools = pytest.mark.skipif(SAMTOOLS is None, reason="samtools is not installed")

LENGTHS = [1, 60, 61, 70000, 150000, 333]


def genome_sequences():
    rng = random.Random(26)
    sequences = []
    for i, length in enumerate(LENGTHS):
        bases = []
        while len(bases) < length:
            if rng.random() < 0.02:
                bases.extend("N" * rng.randint(1, 40))
            else:
                bases.append(rng.choice("ACGTACGTacgtn"))
        sequences.append((f"s{i}", "".join(bases[:length])))
    return sequences


def fasta(sequences, width=60, newline="\n"):
    out = []
    for name, bases in sequences:
        out.append(f">{name} description{newline}")
        out.extend(bases[at:at + width] + newline for at in range(0, len(bases), width))
    return "".join(out).encode()


REGIONS = ["s0", "s0:1-1", "s1", "s1:60-60", "s2:60-62", "s2:61-61", "s3:1-1", "s3:70000-70000",
           "s3:59-121", "s3:1,000-2,000", "s4:65000-66000", "s4:65280-131100", "s4:1-150000", "s4",
           "s4:149990-150100", "s4:149995-", "s5:300", "s5:1-333"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The genome as plain (60 and 1 per line... by width), CR LF and BGZF
    text, each in a directory for kestro and one for samtools."""
    base = tmp_path_factory.mktemp("faidx")
    sequences = genome_sequences()
    made = {}
    for kind in ["plain", "crlf", "bgzf"]:
        text = fasta(sequences, newline="\r\n" if kind == "crlf" else "\n")
        paths = []
        for tool in ["kestro", "samtools"]:
            directory = base / kind / tool
            directory.mkdir(parents=True)
            path = directory / ("genome.fa.gz" if kind == "bgzf" else "genome.fa")
            if kind == "bgzf":
                plain = write(directory / "genome.txt", text)
                assert run(["seq", "-w", "60", "-o", str(path), plain]).returncode == 0
            else:
                write(path, text)
            paths.append(str(path))
        made[kind] = paths
    return sequences, made


def samtools(*args):
    result = subprocess.run([SAMTOOLS, *args], capture_output=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


@needs_samtools
@pytest.mark.parametrize("kind", ["plain", "crlf", "bgzf"])
def test_index_files_are_byte_for_byte_those_of_samtools(files, kind):
    _, made = files
    ours, theirs = made[kind]
    assert run(["faidx", ours]).returncode == 0
    samtools("faidx", theirs)
    assert read(ours + ".fai") == read(theirs + ".fai")
    if kind == "bgzf":
        assert read(ours + ".gzi") == read(theirs + ".gzi")


@needs_samtools
@pytest.mark.parametrize("kind", ["plain", "crlf", "bgzf"])
@pytest.mark.parametrize("options", [[], ["-i"], ["-n", "7"], ["-n", "0"]], ids=["plain", "rc", "n7", "n0"])
def test_regions_equal_samtools_output(files, kind, options):
    _, made = files
    ours, theirs = made[kind]
    if options == ["-n", "0"]:
        # samtools has no one-line mode: a width past every sequence.
        expected = samtools("faidx", "-n", "1000000", theirs, *REGIONS)
    else:
        expected = samtools("faidx", *options, theirs, *REGIONS)
    result = run(["faidx", *options, ours, *REGIONS])
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected
    # The regions past an end are cut there, and said so.
    assert result.stderr.count(b"cut there") == 2


@needs_samtools
@pytest.mark.parametrize("kind", ["plain", "bgzf"])
def test_each_tools_index_serves_the_other(tmp_path, files, kind):
    sequences, made = files
    text = fasta(sequences)
    for indexer in ["kestro", "samtools"]:
        directory = tmp_path / indexer
        directory.mkdir()
        if kind == "bgzf":
            path = str(directory / "g.fa.gz")
            plain = write(directory / "g.txt", text)
            assert run(["seq", "-w", "60", "-o", path, plain]).returncode == 0
        else:
            path = write(directory / "g.fa", text)
        if indexer == "kestro":
            assert run(["faidx", path]).returncode == 0
        else:
            samtools("faidx", path)
        index_files = [path + ".fai"] + ([path + ".gzi"] if kind == "bgzf" else [])
        before = {name: (read(name), os.stat(name).st_mtime_ns) for name in index_files}
        expected = b"".join(f">{name}\n{bases}\n".encode() for name, bases in sequences if name in ("s2", "s4"))
        if indexer == "kestro":
            got = samtools("faidx", "-n", "1000000", path, "s2", "s4")
        else:
            got = run(["faidx", "-n", "0", path, "s2", "s4"]).stdout
        assert got == expected
        # The other tool's index was used as it was, not rewritten.
        assert {name: (read(name), os.stat(name).st_mtime_ns) for name in index_files} == before


FASTQ = (b"@r1 first\nACGTNacgt\n+\nIIIII####\n@r2\nGG\n+r2\n!!\n"
         b"@r3 x y\n" + b"ACGT" * 30 + b"\n+\n" + b"5" * 120 + b"\n")


@needs_samtools
def test_fastq_index_and_records_equal_samtools_fqidx(tmp_path):
    ours = write(tmp_path / "k.fq", FASTQ)
    theirs = write(tmp_path / "s.fq", FASTQ)
    assert run(["faidx", ours]).returncode == 0
    samtools("fqidx", theirs)
    assert read(ours + ".fai") == read(theirs + ".fai")
    regions = ["r1", "r2", "r1:2-4", "r3:100-120", "r3"]
    # samtools wraps FASTQ at -n; kestro writes FASTQ unwrapped.
    expected = samtools("fqidx", "-n", "1000", theirs, *regions)
    assert run(["faidx", "--fastq", ours, *regions]).stdout == expected
    expected_rc = samtools("fqidx", "-i", "-n", "1000", theirs, *regions)
    assert run(["faidx", "--fastq", "-i", ours, *regions]).stdout == expected_rc
    # Without --fastq: the bases as FASTA.
    assert run(["faidx", ours, "r1:2-4"]).stdout == b">r1:2-4\nCGT\n"


def test_region_file_output_and_gzip(tmp_path):
    path = write(tmp_path / "g.fa", b">a\nACGTACGTAC\nGT\n>b\nTTTT\n")
    regions = write(tmp_path / "regions.txt", b"a:3-11\r\n\nb\n")
    out = str(tmp_path / "out.fa.gz")
    assert run(["faidx", "-n", "4", "-r", regions, "-o", out, path, "b:2-3"]).returncode == 0
    import gzip
    assert gzip.decompress(read(out)) == b">b:2-3\nTT\n>a:3-11\nGTAC\nGTAC\nG\n>b\nTTTT\n"


@pytest.mark.parametrize("text, said", [
    (b">a\nACG\nACGT\n", ["record 1 (a), line 3", "unequal width"]),
    (b">a\nAC\n>a\nAC\n", ["record 2", "line 3", "the name a is there twice"]),
    (b"@r\nACGT\n+\nII\nII\n", ["record 1 (r), line 4", "laid out unlike"]),
], ids=["widths", "duplicate", "fastq-layout"])
def test_files_that_cannot_be_indexed_fail_naming_file_record_and_line(tmp_path, text, said):
    path = write(tmp_path / "bad.fa", text)
    result = run(["faidx", path])
    assert result.returncode == 1
    message = result.stderr.decode()
    assert path in message
    for part in said:
        assert part in message
    assert not os.path.exists(path + ".fai")


def test_gzip_that_is_not_bgzf_is_refused_with_the_way_out(tmp_path):
    path = write(tmp_path / "g.fa.gz", b">a\nACGT\n")  # gzip.open: one plain member
    result = run(["faidx", path, "a"])
    assert result.returncode == 1
    assert b"not BGZF: rewrite it with `kestro seq -o" in result.stderr
    fixed = str(tmp_path / "fixed.fa.gz")
    assert run(["seq", "-o", fixed, path]).returncode == 0
    assert run(["faidx", fixed, "a:2-3"]).stdout == b">a:2-3\nCG\n"


def test_unknown_names_and_bad_regions(tmp_path):
    path = write(tmp_path / "g.fa", b">a\nACGT\n")
    result = run(["faidx", path, "a:1-2", "zz"])
    assert result.returncode == 1
    assert result.stdout == b">a:1-2\nAC\n"  # what came before the failure is kept
    assert f"no sequence zz in {path}".encode() in result.stderr
    result = run(["faidx", path, "a:5-2"])
    assert result.returncode == 1 and b"not a region: 'a:5-2'" in result.stderr
    assert run(["faidx", "--fastq", path, "a"]).returncode == 1


def test_help_shows_an_example():
    result = subprocess.run([KESTRO, "faidx", "--help"], capture_output=True)
    assert result.returncode == 0
    assert b"kestro faidx genome.fa.gz chr1:1,000,001-1,001,000" in result.stdout


@needs_samtools
@pytest.mark.parametrize("text, suffix", [
    (b">a\nACGT", ".fa"),
    (b">a\nACGT\r\nAC", ".fa"),
    (b">a\nACGT\r", ".fa"),
    (b">a\nACGT\nAC\n\n\n>b\nGG\n", ".fa"),
    (b">a\n>b\nACG\n", ".fa"),  # (samtools refuses a last header without bases; kestro leaves it out)
    (b"\n>a x\tc\nAC\n", ".fa"),
    (b"@r\nACGT\n+\nIIII", ".fq"),
    (b"@r\nACGT\n+\nIIII\n\n@s\nA\n+\nI\n", ".fq"),
], ids=["no-newline", "crlf-no-newline", "cr-at-end", "blank-lines-after", "empty-records",
        "blank-first-line", "fastq-no-newline", "fastq-blank-line"])
def test_edge_layouts_index_as_samtools_does(tmp_path, text, suffix):
    ours = write(tmp_path / ("k" + suffix), text)
    theirs = write(tmp_path / ("s" + suffix), text)
    assert run(["faidx", ours]).returncode == 0
    samtools("fqidx" if suffix == ".fq" else "faidx", theirs)
    assert read(ours + ".fai") == read(theirs + ".fai")
    # The index read back serves the same bases as samtools.
    names = [line.split(b"\t")[0].decode() for line in read(ours + ".fai").splitlines()]
    tool = "fqidx" if suffix == ".fq" else "faidx"
    options = ["--fastq"] if suffix == ".fq" else []
    assert run(["faidx", *options, ours, *names]).stdout == samtools(tool, theirs, *names)
