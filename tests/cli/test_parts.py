"""kestro stats -j and kestro seq -j on one plain or BGZF file: the file is
read in parts on threads, and the output is byte for byte that of -j 1, for
FASTA and FASTQ of every layout, multi-line FASTQ included (whose parts
cannot always confirm where they end, and then read on to the end)."""
import random
import struct
import subprocess
import zlib

import pytest

from clitools import ok, parse, run


def bgzf(text, block):
    """BGZF of `text` in blocks of `block` bytes of text, cut wherever they fall."""
    out = []
    for i in range(0, len(text), block):
        chunk = text[i:i + block]
        deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = deflate.compress(chunk) + deflate.flush()
        out.append(b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<H", 6) + b"BC" +
                   struct.pack("<HH", 2, 12 + 6 + len(body) + 8 - 1) + body +
                   struct.pack("<II", zlib.crc32(chunk), len(chunk)))
    out.append(bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000"))
    return b"".join(out)


def fastq(rng, count, newline=b"\n", wrap=0):
    """Records of 0 to 300 bases, qualities often beginning with '@' or '+'."""
    out = []
    for i in range(count):
        length = rng.choice([0, 1, rng.randint(1, 300), rng.randint(20, 150)])
        sequence = bytes(rng.choice(b"ACGTNacgt") for _ in range(length))
        quality = bytes(rng.choice(b"!#+5?@IJ") for _ in range(length))
        if length and i % 3 == 0:
            quality = rng.choice([b"@", b"+"]) + quality[1:]
        header = b"@read%d" % i + (b" sample=%d" % i if i % 2 else b"")
        if wrap:
            sequence = newline.join(sequence[k:k + wrap] for k in range(0, length, wrap))
            quality = newline.join(quality[k:k + wrap] for k in range(0, length, wrap))
        out.append(newline.join([header, sequence, b"+", quality]) + newline)
    return b"".join(out)


def fasta(rng, count, newline=b"\n"):
    out = [b"\n"]
    for i in range(count):
        length = rng.choice([0, rng.randint(1, 2000)])
        sequence = bytes(rng.choice(b"ACGTNacgt") for _ in range(length))
        lines = [sequence[k:k + 60] for k in range(0, length, 60)]
        out.append(newline.join([b">contig%d" % i + (b" note" if i % 2 else b"")] + lines) + newline)
    return b"".join(out)


def fooling():
    """Multi-line FASTQ whose quality lines pass for a record wherever a part
    begins: every part's end is unsure, and the first part reads on."""
    return b"".join(b"@r%d\n" % i + b"ACGT\n" * 5 + b"+\n" + b"@III\nIIII\n+III\nIIII\nIIII\n"
                    for i in range(9000))


def zstd_frames(text, count):
    """`text` in `count` zstd frames cut anywhere, each after a skippable
    frame holding its size (the layout kestro writes and reads in parts)."""
    size = len(text) // count + 1
    out = b""
    for at in range(0, len(text), size):
        frame = subprocess.run(["zstd", "-q", "-c"], input=text[at:at + size], capture_output=True,
                               check=True).stdout
        out += struct.pack("<III", 0x184D2A50, 4, len(frame)) + frame
    return out


rng = random.Random(2026)
TEXTS = {
    "fastq": fastq(rng, 3000),
    "fastq crlf": fastq(rng, 2500, newline=b"\r\n"),
    "fastq multi-line": fastq(rng, 2500, wrap=13),
    "fastq multi-line fooling": fooling(),
    "fasta": fasta(rng, 400),
    "fasta crlf": fasta(rng, 400, newline=b"\r\n"),
}
COMMANDS = {
    "stats": ["stats", "-T"],
    "stats -a": ["stats", "-a"],
    "seq": ["seq"],
    "seq filters": ["seq", "-m", "20", "-M", "250", "-r", "--upper", "-w", "50"],
    "seq to fasta": ["seq", "--fasta", "-i"],
}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("parts")
    made = {}
    for name, text in TEXTS.items():
        for compression, data in (("plain", text), ("bgzf", bgzf(text, 3000)), ("zstd", zstd_frames(text, 7))):
            ending = {"plain": "fq", "bgzf": "fq.gz", "zstd": "fq.zst"}[compression]
            path = folder / f"{name.replace(' ', '-')}.{ending}"
            path.write_bytes(data)
            made[name, compression] = str(path)
    return made


@pytest.mark.parametrize("command", COMMANDS, ids=list(COMMANDS))
@pytest.mark.parametrize("compression", ["plain", "bgzf", "zstd"])
@pytest.mark.parametrize("name", TEXTS, ids=list(TEXTS))
def test_parts_on_threads_give_the_output_of_one_thread(inputs, name, compression, command):
    path = inputs[name, compression]
    argv = COMMANDS[command]
    expected = ok(run(argv + ["-j", "1", path]))
    if argv[0] == "seq":
        assert parse(expected)  # records were written
    for jobs in ("2", "3"):
        got = ok(run(argv + ["-j", jobs, path]))
        assert got.replace(path.encode(), b"FILE") == expected.replace(path.encode(), b"FILE"), jobs


def test_parts_to_gzip_output_are_the_same_bytes(inputs, tmp_path):
    path = inputs["fastq", "bgzf"]
    outputs = []
    for jobs in ("1", "2"):
        out = tmp_path / f"out{jobs}.fq.gz"
        ok(run(["seq", "-j", jobs, "-m", "10", path, "-o", str(out)]))
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]


def test_stats_counts_every_record_once(inputs):
    """Not only equal to -j 1: right. The fooling file's records are counted
    by hand."""
    row = ok(run(["stats", "-T", "-j", "2", inputs["fastq multi-line fooling", "plain"]])).split(b"\n")[1]
    records, bases = row.split(b"\t")[2:4]
    assert (records, bases) == (b"9000", b"%d" % (9000 * 20))


def test_many_files_are_still_read_side_by_side(inputs):
    """With several files, -j reads files at once, rows in their order."""
    paths = [inputs["fastq", "plain"], inputs["fasta", "bgzf"]]
    one = [ok(run(["stats", "-T", "-j", "1", path])).split(b"\n")[1] for path in paths]
    both = ok(run(["stats", "-T", "-j", "2", *paths])).split(b"\n")[1:3]
    assert both == one


def test_standard_input_with_jobs_is_read_whole(inputs):
    text = TEXTS["fastq multi-line"]
    assert ok(run(["seq", "-j", "2"], stdin=text)) == ok(run(["seq"], stdin=text))


def test_bgzf_without_end_block_in_parts(tmp_path):
    """Cut at a block boundary, a BGZF file is read whole, as one part, so
    that -j gives the verdict of -j 1: strictly a failure after its records,
    with --lenient one warning."""
    data = bgzf(TEXTS["fastq"], 3000)
    cut = tmp_path / "cut.fq.gz"
    cut.write_bytes(data[:-28])
    failure = f"Failed to read {cut}: no BGZF end-of-file block: the file is truncated\n".encode()
    warning = f"Warning: {cut} has no BGZF end-of-file block: the file is probably truncated.\n".encode()
    for options, status, stderr in (([], 1, failure), (["--lenient"], 0, warning)):
        results = [run(["stats", "-T", "-j", jobs, *options, str(cut)]) for jobs in ("1", "2")]
        assert [(r.returncode, r.stderr) for r in results] == [(status, stderr)] * 2
        assert results[0].stdout == results[1].stdout


def test_damage_fails_after_the_records_of_the_parts_before_it(tmp_path):
    """A damaged block: the same failure as -j 1, after the records of every
    part before the damage (and those its own part read before it)."""
    data = bytearray(bgzf(TEXTS["fastq multi-line"], 3000))
    data[len(data) // 2] ^= 0xFF
    damaged = tmp_path / "damaged.fq.gz"
    damaged.write_bytes(bytes(data))
    one, two = (run(["seq", "-j", jobs, str(damaged)]) for jobs in ("1", "2"))
    assert one.returncode == two.returncode == 1
    assert one.stderr == two.stderr and b"Failed to read" in two.stderr
    # Whole records, a prefix of what one thread writes (a fill read by the
    # part at the damage may be lost: the stream handle's fill fails whole).
    assert two.stdout and one.stdout.startswith(two.stdout) and two.stdout.endswith(b"\n")
    assert one.stdout[len(two.stdout):len(two.stdout) + 1] in (b"@", b"")


@pytest.mark.parametrize("compression", ["plain", "bgzf"])
@pytest.mark.parametrize("lenient", [False, True], ids=["strict", "lenient"])
def test_a_broken_record_in_a_later_part_gets_the_verdict_of_one_thread(tmp_path, compression, lenient):
    """A quality one byte short far into the file: strictly the same failure
    as -j 1, with the file's record and line numbers, after the same
    records; with --lenient the same records as -j 1 (the C API's reading
    takes the next record into the quality)."""
    records = [b"@r%d\n%s\n+\n%s\n" % (i, b"ACGT" * 12, b"I" * (47 if i == 7000 else 48)) for i in range(9000)]
    text = b"".join(records)
    path = tmp_path / ("broken.fq.gz" if compression == "bgzf" else "broken.fq")
    path.write_bytes(bgzf(text, 3000) if compression == "bgzf" else text)
    options = ["--lenient"] if lenient else []
    one, two = (run(["seq", "-j", jobs, *options, str(path)]) for jobs in ("1", "2"))
    assert (two.returncode, two.stderr, two.stdout) == (one.returncode, one.stderr, one.stdout)
    if not lenient:
        assert one.returncode == 1
        assert one.stderr.decode() == (f"FASTQ record 7001 (r7000) at line 28001 of {path}: quality is 150 bytes "
                                       "long, the sequence 48\n")
