"""kestro demux: each sample's file read back (and checked to be BGZF)
against a model of which record goes where; pairs kept together; hostile
barcodes, existing files, too many samples and bad tables refused."""
import gzip
import os
import resource
import subprocess

import pytest

from clitools import KESTRO, fails, fasta_text, fastq_text, ok, parse, read, run, write

# The 28 bytes of BGZF's end-of-file block.
BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def bgzf_blocks(data):
    """The members of a BGZF file, checked: each a gzip member with the BC
    extra field giving its size, the last one the end-of-file block."""
    blocks, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"\x1f\x8b\x08\x04", f"no gzip member with extra fields at {at}"
        xlen = int.from_bytes(data[at + 10:at + 12], "little")
        extra, size, i = data[at + 12:at + 12 + xlen], None, 0
        while i + 4 <= xlen:
            length = int.from_bytes(extra[i + 2:i + 4], "little")
            if extra[i:i + 2] == b"BC" and length == 2:
                size = int.from_bytes(extra[i + 4:i + 6], "little") + 1
            i += 4 + length
        assert size, f"member at {at} has no BC field"
        blocks.append(data[at:at + size])
        at += size
    assert at == len(data) and blocks and blocks[-1] == BGZF_EOF
    return blocks


def outputs(directory):
    """{file name: records} of every file in the directory, each gzip one
    checked to be BGZF."""
    found = {}
    for name in sorted(os.listdir(directory)):
        data = read(os.path.join(directory, name))
        if name.endswith(".gz"):
            bgzf_blocks(data)
            data = gzip.decompress(data)
        found[name] = parse(data)
    return found


def comment_barcode(record):
    """The barcode of a header's comment: the last ':' field of its first word."""
    word = record[1].split(b" ")[0]
    return word.rpartition(b":")[2] if b":" in word else None


def usable(barcode):
    return (barcode and len(barcode) <= 200 and not barcode.startswith(b".") and
            all(chr(c).isascii() and (chr(c).isalnum() or chr(c) in "._+-") for c in barcode))


def model(records, barcode_of, table=None, mismatches=0, unmatched="unmatched", ending=".fq.gz"):
    """{file name: records} that demux should write: without a table, each
    usable barcode its own sample; with one, exact or near barcodes."""
    files = {unmatched + ending: []}
    if table:
        for sample in table.values():
            files.setdefault(sample + ending, [])
    for record in records:
        barcode = barcode_of(record)
        sample = None
        if table is not None and barcode is not None:
            near = [s for b, s in table.items()
                    if len(b) == len(barcode) and sum(x != y for x, y in zip(b, barcode.decode())) <= mismatches]
            sample = near[0] if near else None
        elif table is None and usable(barcode) and barcode.decode() != unmatched:
            sample = barcode.decode()
        files.setdefault((sample or unmatched) + ending, []).append(record)
    return files


def reads(barcodes, comment="1:N:0:%s", length=20):
    """FASTQ records r0, r1, ... with the barcodes given, in order."""
    return [(b"r%d" % i, (comment % b.decode()).encode() if b is not None else b"", b"ACGT" * (length // 4),
             b"I" * (length // 4 * 4)) for i, b in enumerate(barcodes)]


BARCODES = [b"ACGT", b"TTGG", b"ACGT", b"ACGA", b"ACGT+TTGG", b"TTGG", b"GGGG", b"ACGT+TTGG", b"CCGT"]

# (options, records, how the model finds barcodes, table or None, mismatches)
CASES = {
    "comment field": ([], reads(BARCODES), comment_barcode, None, 0),
    "comment with more words and no barcode": (
        [], reads(BARCODES, "2:N:0:%s extra:words") + [(b"x", b"", b"A", b"I"), (b"y", b"1:N:0:", b"A", b"I"),
                                                       (b"z", b"nocolon", b"A", b"I")],
        comment_barcode, None, 0),
    "regex group in the name": (
        ["-r", r"^\S+_([ACGT+]+)"], [(b"q%d_%s" % (i, b), b"c", b"AC", b"II") for i, b in enumerate(BARCODES)],
        lambda r: r[0].rpartition(b"_")[2], None, 0),
    "regex whole match in the comment": (
        ["--regex", "BC[0-9]+"], [(b"q%d" % i, b"x BC%d y" % (i % 3), b"AC", b"II") for i in range(7)] +
        [(b"none", b"x y", b"A", b"I")],
        lambda r: (b"BC" + r[1].split(b"BC")[1].split(b" ")[0]) if b"BC" in r[1] else None, None, 0),
    "table": ([], reads(BARCODES), comment_barcode,
              {"ACGT": "alpha", "TTGG": "beta", "GGGG": "beta", "AAAA": "empty"}, 0),
    "table, one mismatch": ([], reads(BARCODES + [b"TTGGA", b"ACCA"]), comment_barcode,
                            {"ACGT": "alpha", "TTAA": "beta", "CCCCC": "gamma", "ACGT+TTGG": "dual"}, 1),
    "table, two mismatches": ([], reads(BARCODES + [b"AAAAAA", b"AAAATT", b"ATATTT"]), comment_barcode,
                              {"AAAAAA": "a", "TTTTTT": "t"}, 2),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("form", ["FASTQ", "FASTQ gzip", "FASTA", "standard input"])
def test_demux(tmp_path, case, form):
    options, records, barcode_of, table, mismatches = CASES[case]
    if form == "FASTA":
        records = [(n, c, s, None) for n, c, s, _ in records]
    text = fasta_text(records) if form == "FASTA" else fastq_text(records)
    path = write(tmp_path / ("in.fa" if form == "FASTA" else "in.fq.gz" if form == "FASTQ gzip" else "in.fq"), text)
    if table:
        (tmp_path / "table.tsv").write_text("# barcode\tsample\n\n" +
                                            "".join(f"{b}\t{s}\n" for b, s in table.items()))
        options = options + ["-b", "table.tsv", "-m", str(mismatches)]
    source = "-" if form == "standard input" else path
    ok(run(["demux", "-q", *options, source, "-O", "out"], stdin=text if source == "-" else b"", cwd=tmp_path))
    ending = ".fa.gz" if form == "FASTA" else ".fq.gz"
    assert outputs(tmp_path / "out") == model(records, barcode_of, table, mismatches, ending=ending)


def mates(records):
    """R1 and R2 of the records: names /1 and /2, R2 with other comments."""
    return ([(n + b"/1", c, s, q) for n, c, s, q in records],
            [(n + b"/2", b"2:N:0:OTHER", s[::-1], q) for n, c, s, q in records])


@pytest.mark.parametrize("table", [None, {"ACGT": "alpha", "TTGG": "beta"}])
def test_demux_pairs_go_together(tmp_path, table):
    first, second = mates(reads(BARCODES))
    r1 = write(tmp_path / "r1.fq.gz", fastq_text(first))
    r2 = write(tmp_path / "r2.fq", fastq_text(second))
    options = []
    if table:
        (tmp_path / "t.tsv").write_text("".join(f"{b} {s}\n" for b, s in table.items()))
        options = ["-b", "t.tsv"]
    summary = ok(run(["demux", "-q", *options, r1, r2, "-O", "out", "--summary", "-"], cwd=tmp_path))
    one = model(first, comment_barcode, table, ending="_1.fq.gz")
    # R2's records follow R1's: a pair's mates go where R1's barcode says.
    where = {r[0][:-2]: name[:-len("_1.fq.gz")] for name, recs in one.items() for r in recs}
    two = {name[:-len("_1.fq.gz")] + "_2.fq.gz": [] for name in one}
    for record in second:
        two[where[record[0][:-2]] + "_2.fq.gz"].append(record)
    assert outputs(tmp_path / "out") == {**one, **two}
    # The summary counts pairs, and the bases of both mates.
    rows = sorted((name[:-len("_1.fq.gz")], len(recs), 2 * sum(len(r[2]) for r in recs))
                  for name, recs in one.items() if name != "unmatched_1.fq.gz")
    rows.append(("unmatched", len(one["unmatched_1.fq.gz"]), 2 * sum(len(r[2]) for r in one["unmatched_1.fq.gz"])))
    assert summary.decode() == "sample\trecords\tbases\n" + "".join("%s\t%d\t%d\n" % row for row in rows)


def test_demux_pairs_that_do_not_match(tmp_path):
    first, second = mates(reads(BARCODES))
    second[5] = (b"other/2",) + second[5][1:]
    r1 = write(tmp_path / "a.fq", fastq_text(first))
    r2 = write(tmp_path / "b.fq", fastq_text(second))
    fails(run(["demux", "-q", r1, r2, "-O", "out"], cwd=tmp_path), 1,
          f"record 6 of {r1} (r5/1) and of {r2} (other/2) are not mates\n")
    # The pairs before the mismatch are in their files, whole.
    written = outputs(tmp_path / "out")
    assert written == {**model(first[:5], comment_barcode, ending="_1.fq.gz"),
                       **model(second[:5], lambda r: comment_barcode(first[int(r[0][1:-2])]), ending="_2.fq.gz")}


HOSTILE = [b"../x", b".hidden", b"a/b", b"..", b"/etc/passwd", b"x" * 201, b"a*b", b"caf\xc3\xa9", b"unmatched"]
USABLE = [b"x" * 200, b"A.b_c+d-e", b"0", b"-"]


def test_demux_hostile_barcodes_go_to_unmatched(tmp_path):
    records = [(b"r%d" % i, b"1:N:0:" + b, b"AC", b"II") for i, b in enumerate(HOSTILE + USABLE)]
    path = write(tmp_path / "in.fq", fastq_text(records))
    ok(run(["demux", "-q", path, "-O", "out"], cwd=tmp_path))
    expected = {"unmatched.fq.gz": records[:len(HOSTILE)]}
    expected.update({b.decode() + ".fq.gz": [r] for b, r in zip(USABLE, records[len(HOSTILE):])})
    assert outputs(tmp_path / "out") == expected
    assert sorted(os.listdir(tmp_path)) == ["in.fq", "out"]


@pytest.mark.parametrize("options, unmatched_file", [(["--unmatched", "nobody"], "nobody.fq.gz"),
                                                    (["--discard-unmatched"], None),
                                                    (["--plain"], "unmatched.fq")])
def test_demux_unmatched_and_summary(tmp_path, options, unmatched_file):
    records = reads([b"ACGT", None, b"TTGG", b"NNNN", b"ACGT", None], length=8)
    path = write(tmp_path / "in.fq", fastq_text(records))
    (tmp_path / "t.tsv").write_text("ACGT\tA\nTTGG\tB\nGGGG\tC\n")
    result = run(["demux", *options, path, "-b", "t.tsv", "-O", "out", "--summary", "s.tsv"], cwd=tmp_path)
    ending = ".fq" if "--plain" in options else ".fq.gz"
    unmatched_name = unmatched_file[:-len(ending)] if unmatched_file else "unmatched"
    summary = (f"sample\trecords\tbases\nA\t2\t16\nB\t1\t8\nC\t0\t0\n{unmatched_name}\t3\t24\n")
    assert (result.returncode, result.stdout, result.stderr.decode()) == (0, b"", summary)
    assert read(tmp_path / "s.tsv").decode() == summary
    expected = {"A" + ending: [records[0], records[4]], "B" + ending: [records[2]], "C" + ending: []}
    if unmatched_file:
        expected[unmatched_file] = [records[1], records[3], records[5]]
    assert outputs(tmp_path / "out") == expected
    # --summary - writes the table to standard output.
    assert ok(run(["demux", "-q", "-f", *options, path, "-b", "t.tsv", "-O", "out", "--summary", "-"],
                  cwd=tmp_path)).decode() == summary


@pytest.mark.parametrize("table", [False, True])
def test_demux_refuses_existing_outputs_unless_forced(tmp_path, table):
    records = reads([b"ACGT", b"TTGG", b"ACGT"])
    path = write(tmp_path / "in.fq", fastq_text(records))
    (tmp_path / "t.tsv").write_text("ACGT A\nTTGG B\n")
    options = ["-b", "t.tsv"] if table else []
    existing = "B.fq.gz" if table else "TTGG.fq.gz"
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / existing).write_bytes(b"another run's file\n")
    fails(run(["demux", "-q", *options, path, "-O", "out"], cwd=tmp_path), 1,
          f"kestro: output out/{existing} exists; give --force to overwrite it\n")
    assert read(tmp_path / "out" / existing) == b"another run's file\n"
    if table:  # every output is checked before any is made
        assert os.listdir(tmp_path / "out") == [existing]
    else:  # the records before the sample's first are in their files
        data = read(tmp_path / "out" / "ACGT.fq.gz")
        bgzf_blocks(data)
        assert parse(data) == [records[0]]
    ok(run(["demux", "-q", "--force", *options, path, "-O", "out"], cwd=tmp_path))
    assert outputs(tmp_path / "out")[existing] == [records[1]]


def test_demux_refuses_to_write_its_input(tmp_path):
    records = reads([b"ACGT", None])
    (tmp_path / "out").mkdir()
    path = write(tmp_path / "out" / "unmatched.fq.gz", fastq_text(records))
    before = read(path)
    fails(run(["demux", "-q", "-f", "out/unmatched.fq.gz", "-O", "out"], cwd=tmp_path), 1,
          "kestro: output file out/unmatched.fq.gz is the input file\n")
    assert read(path) == before
    # A sample's file met later, by a link to the input.
    os.symlink("unmatched.fq.gz", tmp_path / "out" / "ACGT.fq.gz")
    fails(run(["demux", "-q", "-f", "--unmatched", "none", "out/unmatched.fq.gz", "-O", "out"], cwd=tmp_path), 1,
          "kestro: output file out/ACGT.fq.gz is the input file\n")
    assert read(path) == before


@pytest.mark.parametrize("table", [False, True])
def test_demux_refuses_two_names_of_one_file(tmp_path, table):
    records = reads([b"AAAA", b"CCCC", b"AAAA"])
    path = write(tmp_path / "in.fq", fastq_text(records))
    (tmp_path / "t.tsv").write_text("AAAA a\nCCCC c\n")
    options, first, second = (["-b", "t.tsv"], "a", "c") if table else ([], "AAAA", "CCCC")
    (tmp_path / "out").mkdir()
    os.symlink(f"{first}.fq.gz", tmp_path / "out" / f"{second}.fq.gz")
    fails(run(["demux", "-q", "-f", *options, path, "-O", "out"], cwd=tmp_path), 1,
          f"kestro: outputs out/{first}.fq.gz and out/{second}.fq.gz are one file\n")
    # Nothing of the second sample went into the first's file.
    data = read(tmp_path / "out" / f"{first}.fq.gz")
    bgzf_blocks(data)
    assert parse(data) == ([] if table else [records[0]])


def test_demux_max_outputs(tmp_path):
    records = reads([b"AAAA", b"CCCC", b"AAAA", None, b"GGGG", b"AAAA"])
    path = write(tmp_path / "in.fq", fastq_text(records))
    fails(run(["demux", "-q", "--max-outputs", "2", path, "-O", "out"], cwd=tmp_path), 1,
          f"kestro: record 5 of {path} (r4) has barcode GGGG, of a sample beyond the 2 of --max-outputs\n")
    # What was written before is flushed and closed: whole BGZF files.
    assert outputs(tmp_path / "out") == {"AAAA.fq.gz": [records[0], records[2]], "CCCC.fq.gz": [records[1]],
                                         "unmatched.fq.gz": [records[3]]}
    (tmp_path / "t.tsv").write_text("AAAA a\nCCCC c\nGGGG g\n")
    fails(run(["demux", "-q", "-f", "--max-outputs", "2", "-b", "t.tsv", path, "-O", "out"], cwd=tmp_path), 1,
          "kestro: t.tsv names 3 samples, more than --max-outputs 2\n")


def limit_open_files(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("hard", [40, 4096])
def test_demux_open_file_limit(tmp_path, hard):
    # 60 samples: beyond a soft limit of 40, which is raised to the hard one.
    records = reads([b"A%02d" % i for i in range(60)])
    path = write(tmp_path / "in.fq", fastq_text(records))
    result = subprocess.run([KESTRO, "demux", "-q", "-@", "0", path, "-O", "out"], cwd=tmp_path,
                            capture_output=True, preexec_fn=limit_open_files(40, hard))
    if hard > 100:
        assert (result.returncode, result.stderr) == (0, b"")
        assert len(outputs(tmp_path / "out")) == 61
        return
    message = result.stderr.decode()
    assert result.returncode == 1 and message.startswith("kestro: cannot open out/A") and \
        "too many open files" in message and message.count("\n") == 1, message
    written = outputs(tmp_path / "out")
    assert 20 < len(written) < 40
    for name, recs in written.items():
        assert recs == [r for r in records if name == comment_barcode(r).decode() + ".fq.gz"]


def test_demux_same_bytes_with_and_without_threads(tmp_path):
    # Some BGZF blocks per sample.
    records = [(b"r%d" % i, b"1:N:0:" + b"ACGT"[i % 3:i % 3 + 2], b"ACGGT" * 30, b"I?5#@" * 30)
               for i in range(6000)]
    path = write(tmp_path / "in.fq", fastq_text(records))
    ok(run(["demux", "-q", "-@", "0", path, "-O", "zero"], cwd=tmp_path))
    ok(run(["demux", "-q", "-@", "2", path, "-O", "two"], cwd=tmp_path))
    names = sorted(os.listdir(tmp_path / "zero"))
    assert names == sorted(os.listdir(tmp_path / "two")) == ["AC.fq.gz", "CG.fq.gz", "GT.fq.gz", "unmatched.fq.gz"]
    for name in names:
        data = read(tmp_path / "zero" / name)
        assert data == read(tmp_path / "two" / name)
        if name != "unmatched.fq.gz":
            assert len(bgzf_blocks(data)) > 2
    assert outputs(tmp_path / "zero") == model(records, comment_barcode)


# (table text, options, message after "kestro: ")
BAD_TABLES = {
    "a sample name that leaves the directory": ("ACGT ../evil\n", [],
                                                "t.tsv:1: sample name '../evil' cannot name a file (letters, digits "
                                                "and . _ + -, not beginning with '.', at most 200 bytes)"),
    "a hidden sample name": ("# x\nACGT .x\n", [], "t.tsv:2: sample name '.x' cannot name a file (letters, digits "
                             "and . _ + -, not beginning with '.', at most 200 bytes)"),
    "the unmatched name": ("ACGT unmatched\n", [], "t.tsv:1: sample 'unmatched' has the name of the unmatched "
                           "records' file; give another with --unmatched"),
    "a barcode of two samples": ("ACGT a\nTTTT b\nACGT c\n", [], "t.tsv:3: barcode ACGT of sample c is sample a's "
                                 "at line 1"),
    "three fields": ("ACGT a extra\n", [], "t.tsv:1: expected a barcode and a sample name, found 3 fields"),
    "no barcode": ("# only a comment\n\n", [], "t.tsv holds no barcode"),
    "barcodes too near for -m 1": ("AAAA a\nCCCC b\nAATT c\n", ["-m", "1"],
                                   "t.tsv: barcodes AAAA (line 1, sample a) and AATT (line 3, sample c) differ at 2 "
                                   "places: with -m 1, a barcode could be near both"),
}


@pytest.mark.parametrize("case", BAD_TABLES)
def test_demux_refuses_bad_tables(tmp_path, case):
    table, options, message = BAD_TABLES[case]
    path = write(tmp_path / "in.fq", fastq_text(reads([b"ACGT"])))
    (tmp_path / "t.tsv").write_text(table)
    fails(run(["demux", "-q", "-b", "t.tsv", *options, path, "-O", "out"], cwd=tmp_path), 1,
          f"kestro: {message}\n")
    assert sorted(os.listdir(tmp_path)) == ["in.fq", "t.tsv"]


def test_demux_near_barcodes_of_one_sample_are_accepted(tmp_path):
    records = reads([b"AAAA", b"AAAT", b"AATT", b"CCCC", b"CCCA"])
    path = write(tmp_path / "in.fq", fastq_text(records))
    (tmp_path / "t.tsv").write_text("AAAA a\nAATT a\nCCCC t\n")
    ok(run(["demux", "-q", "-b", "t.tsv", "-m", "1", path, "-O", "out"], cwd=tmp_path))
    assert outputs(tmp_path / "out") == {"a.fq.gz": records[:3], "t.fq.gz": records[3:], "unmatched.fq.gz": []}


@pytest.mark.parametrize("args, message", [
    (["-m", "1", "in.fq"], "option '-m' needs a table of barcodes (-b)"),
    (["-b", "t.tsv", "-m", "3", "in.fq"], "invalid number of mismatches '3': must be 0 to 2"),
    (["--plain", "-l", "3", "in.fq"], "options '-l' and '-@' apply to compressed output"),
    (["--plain", "--zstd", "in.fq"], "options '--plain' and '--zstd' exclude each other"),
    (["-r", "(", "in.fq"], "invalid regular expression '(': missing closing parenthesis at offset 1"),
    (["--unmatched", "../u", "in.fq"], "invalid name '../u' for the unmatched file: letters, digits and . _ + -, "
                                       "not beginning with '.', at most 200 bytes"),
    (["--max-outputs", "0", "in.fq"], "invalid number of outputs '0': must be at least 1"),
    ([], "missing FILE argument"),
    (["in.fq", "in.fq", "in.fq"], "unexpected argument 'in.fq'"),
])
def test_demux_misuse(tmp_path, args, message):
    write(tmp_path / "in.fq", fastq_text(reads([b"ACGT"])))
    fails(run(["demux", *args], cwd=tmp_path), 2, f"kestro demux: {message}\nTry 'kestro demux --help'.\n")
    assert sorted(os.listdir(tmp_path)) == ["in.fq"]
