"""kestro head, sample and grep: the records each writes, checked against the
records of the input."""
import re
import subprocess

import pytest

from clitools import KESTRO, SOURCES, fails, fastq_text, many_reads, ok, parse, run, source, write


def is_subsequence(part, whole):
    it = iter(whole)
    return all(any(x == y for y in it) for x in part)


# --- head ----------------------------------------------------------------------

@pytest.mark.parametrize("form", SOURCES)
@pytest.mark.parametrize("options, count", [([], 10), (["-n", "0"], 0), (["-n1"], 1), (["--records=3"], 3),
                                            (["-n", "1000"], 1000)])
def test_head(tmp_path, form, options, count):
    path, records = source(tmp_path, form)
    assert parse(ok(run(["head", *options, path]))) == records[:count]


def test_head_reads_no_further_than_it_needs():
    # An endless stream on standard input: head must end all the same.
    feeder = subprocess.Popen(["python3", "-c", "import sys\nwhile True: sys.stdout.buffer.write("
                               "b''.join(b'@r%d\\nACGT\\n+\\nIIII\\n' % i for i in range(1000)))"],
                              stdout=subprocess.PIPE)
    try:
        result = subprocess.run([KESTRO, "head", "-n", "5"], stdin=feeder.stdout, capture_output=True, timeout=60)
    finally:
        feeder.kill()
        feeder.wait()
        feeder.stdout.close()
    assert parse(ok(result)) == [(b"r%d" % i, b"", b"ACGT", b"IIII") for i in range(5)]


# --- sample --------------------------------------------------------------------

@pytest.mark.parametrize("form", SOURCES)
def test_sample_all_or_nothing(tmp_path, form):
    path, records = source(tmp_path, form)
    assert parse(ok(run(["sample", "-p", "1", path]))) == records
    assert parse(ok(run(["sample", "-p", "0", path]))) == []
    assert parse(ok(run(["sample", "-n", "100", path]))) == records
    assert parse(ok(run(["sample", "-n", "0", path]))) == []
    if records:
        kept = parse(ok(run(["sample", "-n", "2", path])))
        assert len(kept) == 2 and is_subsequence(kept, records)


@pytest.mark.parametrize("mode", [["-p", "0.1"], ["-n", "2000"]])
def test_sample_is_a_seeded_subsequence(tmp_path, mode):
    records = many_reads(20000, 20)
    path = write(tmp_path / "in.fq.gz", fastq_text(records))
    outputs = {}
    for seed in ("1", "2"):
        outputs[seed] = parse(ok(run(["sample", *mode, "-s", seed, path])))
        assert ok(run(["sample", *mode, "--seed", seed, path])) == fastq_text(outputs[seed])
        assert is_subsequence(outputs[seed], records)
        # A tenth of 20000: the standard deviation is 42 records.
        assert 1700 <= len(outputs[seed]) <= 2300
        if mode[0] == "-n":
            assert len(outputs[seed]) == 2000
    assert outputs["1"] != outputs["2"]
    # No seed is seed 11.
    assert ok(run(["sample", *mode, path])) == ok(run(["sample", *mode, "-s", "11", path]))


@pytest.mark.parametrize("total, count", [(12, 3), (3, 1)])
def test_sample_count_is_uniform(tmp_path, total, count):
    # COUNT of TOTAL records over 240 seeds: each record is expected
    # 240 * COUNT / TOTAL times; the first or last few favoured or never
    # picked stand far outside 4.5 standard deviations of that.
    records = many_reads(total, 4)
    path = write(tmp_path / "in.fq", fastq_text(records))
    picked = {r[0]: 0 for r in records}
    for seed in range(240):
        for record in parse(ok(run(["sample", "-n", str(count), "-s", str(seed), path]))):
            picked[record[0]] += 1
    p = count / total
    mean, deviation = 240 * p, (240 * p * (1 - p)) ** 0.5
    assert all(abs(n - mean) <= 4.5 * deviation for n in picked.values()), picked


# --- grep ----------------------------------------------------------------------

# (options, pattern file text or None, the test a name passes, as the model)
GREP_CASES = {
    "one name": (["-p", "r2"], None, lambda n: n == b"r2"),
    "names": (["-p", "r1", "-p", "s3", "-p", "r3/1"], None, lambda n: n in (b"r1", b"s3", b"r3/1")),
    "exact only": (["-p", "r"], None, lambda n: False),
    "inverted": (["-v", "-p", "r1", "-p", "s1"], None, lambda n: n not in (b"r1", b"s1")),
    "file": ([], b"r4\n\nr6\r\ns2\nnot there\n", lambda n: n in (b"r4", b"r6", b"s2")),
    "file and pattern": (["-p", "r1"], b"s4", lambda n: n in (b"r1", b"s4")),
    "regex": (["-r", "-p", r"^r[2-4]"], None, lambda n: re.search(rb"^r[2-4]", n) is not None),
    "regex found inside": (["--regex", "-p", "/1"], None, lambda n: b"/1" in n),
    "regex from a file, inverted": (["-rv"], b"[13]$\n^s\n", lambda n: not re.search(rb"[13]$|^s", n)),
}


@pytest.mark.parametrize("form", SOURCES)
@pytest.mark.parametrize("case", GREP_CASES, ids=list(GREP_CASES))
def test_grep(tmp_path, form, case):
    options, file_text, wanted = GREP_CASES[case]
    path, records = source(tmp_path, form)
    if file_text is not None:
        options = [*options, "-f", write(tmp_path / "ids.txt", file_text)]
    assert parse(ok(run(["grep", *options, path]))) == [r for r in records if wanted(r[0])]


def test_grep_many_names(tmp_path):
    records = many_reads(20000, 8)
    path = write(tmp_path / "in.fq", fastq_text(records))
    wanted = {b"r%d" % i for i in range(0, 200000, 7)}  # 28572 names, most not in the file
    ids = write(tmp_path / "ids.txt", b"\n".join(sorted(wanted)) + b"\n")
    assert parse(ok(run(["grep", "-f", ids, path]))) == [r for r in records if r[0] in wanted]
    assert parse(ok(run(["grep", "-v", "-f", ids, path]))) == [r for r in records if r[0] not in wanted]


def test_grep_bad_patterns(tmp_path):
    path = write(tmp_path / "in.fq", fastq_text(many_reads(3)))
    result = run(["grep", "-r", "-p", "r(", path])
    assert (result.returncode, result.stdout) == (2, b"")
    assert re.fullmatch(rb"kestro grep: invalid regular expression 'r\(': .+ at offset 2\n"
                        rb"Try 'kestro grep --help'\.\n", result.stderr)
    ids = write(tmp_path / "ids.txt", b"r1\n[x\n")
    result = run(["grep", "-r", "-f", ids, path])
    assert (result.returncode, result.stdout) == (1, b"")
    assert re.fullmatch(rb"kestro: " + re.escape(ids.encode()) + rb":2: invalid regular expression '\[x': .+\n",
                        result.stderr)
    missing = str(tmp_path / "none.txt")
    fails(run(["grep", "-f", missing, path]), 1, f"kestro: cannot open {missing}: No such file or directory\n")


# '^(a|b)*$' takes a frame per name byte: names of thousands of bytes and more
# outgrow the JIT's default stack. Every name is matched, with -v too.
@pytest.mark.parametrize("invert", [False, True])
def test_grep_regex_on_long_names(tmp_path, invert):
    names = [b"ab", b"ab" * 1000, b"a" * 2001 + b"c", b"ba" * 50000, b"b" * 99999 + b"x", b"short"]
    records = [(name, b"", b"ACGT", b"IIII") for name in names]
    path = write(tmp_path / "in.fq", fastq_text(records))
    options = ["-r", "-p", "^(a|b)*$"] + (["-v"] if invert else [])
    wanted = [r for r in records if (set(r[0]) <= set(b"ab")) != invert]
    assert len(wanted) == 3
    assert parse(ok(run(["grep", *options, path]))) == wanted


# A match that fails, rather than finds nothing (here a match limit set in
# the pattern), ends the command naming the record and the reason; the
# records before it are written.
@pytest.mark.parametrize("invert", [False, True])
def test_grep_regex_match_failure(tmp_path, invert):
    records = [(b"ab", b"", b"A", b"I"), (b"xy", b"", b"A", b"I"), (b"ab" * 5000, b"", b"A", b"I"),
               (b"ab", b"", b"C", b"I")]
    path = write(tmp_path / "in.fq", fastq_text(records))
    pattern = "(*NO_JIT)(*LIMIT_MATCH=50)^(a|b)*$"
    result = run(["grep", "-r", "-p", pattern, path] + (["-v"] if invert else []))
    assert result.returncode == 1
    assert result.stderr.decode() == (f"kestro: cannot match regular expression '{pattern}' against record "
                                      f"'{'ab' * 50}...': match limit exceeded\n")
    assert parse(result.stdout) == [records[1] if invert else records[0]]
