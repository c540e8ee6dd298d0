"""End-to-end tests of the kestro command: exact output, exit status and
error lines, on the bundled samples and on small inputs made here.

The command under test is $KESTRO_CLI, by default build/cli/kestro of this
checkout. Expected statistics are computed below from the records by their
definitions, or written out by hand for inputs small enough to count.
"""
import gzip
import os
import re
import signal
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KESTRO = os.environ.get("KESTRO_CLI", os.path.join(ROOT, "build", "cli", "kestro"))
DATA = os.path.join(ROOT, "data")
SAMPLES = ["sample.fq", "sample.fq.gz", "sample.fa", "sample.fa.gz"]


def run(args, stdin=b"", cwd=None):
    return subprocess.run([KESTRO, *args], input=stdin, capture_output=True, cwd=cwd)


def sample(name):
    return os.path.join(DATA, name)


def write(path, data):
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wb") as f:
        f.write(data)
    return str(path)


# --- an independent reader for the well-formed text these tests write ------

def parse(data):
    """Records (name, comment, sequence, quality or None) of well-formed
    FASTA (wrapped or not) or four-line FASTQ."""
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    records = []
    if data.startswith(b"@"):
        assert len(lines) % 4 == 0
        for i in range(0, len(lines), 4):
            name, _, comment = lines[i][1:].partition(b" ")
            assert lines[i + 2] == b"+"
            records.append((name, comment, lines[i + 1], lines[i + 3]))
    else:
        for line in lines:
            if line.startswith(b">"):
                name, _, comment = line[1:].partition(b" ")
                records.append([name, comment, b"", None])
            else:
                records[-1][2] += line
        records = [tuple(r) for r in records]
    return records


def fastq(records):
    return b"".join(b"@%s\n%s\n+\n%s\n" % (n, s, q) for n, s, q in records)


def fasta(records):
    return b"".join(b">%s\n%s\n" % (n, s) for n, s in records)


# --- statistics by their definitions -----------------------------------------

def expected_row(name, records, none="NA"):
    """The row `kestro stats --tsv` must print for these records."""
    if not records:
        return [name, none, "0", "0", none, none, none, none, none, none]
    is_fastq = records[0][3] is not None
    lengths = [len(r[2]) for r in records]
    total = sum(lengths)
    # N50: the largest L such that records of length >= L hold half the bases.
    n50 = max(L for L in lengths if 2 * sum(x for x in lengths if x >= L) >= total)
    seq = b"".join(r[2] for r in records).upper()
    gc = seq.count(b"G") + seq.count(b"C")
    acgt = gc + seq.count(b"A") + seq.count(b"T")
    quals = b"".join(r[3] for r in records) if is_fastq else b""
    return [
        name,
        "FASTQ" if is_fastq else "FASTA",
        str(len(records)),
        str(total),
        str(min(lengths)),
        f"{total / len(records):.1f}",
        str(max(lengths)),
        str(n50),
        f"{100.0 * gc / acgt:.2f}" if acgt else none,
        f"{sum(q - 33 for q in quals) / len(quals):.2f}" if quals else none,
    ]


HEADER = ["file", "format", "records", "bases", "min_len", "avg_len", "max_len", "N50", "GC%", "mean_qual"]


def tsv_rows(result):
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    lines = result.stdout.decode().split("\n")
    assert lines[-1] == ""
    rows = [line.split("\t") for line in lines[:-1]]
    assert rows[0] == HEADER
    return rows[1:]


def test_stats_of_the_samples():
    paths = [sample(n) for n in SAMPLES]
    rows = tsv_rows(run(["stats", "--tsv", *paths]))
    expected = []
    for path in paths:
        with open(path, "rb") as f:
            expected.append(expected_row(path, parse(f.read())))
    assert rows == expected
    # The samples are what they claim: gzip copies agree, FASTQ has quality.
    assert rows[0][1:] == rows[1][1:] and rows[2][1:] == rows[3][1:]
    assert rows[0][1] == "FASTQ" and rows[0][2] == "200" and rows[2][2] == "5"


def test_stats_table_layout(tmp_path):
    write(tmp_path / "a.fa", b">x\nACGT\n>y\nNNGG\nCC\n")
    write(tmp_path / "b.fq", b"@r\nAC\n+\nI5\n")
    result = run(["stats", "a.fa", "b.fq"], cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == b""
    assert result.stdout.decode() == (
        "file  format  records  bases  min_len  avg_len  max_len  N50    GC%  mean_qual\n"
        "a.fa  FASTA         2     10        4      5.0        6    6  75.00          -\n"
        "b.fq  FASTQ         1      2        2      2.0        2    2  50.00      30.00\n"
    )


# Inputs counted by hand: (bytes, the row's values after the file name).
HAND_COUNTED = {
    "empty": (b"", ["NA", "0", "0", "NA", "NA", "NA", "NA", "NA", "NA"]),
    "no marker": (b"just text\n", ["NA", "0", "0", "NA", "NA", "NA", "NA", "NA", "NA"]),
    "empty sequences": (b"@a\n\n+\n\n@b\n\n+\n\n", ["FASTQ", "2", "0", "0", "0.0", "0", "0", "NA", "NA"]),
    "only N": (b">n\nNNNN\n", ["FASTA", "1", "4", "4", "4.0", "4", "4", "NA", "NA"]),
    # C, G, c, g of the eight ACGT letters; N, n and IUPAC codes left out.
    "both cases": (b">m\nACGTNacgtnRYSW\n", ["FASTA", "1", "14", "14", "14.0", "14", "14", "50.00", "NA"]),
    # Phred+33: '!' is 0, '+' is 10, 'I' is 40: mean 50 / 3.
    "quality": (b"@q\nACG\n+\n!+I\n", ["FASTQ", "1", "3", "3", "3.0", "3", "3", "66.67", "16.67"]),
    "CR LF": (b"@q\r\nAC\r\n+\r\nII\r\n", ["FASTQ", "1", "2", "2", "2.0", "2", "2", "50.00", "40.00"]),
}


@pytest.mark.parametrize("case", HAND_COUNTED, ids=list(HAND_COUNTED))
def test_stats_counted_by_hand(tmp_path, case):
    data, values = HAND_COUNTED[case]
    path = write(tmp_path / "in.txt", data)
    assert tsv_rows(run(["stats", "--tsv", path])) == [[path, *values]]


def test_stats_without_values_prints_dashes_in_the_table(tmp_path):
    path = write(tmp_path / "e.fa", b"")
    result = run(["stats", "e.fa"], cwd=tmp_path)
    assert result.stdout.decode().split("\n")[1].split() == ["e.fa", "-", "0", "0"] + ["-"] * 6


# Length sets for N50, around the boundary of 65536 where counting changes.
N50_CASES = {
    "equal": [5, 5, 5, 5],
    "one long": [2, 3, 4, 10],
    "exactly half": [1, 1, 1, 1, 4],
    "second": [3, 3, 2],
    "long only": [70000, 65536, 10],
    "long then short": [100000, 1, 65536, 65535],
    "short after long": [70000, 65535, 65535, 65535],
}


@pytest.mark.parametrize("case", N50_CASES, ids=list(N50_CASES))
def test_stats_n50_and_lengths(tmp_path, case):
    lengths = N50_CASES[case]
    records = [(b"r%d" % i, b"ACGT" * (n // 4) + b"GCA"[: n % 4], b"I" * n) for i, n in enumerate(lengths)]
    for suffix in (".fq", ".fq.gz"):
        path = write(tmp_path / ("in" + suffix), fastq(records))
        expected = expected_row(path, [(n, b"", s, q) for n, s, q in records])
        assert tsv_rows(run(["stats", "--tsv", path])) == [expected]


def test_stats_reads_standard_input():
    with open(sample("sample.fq"), "rb") as f:
        data = f.read()
    rows = tsv_rows(run(["stats", "--tsv", "-", sample("sample.fa")], stdin=data))
    assert rows[0] == expected_row("-", parse(data))
    assert rows[1][0] == sample("sample.fa")


# --- seq ---------------------------------------------------------------------

def test_seq_rewrites_the_samples_unchanged():
    for name, args in (("sample.fq", []), ("sample.fa", ["-w", "60"])):
        with open(sample(name), "rb") as f:
            original = f.read()
        for source in (sample(name), sample(name + ".gz")):
            result = run(["seq", *args, source])
            assert (result.returncode, result.stderr) == (0, b"")
            assert result.stdout == original
        result = run(["seq", *args], stdin=original)
        assert result.stdout == original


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
    "fasta unwrapped": (FA_IN, [], b">s1 first one\nAcGtNa\n>s2\n>s3\nGGCC\n"),
    "fasta --fasta": (FA_IN, ["--fasta"], b">s1 first one\nAcGtNa\n>s2\n>s3\nGGCC\n"),
    "fasta width 4": (FA_IN, ["--width=4"], b">s1 first one\nAcGt\nNa\n>s2\n>s3\nGGCC\n"),
    "fasta width 1, lower": (FA_IN, ["-w1", "--lower"], b">s1 first one\na\nc\ng\nt\nn\na\n>s2\n>s3\ng\ng\nc\nc\n"),
    "empty input": (b"", ["--fasta"], b""),
}


@pytest.mark.parametrize("case", SEQ_CASES, ids=list(SEQ_CASES))
def test_seq_options(tmp_path, case):
    data, options, expected = SEQ_CASES[case]
    path = write(tmp_path / "in", data)
    result = run(["seq", *options, path])
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", expected)
    out = str(tmp_path / "out")
    result = run(["seq", *options, "-o", out, "--", path])
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", b"")
    with open(out, "rb") as f:
        assert f.read() == expected


# Round trips: every way of naming the output, read back as the same records.
# (options, output file name or None for standard output, gzip expected)
OUTPUTS = [
    ([], "out.txt", False),
    ([], "out.gz", True),
    (["-z"], "out.txt", True),
    (["-z"], None, True),
    ([], None, False),
    ([], "-", False),
]


@pytest.mark.parametrize("name", ["sample.fq", "sample.fq.gz", "sample.fa", "sample.fa.gz"])
@pytest.mark.parametrize("to_fasta", [False, True])
@pytest.mark.parametrize("options, output, gzipped", OUTPUTS)
def test_seq_round_trip(tmp_path, name, to_fasta, options, output, gzipped):
    with open(sample(name), "rb") as f:
        records = parse(f.read())
    args = ["seq", *options, *(["--fasta", "-w", "70"] if to_fasta else []), sample(name)]
    if output is not None:
        args += ["-o", output]
    result = run(args, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    if output is None or output == "-":
        data = result.stdout
    else:
        assert result.stdout == b""
        with open(tmp_path / output, "rb") as f:
            data = f.read()
    assert (data[:2] == b"\x1f\x8b") == gzipped
    if to_fasta:
        records = [(n, c, s, None) for n, c, s, _ in records]
        if gzipped:
            data = gzip.decompress(data)
        assert max(len(line) for line in data.split(b"\n") if not line.startswith(b">")) == 70
    assert parse(data) == records


def test_seq_gzip_output_reads_back_through_kestro(tmp_path):
    out = str(tmp_path / "copy.fq.gz")
    assert run(["seq", sample("sample.fq"), "-o", out]).returncode == 0
    with open(sample("sample.fq"), "rb") as f:
        assert run(["seq", out]).stdout == f.read()


def test_seq_refuses_to_overwrite_its_input(tmp_path):
    path = write(tmp_path / "in.fq", FQ_IN)
    result = run(["seq", path, "-o", path])
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == f"kestro: output file {path} is the input file\n".encode()
    with open(path, "rb") as f:
        assert f.read() == FQ_IN


# --- the command line ---------------------------------------------------------

USAGE_ERRORS = [
    ([], "kestro: missing command", "kestro"),
    (["bogus"], "kestro: unknown command 'bogus'", "kestro"),
    (["--bogus"], "kestro: unknown option '--bogus'", "kestro"),
    (["stats"], "kestro stats: missing FILE argument", "kestro stats"),
    (["stats", "--tsv"], "kestro stats: missing FILE argument", "kestro stats"),
    (["stats", "--foo", "x"], "kestro stats: unknown option '--foo'", "kestro stats"),
    (["stats", "-t", "x"], "kestro stats: unknown option '-t'", "kestro stats"),
    (["stats", "--tsv=yes", "x"], "kestro stats: option '--tsv' takes no value", "kestro stats"),
    (["stats", "-", "-"], "kestro stats: standard input ('-') given more than once", "kestro stats"),
    (["seq", "-w"], "kestro seq: option '-w' needs a value", "kestro seq"),
    (["seq", "-o"], "kestro seq: option '-o' needs a value", "kestro seq"),
    (["seq", "--output="], "kestro seq: option '--output' needs a value", "kestro seq"),
    (["seq", "-w", "x"], "kestro seq: invalid line width 'x'", "kestro seq"),
    (["seq", "-w", "-3"], "kestro seq: invalid line width '-3'", "kestro seq"),
    (["seq", "--width=1.5"], "kestro seq: invalid line width '1.5'", "kestro seq"),
    (["seq", "a", "b"], "kestro seq: unexpected argument 'b'", "kestro seq"),
    (["seq", "--upper", "--lower"], "kestro seq: options '--upper' and '--lower' exclude each other", "kestro seq"),
    (["seq", "-zq"], "kestro seq: unknown option '-zq'", "kestro seq"),
    (["seq", "--fasta=1"], "kestro seq: option '--fasta' takes no value", "kestro seq"),
    (["seq", "--nope=1"], "kestro seq: unknown option '--nope=1'", "kestro seq"),
]


@pytest.mark.parametrize("args, message, hint", USAGE_ERRORS, ids=[" ".join(a) or "none" for a, _, _ in USAGE_ERRORS])
def test_usage_errors(args, message, hint):
    result = run(args)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.decode() == f"{message}\nTry '{hint} --help'.\n"


def test_help_and_version():
    for args, first in (
        (["--help"], "Usage: kestro COMMAND"),
        (["-h"], "Usage: kestro COMMAND"),
        (["stats", "--help"], "Usage: kestro stats"),
        (["stats", "x", "-h"], "Usage: kestro stats"),
        (["seq", "--help"], "Usage: kestro seq"),
    ):
        result = run(args)
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout.decode().startswith(first)
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        version = re.search(r"project\(kestro VERSION (\S+)", f.read()).group(1)
    for flag in ("--version", "-V"):
        result = run([flag])
        assert (result.returncode, result.stdout, result.stderr) == (0, f"kestro {version}\n".encode(), b"")


# Failures inside the library keep its message and status 1.
def test_missing_input_is_reported_before_any_reading(tmp_path):
    missing = str(tmp_path / "missing.fq")
    result = run(["stats", sample("sample.fq"), missing])
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == f"File {missing} does not exist.\n".encode()

    out = tmp_path / "out.fa"
    result = run(["seq", missing, "-o", str(out)])
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == f"File {missing} does not exist.\n".encode()
    assert not out.exists()


@pytest.mark.parametrize("command", [["stats", sample("sample.fa")], ["seq"]])
def test_pipe_given_by_path_is_refused(tmp_path, command):
    # A path is read from its start more than once; a pipe cannot rewind.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    result = run([*command, fifo])
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == f"Cannot read {fifo}: a pipe cannot be rewound; give its data on standard input.\n".encode()


@pytest.mark.parametrize("command", [["stats", "-"], ["seq"]])
def test_gzip_on_standard_input_is_refused(command):
    with open(sample("sample.fq.gz"), "rb") as f:
        result = run(command, stdin=f.read())
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == b"stdin is a gzip file, please use zcat or gunzip to decompress\n"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("command", [["stats", sample("sample.fa")], ["seq", sample("sample.fq")], ["seq", "-z", sample("sample.fq")]])
def test_full_output_is_reported(command):
    with open("/dev/full", "wb") as full:
        result = subprocess.run([KESTRO, *command], stdout=full, stderr=subprocess.PIPE)
    assert result.returncode == 1
    # zlib names the gzip stream on standard output by its descriptor.
    assert re.fullmatch(rb"Failed to write stdout: (<fd:\d+>: )?No space left on device\n", result.stderr)


@pytest.mark.parametrize("name", ["x.fa", "x.fa.gz"])
def test_output_that_cannot_be_created(tmp_path, name):
    out = str(tmp_path / "no such dir" / name)
    result = run(["seq", sample("sample.fa"), "-o", out])
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == f"kestro: cannot open {out} for writing: No such file or directory\n".encode()


@pytest.mark.parametrize("ignore_sigpipe", [False, True])
def test_closed_pipe_ends_quietly(tmp_path, ignore_sigpipe):
    # Several MiB of output, far more than a pipe holds.
    path = write(tmp_path / "big.fq", fastq([(b"r%d" % i, b"ACGT" * 50, b"I" * 200) for i in range(20000)]))

    def ignore():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    proc = subprocess.Popen([KESTRO, "seq", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=ignore if ignore_sigpipe else None, restore_signals=not ignore_sigpipe)
    assert proc.stdout.read(10) == b"@r0\nACGTAC"
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait() == -signal.SIGPIPE
    assert err == b""
