"""Generated FASTA and FASTQ text of every layout, and BGZF made with blocks
cut anywhere, for the tests of splits and of Dask."""
import gzip
import struct
import zlib


def bgzf(text, rng, largest=300):
    """BGZF of `text`: blocks of random sizes up to `largest` bytes of text,
    cut wherever they fall, then the end-of-file block."""
    out, i = [], 0
    while i < len(text):
        chunk = text[i:i + rng.randint(1, largest)]
        i += len(chunk)
        deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = deflate.compress(chunk) + deflate.flush()
        header = b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<H", 6) + b"BC" + \
            struct.pack("<HH", 2, 12 + 6 + len(body) + 8 - 1)
        out.append(header + body + struct.pack("<II", zlib.crc32(chunk), len(chunk)))
    out.append(bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000"))
    return b"".join(out)


def members(text):
    """Two ordinary gzip members: not BGZF, so one split."""
    half = len(text) // 2
    return gzip.compress(text[:half]) + gzip.compress(text[half:])


def fastq(rng, count, *, newline=b"\n", longest=40, wrap=None, lead=b""):
    """FASTQ records: names with and without comments, empty records, quality
    lines that begin with '@' or '+'; wrapped at `wrap` columns when given."""
    records = []
    for i in range(count):
        length = rng.choice([0, 1, rng.randint(1, longest), rng.randint(1, longest)])
        sequence = bytes(rng.choice(b"ACGTN") for _ in range(length))
        quality = bytes(rng.choice(b"!#+5?@IJ") for _ in range(length))
        if length and i % 3 == 0:
            quality = rng.choice(b"@+") .to_bytes(1, "big") + quality[1:]
        header = b"@read%d" % i + (b" sample=%d" % i if i % 2 else b"")
        separator = b"+" + (header[1:] if i % 5 == 0 else b"")
        if wrap and length > wrap:
            sequence = newline.join(sequence[k:k + wrap] for k in range(0, length, wrap))
            quality = newline.join(quality[k:k + wrap] for k in range(0, length, wrap))
        records.append(newline.join([header, sequence, separator, quality]) + newline)
    return lead + b"".join(records)


def fasta(rng, count, *, newline=b"\n", longest=200, lead=b""):
    records = []
    for i in range(count):
        length = rng.choice([0, rng.randint(1, longest)])
        sequence = bytes(rng.choice(b"ACGTNacgt") for _ in range(length))
        lines = [sequence[k:k + 60] for k in range(0, length, 60)]
        header = b">contig%d" % i + (b" note>%d" % i if i % 2 else b"")
        records.append(newline.join([header] + lines) + newline)
    return lead + b"".join(records)
