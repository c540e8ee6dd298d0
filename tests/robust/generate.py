"""Seeded inputs for the differential test, biased toward the bytes and the
shapes that the readers treat specially: markers, LF, CR, TAB, space, NUL,
bytes above 127, blank and long lines, truncation, and records that straddle
the 16 KiB read buffer."""

import random

READ_BUFFER = 16384

SPECIAL = [b">", b"@", b"+", b"\n", b"\r", b"\t", b" ", b"\x00", b"\x80", b"\xff", b"\r\n"]
LETTERS = [b"A", b"C", b"G", b"T", b"N", b"a", b"c", b"g", b"t", b"I", b"#", b"~", b"!"]


def token(rng, special_weight=0.3):
    return rng.choice(SPECIAL) if rng.random() < special_weight else rng.choice(LETTERS)


def word(rng, n, special_weight=0.15):
    return b"".join(token(rng, special_weight) for _ in range(n))


def clean(rng, n, alphabet=b"ACGTN"):
    return bytes(rng.choice(alphabet) for _ in range(n))


def line_end(rng):
    return rng.choices([b"\n", b"\r\n", b"\r\r\n", b"\n\n", b""], weights=[10, 5, 1, 2, 1])[0]


def header(rng):
    parts = [clean(rng, rng.randint(0, 6), b"r0123456789_|.")]
    for _ in range(rng.choice([0, 0, 1, 2])):
        parts.append(rng.choice([b" ", b"  ", b"\t", b" \t", b"\r", b" \r"]))
        parts.append(word(rng, rng.randint(0, 6)))
    return b"".join(parts)


def wrapped(rng, text):
    """text split into lines of random widths, with random line ends."""
    out, at = b"", 0
    while at < len(text):
        width = rng.choice([1, 2, 3, 5, 60, len(text)])
        out += text[at:at + width] + line_end(rng)
        at += width
    return out


def fasta_text(rng):
    out = b""
    if rng.random() < 0.2:
        out += word(rng, rng.randint(1, 10)).replace(b">", b"").replace(b"@", b"") + b"\n"
    for _ in range(rng.randint(1, 4)):
        out += b">" + header(rng) + line_end(rng)
        if rng.random() < 0.2:
            out += rng.choice([b"\t", b"\r", b"\t\r\t", b"\r\n"])
        sequence = clean(rng, rng.randint(0, 20)) if rng.random() < 0.7 else word(rng, rng.randint(0, 20))
        out += wrapped(rng, sequence)
    return out


def fastq_text(rng):
    out = b""
    if rng.random() < 0.2:
        out += word(rng, rng.randint(1, 10)).replace(b">", b"").replace(b"@", b"") + b"\n"
    for _ in range(rng.randint(1, 4)):
        out += b"@" + header(rng) + line_end(rng)
        if rng.random() < 0.15:
            out += rng.choice([b"\r", b"\r\r", b"\t"])
        sequence = clean(rng, rng.randint(0, 20))
        if rng.random() < 0.2:
            sequence = word(rng, len(sequence))
        out += wrapped(rng, sequence)
        out += b"+" + (header(rng) if rng.random() < 0.3 else b"") + line_end(rng)
        if rng.random() < 0.15:
            out += rng.choice([b"\r", b"\r\r"])
        length = len(sequence) + rng.choice([0, 0, 0, -1, 1, -3, 2])
        quality = clean(rng, max(length, 0), b"I#@+!~@@")
        out += wrapped(rng, quality)
    return out


def noise(rng):
    return word(rng, rng.randint(0, 60), special_weight=0.5)


def no_marker(rng):
    size = rng.choice([rng.randint(1, 50), 3 * rng.randint(1, 20), READ_BUFFER, 2 * READ_BUFFER,
                       READ_BUFFER + rng.randint(-2, 2)])
    pool = [t for t in SPECIAL + LETTERS if t not in (b">", b"@")]
    return b"".join(rng.choice(pool) for _ in range(size))[:size]


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        at = rng.randint(0, len(data))
        action = rng.random()
        if action < 0.4:
            data[at:at] = rng.choice(SPECIAL)
        elif action < 0.7 and at < len(data):
            del data[at]
        elif at < len(data):
            data[at] = rng.choice(SPECIAL)[0]
    return bytes(data)


def straddle(rng, data):
    """Pads data so that one of its bytes lands near a multiple of the read
    buffer: the fill boundary then falls inside a header, a line, a CR LF
    pair or right at a marker."""
    if not data:
        return data
    at = rng.randrange(len(data))
    target = READ_BUFFER * rng.choice([1, 1, 2]) + rng.randint(-3, 3)
    pad = target - at
    if pad <= 0:
        return data
    where = rng.choice(["front", "before", "line"])
    filler = rng.choice([b"A" * pad, (b"ACGTACGTA\n" * (pad // 10 + 1))[:pad], (b"x\r\n" * pad)[:pad]])
    if where == "front" or rng.random() < 0.2:
        # no marker in front: the records stay the same
        return filler + data
    if where == "before":
        return data[:at] + filler + data[at:]
    line_start = data.rfind(b"\n", 0, at) + 1
    return data[:line_start] + filler + data[line_start:]


def long_record(rng):
    sequence = clean(rng, rng.randint(READ_BUFFER - 10, 3 * READ_BUFFER))
    if rng.random() < 0.5:
        return b">" + header(rng) + b"\n" + wrapped(rng, sequence)
    quality = clean(rng, len(sequence), b"I@+#")
    return b"@" + header(rng) + b"\n" + sequence + b"\r\n+\r\n" + quality + b"\r\n@x\nA\n+\n@\n"


def make_input(rng):
    kind = rng.choices(["fasta", "fastq", "noise", "mutated", "no_marker", "long", "mixed"],
                       weights=[25, 30, 10, 20, 4, 3, 8])[0]
    if kind == "fasta":
        data = fasta_text(rng)
    elif kind == "fastq":
        data = fastq_text(rng)
    elif kind == "noise":
        data = noise(rng)
    elif kind == "mutated":
        data = mutate(rng, rng.choice([fasta_text, fastq_text])(rng))
    elif kind == "no_marker":
        return no_marker(rng)
    elif kind == "long":
        data = long_record(rng)
    else:
        data = fasta_text(rng) + fastq_text(rng) if rng.random() < 0.5 else fastq_text(rng) + fasta_text(rng)
    if rng.random() < 0.15:
        data = data[:rng.randint(0, len(data))]  # truncated anywhere
    if rng.random() < 0.08:
        data = straddle(rng, data)
    return data


# Record sets for the writers.
def field(rng, length, alphabet):
    if rng.random() < 0.6:
        return clean(rng, length, alphabet)
    return word(rng, length, special_weight=0.3)


def make_records(rng):
    records = []
    big = rng.random() < 0.05
    for _ in range(rng.randint(0, 6)):
        seq_len = rng.randint(0, 140000) if big and rng.random() < 0.5 else rng.randint(0, 30)
        name = field(rng, rng.randint(0, 8), b"r0123456789_")
        comment = field(rng, rng.randint(0, 10), b"ab cd=12")
        sequence = field(rng, seq_len, b"ACGTNacgtn-*")
        quality = field(rng, max(0, seq_len + rng.choice([0, 0, 0, -1, 2])), b"I#@+!")
        if rng.random() < 0.05:
            comment = None
        if rng.random() < 0.05:
            quality = None
        if rng.random() < 0.02:
            name = None
        if rng.random() < 0.02:
            sequence = None
        records.append((name, comment, sequence, quality))
    return records


def make_write_options(rng):
    return {
        "format": rng.choice(["fasta", "fastq"]),
        "gzip": rng.random() < 0.4,
        "stdout": rng.random() < 0.1,
        "line_width": rng.choice([0, 0, 1, 2, 3, 4, 7, 60, 80, rng.randint(1, 200), 2 ** 64 - 1]),
        "include_comment": rng.choice([0, 1, 1, 2, 255]),
        "case_mode": rng.choice([0, 1, 2, 2, 3, -1, 7, 2 ** 31 - 1, -2 ** 31]),
    }
