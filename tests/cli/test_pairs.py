"""kestro split, interleave and deinterleave: parts and pairs checked against
the records of the inputs; mismatched mates named with both files and the
record number."""
import gzip
import os
import subprocess
import threading

import pytest

from clitools import KESTRO, SOURCES, fails, fastq_text, fasta_text, many_reads, ok, parse, read, run, source, write


def parts_of(directory):
    return sorted(os.listdir(directory))


# --- split ---------------------------------------------------------------------

def split_model(records, parts=None, size=None):
    """The records of each part, in order of the part numbers."""
    if parts:
        return [p for p in (records[i::parts] for i in range(parts)) if p]
    return [records[i:i + size] for i in range(0, len(records), size)]


@pytest.mark.parametrize("form", SOURCES)
@pytest.mark.parametrize("options, parts, size", [(["-p", "3"], 3, None), (["-p1"], 1, None),
                                                  (["--parts=20"], 20, None), (["-s", "2"], None, 2),
                                                  (["--size", "1000"], None, 1000)])
def test_split(tmp_path, form, options, parts, size):
    path, records = source(tmp_path, form)
    ok(run(["split", *options, "-O", "out", path], cwd=tmp_path))
    expected = split_model(records, parts, size)
    stem, ending = os.path.basename(path).split(".", 1)
    digits = max(3, len(str(parts or 0)))
    names = [f"{stem}.part_{i + 1:0{digits}d}.{ending}" for i in range(len(expected))]
    assert parts_of(tmp_path / "out") == names
    for name, part in zip(names, expected):
        data = read(tmp_path / "out" / name)
        assert (data[:2] == b"\x1f\x8b") == ending.endswith(".gz")
        assert parse(data) == part


# (input name, bytes, the first part's name): endings kept where they name the
# format, made from the format and compression where not.
NAMING = {
    "fastq.gz": ("reads.fastq.gz", gzip.compress(b"@a\nA\n+\nI\n"), "reads.part_001.fastq.gz"),
    "bgz": ("reads.fa.bgz", gzip.compress(b">a\nA\n"), "reads.part_001.fa.bgz"),
    "no ending": ("reads", b"@a\nA\n+\nI\n", "reads.part_001.fq"),
    "gzip without ending": ("genome.txt", gzip.compress(b">a\nA\n"), "genome.txt.part_001.fa.gz"),
    "plain named .gz": ("odd.fq.gz", b"@a\nA\n+\nI\n", "odd.part_001.fq"),
    "dots in the stem": ("run.1.fna", b">a\nA\n", "run.1.part_001.fna"),
}


@pytest.mark.parametrize("case", NAMING)
def test_split_names_its_parts(tmp_path, case):
    name, data, first = NAMING[case]
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / name).write_bytes(data)
    ok(run(["split", "-p", "2", f"in/{name}"], cwd=tmp_path))
    assert parts_of(tmp_path) == sorted(["in", first])
    assert read(tmp_path / first)[:2] == (b"\x1f\x8b" if first.endswith("gz") else data[:2])


def test_split_standard_input(tmp_path):
    records = many_reads(5)
    ok(run(["split", "-s", "2", "-"], stdin=gzip.compress(fastq_text(records)), cwd=tmp_path))
    assert parts_of(tmp_path) == ["stdin.part_001.fq.gz", "stdin.part_002.fq.gz", "stdin.part_003.fq.gz"]
    assert parse(read(tmp_path / "stdin.part_003.fq.gz")) == records[4:]


def test_split_makes_every_missing_directory(tmp_path):
    records = many_reads(3)
    path = write(tmp_path / "r.fq", fastq_text(records))
    ok(run(["split", "-p", "2", path, "-O", "a/b/c/"], cwd=tmp_path))
    assert parts_of(tmp_path / "a" / "b" / "c") == ["r.part_001.fq", "r.part_002.fq"]
    assert parse(read(tmp_path / "a/b/c/r.part_002.fq")) == records[1::2]


# Streams are named "stdin" whatever their path (/dev/fd/63 for <(...)), so
# that a run's parts do not depend on a descriptor number: (the command run
# by bash in a directory holding r.fq and r_2.fq, the parts made).
STREAM_SPLITS = {
    "standard input": ("{kestro} split -p 2 - < r.fq", ["stdin.part_001.fq", "stdin.part_002.fq"]),
    "process substitution": ("{kestro} split -s 2 <(cat r.fq)", ["stdin.part_001.fq", "stdin.part_002.fq"]),
    "a pipe by path": ("mkfifo p && (cat r.fq > p &) && {kestro} split -p 2 p", ["p", "stdin.part_001.fq",
                                                                                "stdin.part_002.fq"]),
    "pairs of two streams": ("{kestro} split -p 2 <(cat r.fq) <(gzip -c r_2.fq)",
                             ["stdin_1.part_001.fq", "stdin_1.part_002.fq", "stdin_2.part_001.fq.gz",
                              "stdin_2.part_002.fq.gz"]),
    "pairs of a stream and a file": ("{kestro} split -p 2 - r_2.fq < r.fq",
                                     ["r_2.part_001.fq", "r_2.part_002.fq", "stdin.part_001.fq",
                                      "stdin.part_002.fq"]),
}


@pytest.mark.parametrize("case", STREAM_SPLITS)
def test_split_names_the_parts_of_a_stream(tmp_path, case):
    command, made = STREAM_SPLITS[case]
    first, second = mates(many_reads(4), (b"", b""))
    write(tmp_path / "r.fq", fastq_text(first))
    write(tmp_path / "r_2.fq", fastq_text(second))
    result = subprocess.run(["bash", "-c", command.format(kestro=KESTRO)], cwd=tmp_path, capture_output=True)
    ok(result)
    assert parts_of(tmp_path) == sorted(["r.fq", "r_2.fq", *made])
    part = [name for name in made if name.startswith("stdin") and name.endswith("part_002.fq")][0]
    assert parse(read(tmp_path / part)) == (first[2:4] if "-s" in command else first[1::2])


# Existing files of the parts' names: refused unless --force, with -p before
# anything is read, with -s when the part would be made. (options, the part
# that exists, the parts written before the refusal)
EXISTING_PARTS = {
    "-p, first part": (["-p", "2"], "r.part_001.fq", []),
    "-p, last part": (["-p", "3"], "r.part_003.fq", []),
    "-s, first part": (["-s", "2"], "r.part_001.fq", []),
    "-s, a later part": (["-s", "2"], "r.part_002.fq", ["r.part_001.fq"]),
    "-p, a dangling link": (["-p", "2"], "r.part_002.fq -> nowhere", []),
}


@pytest.mark.parametrize("case", EXISTING_PARTS)
def test_split_refuses_existing_parts_unless_forced(tmp_path, case):
    options, existing, before = EXISTING_PARTS[case]
    records = many_reads(5)
    path = write(tmp_path / "r.fq", fastq_text(records))
    existing, _, target = existing.partition(" -> ")
    if target:
        os.symlink(target, tmp_path / existing)
    else:
        write(tmp_path / existing, b"another run's part\n")
    fails(run(["split", *options, "r.fq"], cwd=tmp_path), 1,
          f"kestro: part ./{existing} exists; give --force to overwrite it\n")
    assert parts_of(tmp_path) == sorted(["r.fq", existing, *before])
    if not target:
        assert read(tmp_path / existing) == b"another run's part\n"
    parts = int(options[1]) if options[0] == "-p" else None
    size = None if parts else int(options[1])
    ok(run(["split", *options, "--force", "r.fq"], cwd=tmp_path))
    expected = split_model(records, parts, size)
    for i, part in enumerate(expected):
        assert parse(read(tmp_path / f"r.part_{i + 1:03d}.fq")) == part
    # A second run of the same split is refused as a whole.
    fails(run(["split", *options, path], cwd=tmp_path), 1,
          f"kestro: part ./r.part_001.fq exists; give --force to overwrite it\n")


def mates(records, suffixes=(b"/1", b"/2")):
    """Two lists of mates made from records: names with the given suffixes."""
    return ([(n + suffixes[0], c, s, q) for n, c, s, q in records],
            [(n + suffixes[1], c, s[::-1], q[::-1] if q else q) for n, c, s, q in records])


@pytest.mark.parametrize("options, parts, size", [(["-p", "2"], 2, None), (["-s", "3"], None, 3)])
@pytest.mark.parametrize("suffixes", [(b"/1", b"/2"), (b"", b"")])
def test_split_pairs(tmp_path, options, parts, size, suffixes):
    first, second = mates(many_reads(7), suffixes)
    r1 = write(tmp_path / "r1.fq.gz", fastq_text(first))
    r2 = write(tmp_path / "r2.fq", fastq_text(second))
    ok(run(["split", *options, r1, r2, "-O", "parts"], cwd=tmp_path))
    one, two = split_model(first, parts, size), split_model(second, parts, size)
    count = len(one)
    assert parts_of(tmp_path / "parts") == sorted([f"r1.part_{i + 1:03d}.fq.gz" for i in range(count)] +
                                                  [f"r2.part_{i + 1:03d}.fq" for i in range(count)])
    for i in range(count):
        assert parse(read(tmp_path / "parts" / f"r1.part_{i + 1:03d}.fq.gz")) == one[i]
        assert parse(read(tmp_path / "parts" / f"r2.part_{i + 1:03d}.fq")) == two[i]


def test_split_pairs_that_do_not_match(tmp_path):
    first, second = mates(many_reads(6))
    second[4] = (b"other/2",) + second[4][1:]
    r1 = write(tmp_path / "a.fq", fastq_text(first))
    r2 = write(tmp_path / "b.fq", fastq_text(second))
    fails(run(["split", "-s", "2", r1, r2], cwd=tmp_path), 1,
          f"record 5 of {r1} (r4/1) and of {r2} (other/2) are not mates\n")
    # The whole parts before the mismatch are there.
    assert parse(read(tmp_path / "a.part_002.fq")) == first[2:4]
    assert parse(read(tmp_path / "b.part_002.fq")) == second[2:4]


# --- interleave and deinterleave ----------------------------------------------

def interleaved(first, second):
    return [r for pair in zip(first, second) for r in pair]


@pytest.mark.parametrize("form", ["FASTQ", "FASTQ gzip", "FASTQ CR LF", "FASTA wrapped", "empty"])
@pytest.mark.parametrize("suffixes", [(b"/1", b"/2"), (b"", b"")])
def test_interleave_and_back(tmp_path, form, suffixes):
    _, records = source(tmp_path, form)
    first, second = mates(records, suffixes)
    filename, data, _ = SOURCES[form]
    # The same form as the source: gzip, CR LF and wrapping as it has them.
    render = lambda recs: (fasta_text(recs, 7) if recs and recs[0][3] is None else fastq_text(recs))
    encode = lambda text: gzip.compress(text) if data[:2] == b"\x1f\x8b" else (
        text.replace(b"\n", b"\r\n") if b"\r\n" in data else text)
    r1 = tmp_path / ("r1_" + filename)
    r2 = tmp_path / ("r2_" + filename)
    r1.write_bytes(encode(render(first)))
    r2.write_bytes(encode(render(second)))
    out = ok(run(["interleave", str(r1), str(r2)]))
    assert parse(out) == interleaved(first, second)
    # Back again, gzip on one side, and the second file from standard input.
    assert parse(ok(run(["interleave", str(r1), "-"], stdin=r2.read_bytes()))) == interleaved(first, second)
    ok(run(["deinterleave", "-1", "o1.fq.gz", "--out2=o2", "-"], stdin=out, cwd=tmp_path))
    assert parse(read(tmp_path / "o1.fq.gz")) == first and parse(read(tmp_path / "o2")) == second
    assert read(tmp_path / "o1.fq.gz")[:2] == b"\x1f\x8b"


def test_interleave_reads_pipes(tmp_path):
    first, second = mates(many_reads(3000))
    fifos = [str(tmp_path / "p1"), str(tmp_path / "p2")]
    writers = []

    def feed(fifo, records):
        with open(fifo, "wb") as f:
            f.write(gzip.compress(fastq_text(records)))

    for fifo, records in zip(fifos, (first, second)):
        os.mkfifo(fifo)
        writers.append(threading.Thread(target=feed, args=(fifo, records)))
        writers[-1].start()
    out = ok(run(["interleave", *fifos, "-z"]))
    for writer in writers:
        writer.join()
    assert parse(out) == interleaved(first, second)


# Mismatches: (R1 records, R2 records, pairs written before it, the library's message).
FIRST, SECOND = mates(many_reads(4))
MISMATCHES = {
    "other name": (FIRST, SECOND[:2] + [(b"x/2",) + SECOND[2][1:]] + SECOND[3:], 2,
                   "record 3 of {r1} (r2/1) and of {r2} (x/2) are not mates"),
    "second shorter": (FIRST, SECOND[:3], 3, "{r2} ends after record 3 while {r1} goes on"),
    "first shorter": (FIRST[:1], SECOND, 1, "{r1} ends after record 1 while {r2} goes on"),
    "first empty": ([], SECOND, 0, "{r1} ends after record 0 while {r2} goes on"),
}


@pytest.mark.parametrize("case", MISMATCHES)
def test_interleave_mismatch(tmp_path, case):
    first, second, pairs, message = MISMATCHES[case]
    r1 = write(tmp_path / "one.fq", fastq_text(first))
    r2 = write(tmp_path / "two.fq.gz", fastq_text(second))
    out = tmp_path / "out.fq"
    fails(run(["interleave", r1, r2, "-o", str(out)]), 1, message.format(r1=r1, r2=r2) + "\n")
    # The pairs before the mismatch were written.
    assert parse(read(out)) == interleaved(first[:pairs], second[:pairs])


# The mate rule is the library's, as in Python: a final /1, /2 or /3 comes
# off each name, whichever mate comes first.
@pytest.mark.parametrize("name1, name2", [(b"r0/2", b"r0/1"), (b"r0/1", b"r0/3"), (b"r0/1", b"r0")],
                         ids=["suffixes swapped", "/3", "/1 only"])
def test_interleave_takes_the_library_mate_rule(tmp_path, name1, name2):
    first, second = [(name1,) + FIRST[0][1:]], [(name2,) + SECOND[0][1:]]
    r1 = write(tmp_path / "one.fq", fastq_text(first))
    r2 = write(tmp_path / "two.fq", fastq_text(second))
    assert parse(ok(run(["interleave", r1, r2]))) == interleaved(first, second)


def test_interleave_formats_must_agree(tmp_path):
    r1 = write(tmp_path / "a.fq", b"@a\nAC\n+\nII\n")
    r2 = write(tmp_path / "b.fa", b">a\nAC\n")
    fails(run(["interleave", r1, r2]), 1, f"{r1} is FASTQ but {r2} is FASTA\n")


DEINTERLEAVE_MISMATCHES = {
    "not mates": (interleaved(FIRST, SECOND[:1] + [(b"y/2",) + SECOND[1][1:]] + SECOND[2:]), 1,
                  "records 3 and 4 of {path} (r1/1, y/2) are not mates"),
    "odd count": (interleaved(FIRST, SECOND)[:7], 3, "{path} ends after record 7, which has no mate"),
    "one record": (FIRST[:1], 0, "{path} ends after record 1, which has no mate"),
}


@pytest.mark.parametrize("case", DEINTERLEAVE_MISMATCHES)
def test_deinterleave_mismatch(tmp_path, case):
    records, pairs, message = DEINTERLEAVE_MISMATCHES[case]
    path = write(tmp_path / "in.fq", fastq_text(records))
    o1, o2 = str(tmp_path / "o1.fq"), str(tmp_path / "o2.fq")
    fails(run(["deinterleave", path, "-1", o1, "-2", o2]), 1, message.format(path=path) + "\n")
    # Only whole pairs were written.
    assert parse(read(o1)) == records[0:2 * pairs:2] and parse(read(o2)) == records[1:2 * pairs:2]
