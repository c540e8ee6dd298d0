"""What the tests of the kestro command share: running it, small inputs
made from known records in every form the readers take (FASTQ, wrapped
FASTA, gzip, CR LF, empty), and an independent reader for the well-formed
text the command writes.

The command under test is $KESTRO_CLI, by default build/cli/kestro of this
checkout.
"""
import gzip
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KESTRO = os.environ.get("KESTRO_CLI", os.path.join(ROOT, "build", "cli", "kestro"))
DATA = os.path.join(ROOT, "data")
SAMPLES = ["sample.fq", "sample.fq.gz", "sample.fa", "sample.fa.gz"]


def run(args, stdin=b"", cwd=None, **kwargs):
    return subprocess.run([KESTRO, *args], input=stdin, capture_output=True, cwd=cwd, **kwargs)


def ok(result):
    """The standard output of a run that must succeed quietly."""
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    return result.stdout


def fails(result, status, message):
    """A run that must fail with this status and exactly this standard error
    (str), writing nothing to standard output."""
    assert (result.returncode, result.stdout, result.stderr.decode()) == (status, b"", message)


def sample(name):
    return os.path.join(DATA, name)


def write(path, data):
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wb") as f:
        f.write(data)
    return str(path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# --- records and their text ---------------------------------------------------

# (name, comment, sequence, quality or None). Quality lines that begin with
# '@' (Phred 31), an empty record, IUPAC codes, U and both cases.
FASTQ_RECORDS = [
    (b"r1", b"first read", b"ACGTACGTNN", b"IIIII#####"),
    (b"r2", b"", b"ggccAATT", b"@@@@IIII"),
    (b"r3/1", b"x=1", b"A", b"5"),
    (b"r4", b"", b"", b""),
    (b"r5", b"c", b"N" * 30 + b"ACGU", b"?" * 34),
    (b"r6", b"", b"TTTTTTTTTTTTTTTTTTTT", b"@" * 20),
    (b"r7", b"long one", b"RYKMSWBDHVNacgturykm" * 5, b"+5?@I" * 20),
]
FASTA_RECORDS = [
    (b"s1", b"chr one", b"ACGT" * 10 + b"acgtn", None),
    (b"s2", b"", b"", None),
    (b"s3", b"", b"RYKMSWBDHVN", None),
    (b"s4", b"x", b"GGGCCCAAATTTUU", None),
]


def fastq_text(records):
    return b"".join(b"@%s%s\n%s\n+\n%s\n" % (n, b" " + c if c else b"", s, q) for n, c, s, q in records)


def fasta_text(records, width=0):
    out = []
    for n, c, s, _ in records:
        out.append(b">%s%s\n" % (n, b" " + c if c else b""))
        step = width or max(len(s), 1)
        out += [s[i:i + step] + b"\n" for i in range(0, len(s), step)]
    return b"".join(out)


# The forms every subcommand reads: (file name, bytes on disk, records).
SOURCES = {
    "FASTQ": ("in.fq", fastq_text(FASTQ_RECORDS), FASTQ_RECORDS),
    "FASTQ gzip": ("in.fq.gz", gzip.compress(fastq_text(FASTQ_RECORDS)), FASTQ_RECORDS),
    "FASTQ CR LF": ("in.fq", fastq_text(FASTQ_RECORDS).replace(b"\n", b"\r\n"), FASTQ_RECORDS),
    "FASTA wrapped": ("in.fa", fasta_text(FASTA_RECORDS, 7), FASTA_RECORDS),
    "FASTA gzip": ("in.fa.gz", gzip.compress(fasta_text(FASTA_RECORDS, 7)), FASTA_RECORDS),
    "FASTA CR LF": ("in.fa", fasta_text(FASTA_RECORDS, 7).replace(b"\n", b"\r\n"), FASTA_RECORDS),
    "empty": ("in.fq", b"", []),
}


def source(tmp_path, name):
    """(path, records) of the source called `name`, written into tmp_path."""
    filename, data, records = SOURCES[name]
    path = tmp_path / filename
    path.write_bytes(data)
    return str(path), records


def many_reads(count, length=50):
    """`count` FASTQ records with names r0, r1, ..."""
    return [(b"r%d" % i, b"", b"ACGT" * (length // 4) + b"ACG"[: length % 4], b"I" * length)
            for i in range(count)]


# --- an independent reader for the well-formed text kestro writes --------------

def parse(data):
    """Records (name, comment, sequence, quality or None) of well-formed
    FASTA (wrapped or not) or four-line FASTQ, plain or gzip."""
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
