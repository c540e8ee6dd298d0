"""kestro seq: exact output for small inputs, filters and changes checked
against a model of them applied to the records, round trips through every
way of naming the output."""
import gzip
import os
import subprocess
from fractions import Fraction

import pytest

from clitools import KESTRO, SOURCES, fails, ok, parse, read, run, sample, source, write

# IUPAC complements; U pairs with A. Anything else stays as it is.
COMPLEMENT = bytes.maketrans(b"ACGTURYKMSWBDHVNacgturykmswbdhvn", b"TGCAAYRMKSWVHDBNtgcaayrmkswvhdbn")


def seq_model(records, min_len=0, max_len=None, min_qual=None, reverse=False, rna=False, only_id=False):
    """What seq writes for these records: the filters, then the changes, in
    the documented order."""
    out = []
    for name, comment, seq, qual in records:
        if len(seq) < min_len or (max_len is not None and len(seq) > max_len):
            continue
        if min_qual is not None and (not qual or Fraction(sum(q - 33 for q in qual), len(qual)) < Fraction(min_qual)):
            continue
        if reverse:
            seq = seq.translate(COMPLEMENT)[::-1]
            qual = qual[::-1] if qual is not None else None
        if rna:
            seq = seq.replace(b"U", b"T").replace(b"u", b"t")
        out.append((name, b"" if only_id else comment, seq, qual))
    return out


# (options, the model's arguments)
FILTERS = {
    "none": ([], {}),
    "min length": (["-m", "10"], {"min_len": 10}),
    "min length 0 keeps empty": (["--min-len=0"], {"min_len": 0}),
    "max length": (["-M", "8"], {"max_len": 8}),
    "max length 0": (["-M0"], {"max_len": 0}),
    "length window": (["-m", "1", "-M", "10"], {"min_len": 1, "max_len": 10}),
    "quality 20": (["-Q", "20"], {"min_qual": "20"}),
    "quality 30.5": (["--min-qual", "30.5"], {"min_qual": "30.5"}),
    # r1's mean is 21, r2's 35.5: both are kept at exactly their mean.
    "quality at a mean": (["-Q", "21"], {"min_qual": "21"}),
    "quality at a fractional mean": (["-Q", "35.5"], {"min_qual": "35.5"}),
    "quality 0 drops empty reads": (["-Q", "0"], {"min_qual": "0"}),
    "reverse complement": (["-r"], {"reverse": True}),
    "rna to dna": (["--rna2dna"], {"rna": True}),
    "reverse complement of rna": (["-r", "--rna2dna"], {"reverse": True, "rna": True}),
    "only id": (["-i"], {"only_id": True}),
    "everything": (["-m", "2", "-M", "40", "-Q", "20", "-ri", "--rna2dna"],
                   {"min_len": 2, "max_len": 40, "min_qual": "20", "reverse": True, "rna": True, "only_id": True}),
}


@pytest.mark.parametrize("form", SOURCES)
@pytest.mark.parametrize("case", FILTERS, ids=list(FILTERS))
def test_seq_filters_and_changes(tmp_path, form, case):
    options, model = FILTERS[case]
    path, records = source(tmp_path, form)
    if "min_qual" in model and records and records[0][3] is None:
        fails(run(["seq", *options, path]), 1, f"kestro: cannot filter {path} by quality (-Q): it is FASTA\n")
        return
    assert parse(ok(run(["seq", *options, path]))) == seq_model(records, **model)


def test_seq_mean_quality_is_exact(tmp_path):
    # Mean of 24.1 exactly (241 / 10): kept at 24.1, dropped at 24.100001.
    path = write(tmp_path / "q.fq", b"@a\nAAAAAAAAAA\n+\n" + bytes([33 + 24] * 9 + [33 + 25]) + b"\n")
    assert len(parse(ok(run(["seq", "-Q", "24.1", path])))) == 1
    assert ok(run(["seq", "-Q", "24.100001", path])) == b""


def test_seq_rewrites_the_samples_unchanged():
    for name, args in (("sample.fq", []), ("sample.fa", ["-w", "60"])):
        original = read(sample(name))
        for path in (sample(name), sample(name + ".gz")):
            assert ok(run(["seq", *args, path])) == original
        assert ok(run(["seq", *args], stdin=original)) == original


FQ_IN = b"@r1 c1\nacgtN\n+\nIIII#\n@r2\nAC\n+\n##\n"
FA_IN = b">s1 first one\nAcG\ntNa\n>s2\n\n>s3\nGGCC\n"

# (input, options, exact output)
SEQ_CASES = {
    "fastq as is": (FQ_IN, [], FQ_IN),
    "fastq width ignored": (FQ_IN, ["-w", "2"], FQ_IN),
    "fastq upper": (FQ_IN, ["--upper"], FQ_IN.replace(b"acgtN", b"ACGTN")),
    "fastq no comment": (FQ_IN, ["--no-comment"], FQ_IN.replace(b"@r1 c1", b"@r1")),
    "fastq to fasta": (FQ_IN, ["--fasta"], b">r1 c1\nacgtN\n>r2\nAC\n"),
    "fastq to fasta, all": (FQ_IN, ["--fasta", "-w", "2", "--upper", "--no-comment"], b">r1\nAC\nGT\nN\n>r2\nAC\n"),
    "fastq reverse complement, upper": (FQ_IN, ["-r", "--upper"], b"@r1 c1\nNACGT\n+\n#IIII\n@r2\nGT\n+\n##\n"),
    "fasta unwrapped": (FA_IN, [], b">s1 first one\nAcGtNa\n>s2\n>s3\nGGCC\n"),
    "fasta --fasta": (FA_IN, ["--fasta"], b">s1 first one\nAcGtNa\n>s2\n>s3\nGGCC\n"),
    "fasta width 4": (FA_IN, ["--width=4"], b">s1 first one\nAcGt\nNa\n>s2\n>s3\nGGCC\n"),
    "fasta width 1, lower": (FA_IN, ["-w1", "--lower"], b">s1 first one\na\nc\ng\nt\nn\na\n>s2\n>s3\ng\ng\nc\nc\n"),
    "fasta bundled": (FA_IN, ["-riw3"], b">s1\ntNa\nCgT\n>s2\n>s3\nGGC\nC\n"),
    "empty input": (b"", ["--fasta"], b""),
}


@pytest.mark.parametrize("case", SEQ_CASES, ids=list(SEQ_CASES))
def test_seq_options(tmp_path, case):
    data, options, expected = SEQ_CASES[case]
    path = write(tmp_path / "in", data)
    assert ok(run(["seq", *options, path])) == expected
    out = str(tmp_path / "out")
    assert ok(run(["seq", *options, "-o", out, "--", path])) == b""
    assert read(out) == expected


# Round trips: every way of naming the output, read back as the same records.
# (options, output file name or None for standard output, gzip expected)
OUTPUTS = [
    ([], "out.txt", False),
    ([], "out.gz", True),
    ([], "out.bgz", True),
    (["-z"], "out.txt", True),
    (["-z"], None, True),
    (["-z", "-l", "1", "-@", "2"], None, True),
    (["--gzip", "--level=12", "--threads=0"], "-", True),
    ([], None, False),
    ([], "-", False),
]


@pytest.mark.parametrize("name", ["sample.fq", "sample.fq.gz", "sample.fa", "sample.fa.gz"])
@pytest.mark.parametrize("to_fasta", [False, True])
@pytest.mark.parametrize("options, output, gzipped", OUTPUTS)
def test_seq_round_trip(tmp_path, name, to_fasta, options, output, gzipped):
    records = parse(read(sample(name)))
    args = ["seq", *options, *(["--fasta", "-w", "70"] if to_fasta else []), sample(name)]
    if output is not None:
        args += ["-o", output]
    data = ok(run(args, cwd=tmp_path))
    if output is not None and output != "-":
        assert data == b""
        data = read(tmp_path / output)
    assert (data[:2] == b"\x1f\x8b") == gzipped
    if to_fasta:
        records = [(n, c, s, None) for n, c, s, _ in records]
        text = gzip.decompress(data) if gzipped else data
        assert max(len(line) for line in text.split(b"\n") if not line.startswith(b">")) == 70
    assert parse(data) == records


def test_seq_gzip_output_is_the_same_at_every_thread_count(tmp_path):
    original = read(sample("sample.fq"))
    for level in ("0", "1", "6", "12"):
        outputs = {ok(run(["seq", "-z", "-l", level, "-@", threads, sample("sample.fq")])) for threads in "0124"}
        assert len(outputs) == 1
        assert gzip.decompress(outputs.pop()) == original


def test_seq_gzip_output_reads_back_through_kestro(tmp_path):
    out = str(tmp_path / "copy.fq.gz")
    ok(run(["seq", sample("sample.fq"), "-o", out]))
    assert ok(run(["seq", out])) == read(sample("sample.fq"))


def test_seq_refuses_to_overwrite_its_input(tmp_path):
    path = write(tmp_path / "in.fq", FQ_IN)
    link = str(tmp_path / "link.fq")
    os.symlink(path, link)
    for args, stdin in (([path, "-o", path], None), ([link, "-o", path], None), (["-", "-o", path], path)):
        with open(stdin or os.devnull, "rb") as source:
            result = subprocess.run([KESTRO, "seq", *args], stdin=source, capture_output=True)
        fails(result, 1, f"kestro: output file {path} is the input file\n")
        assert read(path) == FQ_IN


# The command writes under the strict rules: a record its changes turn into
# one that would read back as another is refused with the library's message
# and status 1; the records before it are written. (options, the second
# record's sequence, the reason, or None where it is written)
STRICT_WRITES = {
    "reverse complement beginning with '+'": (["-r"], b"ACG+", "its sequence begins with '+' at byte 1, "
                                              "which would read as the separator line"),
    "wrapped FASTA line beginning with '>'": (["--fasta", "-w", "4"], b"ACGT>CGT",
                                              "its sequence has '>' at the start of a line at byte 5, "
                                              "which would read as a header"),
    "'>' inside a FASTA line": (["--fasta", "-w", "3"], b"ACGT>CGT", None),
    "'+' kept at the end": ([], b"ACG+", None),
}


@pytest.mark.parametrize("gzipped", [False, True])
@pytest.mark.parametrize("case", STRICT_WRITES)
def test_seq_refuses_records_that_would_read_back_otherwise(tmp_path, case, gzipped):
    options, sequence, reason = STRICT_WRITES[case]
    records = [(b"r1", b"", b"ACGT", b"IIII"), (b"r2", b"", sequence, b"I" * len(sequence)),
               (b"r3", b"", b"GG", b"II")]
    path = write(tmp_path / "in.fq", b"".join(b"@%s\n%s\n+\n%s\n" % (n, s, q) for n, _, s, q in records))
    out = str(tmp_path / ("out.fq.gz" if gzipped else "out.fq"))
    result = run(["seq", *options, path, "-o", out])
    written = parse(read(out))
    # The records as the same options write them one at a time.
    alone = [parse(ok(run(["seq", *options, write(tmp_path / "one.fq", b"@%s\n%s\n+\n%s\n" % (n, s, q))])))
             for n, _, s, q in (records if reason is None else records[:1])]
    assert written == [r for part in alone for r in part]
    if reason is None:
        assert (result.returncode, result.stderr) == (0, b"")
        assert len(written) == 3
    else:
        assert (result.returncode, result.stderr.decode()) == (1, f"Cannot write record 2 (r2) to {out}: {reason}\n")
