"""The reading rules, once, through every face: a table of inputs, each read
by path (plain, gzip, BGZF, zstd, xz, bzip2), by descriptor, from file
objects (with and without readinto, gzip and zstd inside), as Arrow
batches, in splits of several sizes (plain, and zstd in frames that carry
their sizes), by the command (path and standard input) and by the C++ face. Every
face must give the same records, or fail with the same message (the input's
name aside) and an exception of the same family.
"""
import bz2
import gzip
import io
import lzma
import os
import struct
import subprocess
import threading

import pytest

import kestro

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLI = os.environ.get("KESTRO_CLI", os.path.join(ROOT, "build", "cli", "kestro"))
READ_CPP = os.environ.get("KESTRO_READ_CPP", os.path.join(ROOT, "build", "tests", "native", "read_cpp"))

LONG_BLANK = b"\n \t\r\n" * (1 << 20)  # 5 MiB of blank text, beyond any read-ahead
FASTQ = b"@r1 first\nACGT\n+\nIIII\n@r2\nGG\n+\n!!\n"


def rec(name, comment, sequence, quality=None):
    return (name, comment, sequence, quality)


FASTQ_RECORDS = [rec("r1", "first", "ACGT", "IIII"), rec("r2", "", "GG", "!!")]

# (id, input, records or (exception family, message with INPUT for the name))
CASES = [
    ("fastq", FASTQ, FASTQ_RECORDS),
    ("empty", b"", []),
    ("blank", b"\n  \n\r\n", []),
    ("long blank text first", LONG_BLANK + FASTQ, FASTQ_RECORDS),
    ("long text first", b"#x\n" * (2 << 20) + FASTQ,
     ("FormatError", "INPUT: not FASTA or FASTQ: line 1 begins with '#'")),
    ("comment line with an @", b"# made by user@example.org\n>s1\nACGT\n",
     ("FormatError", "INPUT: not FASTA or FASTQ: line 1 begins with '#'")),
    ("prose", b"\n\nno records here\n", ("FormatError", "INPUT: not FASTA or FASTQ: line 3 begins with 'n'")),
    ("indented header", b"  >s1\nACGT\n", ("FormatError", "INPUT: not FASTA or FASTQ: line 1 begins with white space")),
    ("cut after header", FASTQ + b"@r3\n",
     ("FastqFormatError", "FASTQ record 3 (r3) at line 9 of INPUT: the input ends after its header")),
    ("cut inside header", FASTQ + b"@r3",
     ("FastqFormatError", "FASTQ record 3 (r3) at line 9 of INPUT: the input ends after its header")),
    ("cut after empty line", FASTQ + b"@r3\n\n",
     ("FastqFormatError", "FASTQ record 3 (r3) at line 9 of INPUT: the input ends before its '+' line")),
    ("quality too short", b"@r1\nACGT\n+\nII\n@r2\nACGT\n+\nIIII\n",
     ("FastqFormatError", "FASTQ record 1 (r1) at line 1 of INPUT: quality is ")),
    ("quality too long", b"@r1\nACGT\n+\nIIIII\n",
     ("FastqFormatError", "FASTQ record 1 (r1) at line 1 of INPUT: quality is 5 bytes long, the sequence 4")),
    ("quality cut", b"@r1\nACGT\n+\nII",
     ("FastqFormatError",
      "FASTQ record 1 (r1) at line 1 of INPUT: quality is 2 bytes long, the sequence 4: the input ends inside "
      "the record")),
    ("no plus line", b"@r1\nACGT\n@r2\nACGT\n+\nIIII\n",
     ("FastqFormatError", "FASTQ record 1 (r1) at line 1 of INPUT: no '+' line after its sequence")),
    ("not ASCII", b"@r1\nAC\xc3\xa9\n+\nIIII\n",
     ("FastqFormatError",
      "FASTQ record 1 (r1) at line 1 of INPUT: its sequence holds byte 0xc3, which is not ASCII, at position 2")),
    ("FASTA header with TAB", b">seq1\tdesc here\nAC\nGT\n>seq2\n\nA\n",
     [rec("seq1", "desc here", "ACGT"), rec("seq2", "", "A")]),
    ("FASTQ header with TAB", b"@r1\tx y\nAC\n+\nII\n", [rec("r1", "x y", "AC", "II")]),
    ("multi-line FASTQ", b"@r1\nAC\nGT\n+\nII\n@I\n@r2\nA\n+\n@\n",
     [rec("r1", "", "ACGT", "II@I"), rec("r2", "", "A", "@")]),
    ("CR LF", b">s1 d\r\nAC\r\nGT\r\n", [rec("s1", "d", "ACGT")]),
]


# ---------------------------------------------------------------------------
# The faces: each reads `data` and gives ("records", [...]) or
# ("error", family, message with the input's name replaced by INPUT).

def family(error):
    for cls in (kestro.FastqFormatError, kestro.FastaFormatError, kestro.FormatError, kestro.GzipDataError):
        if isinstance(error, cls):
            return cls.__name__
    return type(error).__name__


def records_of(items):
    return [rec(r.id, r.comment or "", r.sequence, r.qualities) for r in items]


def python_read(open_input, name):
    try:
        with kestro.open(open_input()) as reader:
            return ("records", records_of(reader))
    except Exception as error:  # noqa: BLE001 - every face's failure is compared
        return ("error", family(error), str(error).replace(name, "INPUT"))


def write_file(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def face_path(tmp_path, data):
    path = write_file(tmp_path, "in.fq", data)
    return python_read(lambda: path, path)


def face_gzip_path(tmp_path, data):
    path = write_file(tmp_path, "in.fq.gz", gzip.compress(data))
    return python_read(lambda: path, path)


def face_bgzf_path(tmp_path, data):
    path = write_file(tmp_path, "in.fq.bgz", subprocess.run(["bgzip", "-c"], input=data, capture_output=True,
                                                           check=True).stdout)
    return python_read(lambda: path, path)


def zstd_bytes(data):
    return subprocess.run(["zstd", "-q", "-c", "--content-size"], input=data, capture_output=True,
                          check=True).stdout


def zstd_frames(data, count=4):
    """`data` in `count` zstd frames cut anywhere, each after a skippable
    frame holding its size: the layout kestro writes and splits."""
    size = len(data) // count + 1
    out = b""
    for at in range(0, max(len(data), 1), size):
        frame = zstd_bytes(data[at:at + size])
        out += struct.pack("<III", 0x184D2A50, 4, len(frame)) + frame
    return out


def face_zstd_path(tmp_path, data):
    path = write_file(tmp_path, "in.fq.zst", zstd_bytes(data))
    return python_read(lambda: path, path)


def face_xz_path(tmp_path, data):
    path = write_file(tmp_path, "in.fq.xz", lzma.compress(data))
    return python_read(lambda: path, path)


def face_bzip2_path(tmp_path, data):
    path = write_file(tmp_path, "in.fq.bz2", bz2.compress(data))
    return python_read(lambda: path, path)


def face_zstd_stream(tmp_path, data):
    stream = io.BytesIO(zstd_bytes(data))
    return python_read(lambda: stream, repr(stream))


def face_descriptor(tmp_path, data):
    read_end, write_end = os.pipe()

    def feed():
        try:
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(data)
        except BrokenPipeError:  # the reader stopped at a failure
            pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        return python_read(lambda: read_end, f"descriptor {read_end}")
    finally:
        os.close(read_end)
        feeder.join()


def face_bytesio(tmp_path, data):
    stream = io.BytesIO(data)
    return python_read(lambda: stream, repr(stream))


class ReadOnly:
    """A file object with read() and no readinto()."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)
        self.name = "read-only stream"

    def read(self, size=-1):
        return self.stream.read(size)


def face_read_only(tmp_path, data):
    return python_read(lambda: ReadOnly(data), "read-only stream")


def face_gzip_stream(tmp_path, data):
    stream = io.BytesIO(gzip.compress(data))
    return python_read(lambda: stream, repr(stream))


def arrow_records(stream):
    columns = stream.to_pyarrow().read_all().to_pydict()
    quality = columns.get("quality_scores", [None] * len(columns["name"]))
    return [rec(n, d or "", s, q) for n, d, s, q in zip(columns["name"], columns["description"],
                                                        columns["sequence"], quality)]


def face_arrow_path(tmp_path, data):
    pytest.importorskip("pyarrow")
    path = write_file(tmp_path, "in.fq", data)
    try:
        return ("records", arrow_records(kestro.read_arrow(path, batch_records=1)))
    except Exception as error:  # noqa: BLE001
        return ("error", family(error), str(error).replace(path, "INPUT"))


def face_arrow_bytesio(tmp_path, data):
    pytest.importorskip("pyarrow")
    stream = io.BytesIO(data)
    try:
        return ("records", arrow_records(kestro.read_arrow(stream)))
    except Exception as error:  # noqa: BLE001
        return ("error", family(error), str(error).replace(repr(stream), "INPUT"))


def splits_face(target, zstd=False):
    def face(tmp_path, data):
        pytest.importorskip("pyarrow")
        path = write_file(tmp_path, "in.fq.zst" if zstd else "in.fq", zstd_frames(data) if zstd else data)
        found = []
        try:
            for split in kestro.plan_splits([path], target_bytes=target):
                found += arrow_records(kestro.read_split(split))
            return ("records", found)
        except Exception as error:  # noqa: BLE001
            return ("error", family(error), str(error).replace(path, "INPUT"))
    face.__name__ = f"face_{'zstd_' if zstd else ''}splits_{target}"
    return face


def parse_fastx(text):
    """The records of the well-formed FASTA or FASTQ the command writes."""
    lines = text.split(b"\n")
    found = []
    i = 0
    while i < len(lines) and lines[i]:
        header = lines[i][1:].decode()
        name, _, comment = header.partition(" ")
        if lines[i].startswith(b"@"):
            found.append(rec(name, comment, lines[i + 1].decode(), lines[i + 3].decode()))
            i += 4
        else:
            found.append(rec(name, comment, lines[i + 1].decode() if lines[i + 1:] else ""))
            i += 2
    return found


def command_result(result, name):
    if result.returncode == 0:
        return ("records", parse_fastx(result.stdout))
    return ("error", "status %d" % result.returncode, result.stderr.decode().strip().replace(name, "INPUT"))


def face_command_path(tmp_path, data):
    path = write_file(tmp_path, "in.fq", data)
    return command_result(subprocess.run([CLI, "seq", "-q", path], capture_output=True), path)


def face_command_stdin(tmp_path, data):
    return command_result(subprocess.run([CLI, "seq", "-q", "-"], input=data, capture_output=True), "stdin")


def cpp_result(result, name):
    if result.returncode != 0:
        kind, _, message = result.stdout.decode().strip().partition(" ")[2].partition(" ")
        return ("error", "kind " + kind, message.replace(name, "INPUT"))
    found = []
    for line in result.stdout.decode().splitlines():
        name_, comment, sequence, quality = (bytes.fromhex(field).decode() for field in line.split("\t"))
        found.append(rec(name_, comment, sequence, quality or None))
    return ("records", found)


def face_cpp_path(tmp_path, data):
    path = write_file(tmp_path, "in.fq", data)
    return cpp_result(subprocess.run([READ_CPP, path], capture_output=True), path)


def face_cpp_stdin(tmp_path, data):
    return cpp_result(subprocess.run([READ_CPP, "-"], input=data, capture_output=True), "stdin")


FACES = [face_path, face_gzip_path, face_bgzf_path, face_zstd_path, face_xz_path, face_bzip2_path, face_descriptor,
         face_bytesio, face_read_only, face_gzip_stream, face_zstd_stream, face_arrow_path, face_arrow_bytesio,
         splits_face(4096), splits_face(1 << 20), splits_face(1, zstd=True), face_command_path, face_command_stdin,
         face_cpp_path, face_cpp_stdin]

# The command and the C++ face tell failures by status and kind, not class.
OTHER_FAMILIES = {"FastqFormatError": ("status 1", "kind 8"), "FormatError": ("status 1", "kind 8"),
                  "FastaFormatError": ("status 1", "kind 8")}


def normalize(result, face):
    """Records compare whole; FASTA records from a face that has no quality
    say None, from the C++ face an empty string."""
    if result[0] != "records":
        return result
    return ("records", [r[:3] + (r[3] or None,) for r in result[1]])


@pytest.mark.parametrize("face", FACES, ids=lambda f: f.__name__[5:])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_every_face_reads_by_the_same_rules(tmp_path, face, case):
    if face.__name__.startswith("face_cpp") and not os.path.exists(READ_CPP):
        pytest.fail(f"{READ_CPP} is not built")
    _, data, expected = case
    got = normalize(face(tmp_path, data), face)
    if isinstance(expected, list):
        assert got == ("records", expected)
        return
    expected_family, message = expected
    assert got[0] == "error", got
    if face.__name__.startswith(("face_command", "face_cpp")):
        assert got[1] in OTHER_FAMILIES[expected_family]
        message = message.replace("INPUT", "INPUT")
    else:
        assert got[1] == expected_family
    assert got[2].startswith(message), (got[2], message)
