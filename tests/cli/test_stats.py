"""kestro stats: rows checked against statistics computed here from the
records by their definitions, or counted by hand for inputs small enough."""
import gzip

import pytest

from clitools import SAMPLES, SOURCES, fastq_text, many_reads, ok, parse, read, run, sample, source, write

HEADER = ["file", "format", "records", "bases", "min_len", "avg_len", "max_len", "N50", "GC%", "mean_qual"]
ALL_HEADER = HEADER + ["Q1", "Q2", "Q3", "L50", "N_bases", "Q20%", "Q30%"]


def median(values):
    return (values[(len(values) - 1) // 2] + values[len(values) // 2]) / 2


def expected_row(name, records, none="NA", all_columns=False):
    """The row `kestro stats --tsv [-a]` must print for these records."""
    if not records:
        row = [name, none, "0", "0"] + [none] * 6
        return row + [none] * 4 + ["0", none, none] if all_columns else row
    is_fastq = records[0][3] is not None
    lengths = sorted(len(r[2]) for r in records)
    total = sum(lengths)
    # N50: the largest L such that records of length >= L hold half the bases;
    # L50: how many records, longest first, it takes to hold half the bases.
    n50 = max(L for L in lengths if 2 * sum(x for x in lengths if x >= L) >= total)
    held = l50 = 0
    for length in reversed(lengths):
        held += length
        l50 += 1
        if 2 * held >= total:
            break
    seq = b"".join(r[2] for r in records).upper()
    gc = seq.count(b"G") + seq.count(b"C")
    acgt = gc + seq.count(b"A") + seq.count(b"T")
    phred = [q - 33 for q in b"".join(r[3] for r in records)] if is_fastq else []
    row = [
        name,
        "FASTQ" if is_fastq else "FASTA",
        str(len(records)),
        str(total),
        str(lengths[0]),
        f"{total / len(records):.1f}",
        str(lengths[-1]),
        str(n50),
        f"{100.0 * gc / acgt:.2f}" if acgt else none,
        f"{sum(phred) / len(phred):.2f}" if phred else none,
    ]
    if not all_columns:
        return row
    # Quartiles: the median, and the medians of the lower and upper halves,
    # each holding the middle length when the count is odd.
    half = (len(lengths) + 1) // 2
    quartiles = [median(lengths[:half]), median(lengths), median(lengths[len(lengths) - half:])]
    share = lambda floor: f"{100.0 * sum(p >= floor for p in phred) / len(phred):.2f}" if phred else none
    return row + [f"{q:.1f}" for q in quartiles] + [str(l50), str(seq.count(b"N")), share(20), share(30)]


def tsv_rows(result, header=HEADER):
    lines = ok(result).decode().split("\n")
    assert lines[-1] == ""
    rows = [line.split("\t") for line in lines[:-1]]
    assert rows[0] == header
    return rows[1:]


@pytest.mark.parametrize("all_columns", [False, True])
def test_stats_of_the_samples(all_columns):
    paths = [sample(n) for n in SAMPLES]
    options = ["--tsv", "-a"] if all_columns else ["-T"]
    rows = tsv_rows(run(["stats", *options, *paths]), ALL_HEADER if all_columns else HEADER)
    assert rows == [expected_row(p, parse(read(p)), all_columns=all_columns) for p in paths]
    # The samples are what they claim: gzip copies agree, FASTQ has quality.
    assert rows[0][1:] == rows[1][1:] and rows[2][1:] == rows[3][1:]
    assert rows[0][1] == "FASTQ" and rows[0][2] == "200" and rows[2][2] == "5"


@pytest.mark.parametrize("name", SOURCES)
def test_stats_of_every_form(tmp_path, name):
    path, records = source(tmp_path, name)
    assert tsv_rows(run(["stats", "-a", "-T", path]), ALL_HEADER) == [expected_row(path, records, all_columns=True)]


def test_stats_table_layout(tmp_path):
    write(tmp_path / "a.fa", b">x\nACGT\n>y\nNNGG\nCC\n")
    write(tmp_path / "b.fq", b"@r\nAC\n+\nI5\n")
    assert ok(run(["stats", "a.fa", "b.fq"], cwd=tmp_path)).decode() == (
        "file  format  records  bases  min_len  avg_len  max_len  N50    GC%  mean_qual\n"
        "a.fa  FASTA         2     10        4      5.0        6    6  75.00          -\n"
        "b.fq  FASTQ         1      2        2      2.0        2    2  50.00      30.00\n"
    )
    assert ok(run(["stats", "-a", "b.fq"], cwd=tmp_path)).decode() == (
        "file  format  records  bases  min_len  avg_len  max_len  N50    GC%  mean_qual   Q1   Q2   Q3  L50"
        "  N_bases    Q20%   Q30%\n"
        "b.fq  FASTQ         1      2        2      2.0        2    2  50.00      30.00  2.0  2.0  2.0    1"
        "        0  100.00  50.00\n"
    )


def test_stats_table_pads_by_characters(tmp_path):
    # Two-byte and three-byte UTF-8 characters take one column each.
    names = ["é.fa", "日本.fa", "abcdef.fa"]
    for name in names:
        write(tmp_path / name, b">x\nACGT\n")
    lines = ok(run(["stats", *names], cwd=tmp_path)).decode().split("\n")[1:-1]
    assert [line.split()[0] for line in lines] == names
    assert len({line.index("FASTA") for line in lines}) == 1
    assert len({len(line) for line in lines}) == 1


def test_stats_escapes_names(tmp_path):
    name = "a\tb\\c\nd.fa"
    write(tmp_path / name, b">x\nACGT\n")
    rows = tsv_rows(run(["stats", "--tsv", name], cwd=tmp_path))
    assert rows == [expected_row("a\\tb\\\\c\\nd.fa", [(b"x", b"", b"ACGT", None)])]
    table = ok(run(["stats", name], cwd=tmp_path)).decode().split("\n")
    assert table[1].startswith("a\\tb\\\\c\\nd.fa  FASTA") and len(table) == 3


# Inputs counted by hand: (bytes, the row's values after the file name, with
# the -a columns last).
HAND_COUNTED = {
    "empty": (b"", ["NA", "0", "0", "NA", "NA", "NA", "NA", "NA", "NA"], ["NA"] * 4 + ["0", "NA", "NA"]),
    "empty sequences": (b"@a\n\n+\n\n@b\n\n+\n\n", ["FASTQ", "2", "0", "0", "0.0", "0", "0", "NA", "NA"],
                        ["0.0", "0.0", "0.0", "1", "0", "NA", "NA"]),
    "only N": (b">n\nNNNN\n", ["FASTA", "1", "4", "4", "4.0", "4", "4", "NA", "NA"],
               ["4.0", "4.0", "4.0", "1", "4", "NA", "NA"]),
    # C, G, c, g of the eight ACGT letters; N, n and IUPAC codes left out.
    "both cases": (b">m\nACGTNacgtnRYSW\n", ["FASTA", "1", "14", "14", "14.0", "14", "14", "50.00", "NA"],
                   ["14.0", "14.0", "14.0", "1", "2", "NA", "NA"]),
    # Phred+33: '!' is 0, '+' is 10, 'I' is 40: mean 50 / 3.
    "quality": (b"@q\nACG\n+\n!+I\n", ["FASTQ", "1", "3", "3", "3.0", "3", "3", "66.67", "16.67"],
                ["3.0", "3.0", "3.0", "1", "0", "33.33", "33.33"]),
    # Either side of 20 and 30: '4' 19, '5' 20, '>' 29, '?' 30.
    "Q20 and Q30 edges": (b"@q\nACGT\n+\n45>?\n", ["FASTQ", "1", "4", "4", "4.0", "4", "4", "50.00", "24.50"],
                          ["4.0", "4.0", "4.0", "1", "0", "75.00", "25.00"]),
    "CR LF": (b"@q\r\nAC\r\n+\r\nII\r\n", ["FASTQ", "1", "2", "2", "2.0", "2", "2", "50.00", "40.00"],
              ["2.0", "2.0", "2.0", "1", "0", "100.00", "100.00"]),
    # Quartiles of 1 2 3 4 5: halves 1 2 3 and 3 4 5; L50 of 15 bases: 5 + 4.
    "five lengths": (b">a\nA\n>b\nAA\n>c\nAAA\n>d\nAAAA\n>e\nAAAAA\n",
                     ["FASTA", "5", "15", "1", "3.0", "5", "4", "0.00", "NA"],
                     ["2.0", "3.0", "4.0", "2", "0", "NA", "NA"]),
}


@pytest.mark.parametrize("case", HAND_COUNTED, ids=list(HAND_COUNTED))
def test_stats_counted_by_hand(tmp_path, case):
    data, values, extra = HAND_COUNTED[case]
    path = write(tmp_path / "in.txt", data)
    assert tsv_rows(run(["stats", "--tsv", path])) == [[path, *values]]
    assert tsv_rows(run(["stats", "--tsv", "--all", path]), ALL_HEADER) == [[path, *values, *extra]]


def test_stats_without_values_prints_dashes_in_the_table(tmp_path):
    write(tmp_path / "e.fa", b"")
    result = run(["stats", "-a", "e.fa"], cwd=tmp_path)
    assert result.stdout.decode().split("\n")[1].split() == ["e.fa", "-", "0", "0"] + ["-"] * 10 + ["0", "-", "-"]


# Length sets for N50, L50 and the quartiles, around the boundary of 65536
# where counting changes, with ties and even and odd counts.
LENGTH_CASES = {
    "one": [10],
    "two": [2, 9],
    "equal": [5, 5, 5, 5],
    "one long": [2, 3, 4, 10],
    "exactly half": [1, 1, 1, 1, 4],
    "second": [3, 3, 2],
    "ties at N50": [1, 6, 6, 6, 6, 2],
    "eleven": [4, 1, 3, 2, 9, 7, 5, 6, 8, 10, 11],
    "long only": [70000, 65536, 10],
    "long then short": [100000, 1, 65536, 65535],
    "short after long": [70000, 65535, 65535, 65535],
    "quartiles across the boundary": [65535, 65536, 65537, 1, 2],
}


@pytest.mark.parametrize("case", LENGTH_CASES, ids=list(LENGTH_CASES))
def test_stats_lengths(tmp_path, case):
    lengths = LENGTH_CASES[case]
    records = [(b"r%d" % i, b"", b"ACGT" * (n // 4) + b"GCA"[: n % 4], b"I5?#"[i % 4:i % 4 + 1] * n)
               for i, n in enumerate(lengths)]
    for suffix in (".fq", ".fq.gz"):
        path = write(tmp_path / ("in" + suffix), fastq_text(records))
        expected = expected_row(path, records, all_columns=True)
        assert tsv_rows(run(["stats", "-aT", path]), ALL_HEADER) == [expected]


def test_stats_reads_standard_input():
    data = read(sample("sample.fq"))
    rows = tsv_rows(run(["stats", "--tsv", "-", sample("sample.fa")], stdin=data))
    assert rows[0] == expected_row("-", parse(data))
    assert rows[1][0] == sample("sample.fa")


@pytest.mark.parametrize("threads", ["1", "2", "3", "8"])
def test_stats_threads_keep_the_order(tmp_path, threads):
    # Files of very different sizes, so that later ones finish first.
    paths, expected = [], []
    for i, count in enumerate([3000, 1, 0, 500, 7, 2000]):
        records = many_reads(count, 30 + i)
        paths.append(write(tmp_path / f"f{i}.fq{'.gz' if i % 2 else ''}", fastq_text(records)))
        expected.append(expected_row(paths[-1], records, all_columns=True))
    assert tsv_rows(run(["stats", "-a", "-T", "-j", threads, *paths]), ALL_HEADER) == expected
    table = ok(run(["stats", "-j", threads, *paths])).decode().split("\n")
    assert [line.split()[0] for line in table[1:-1]] == paths


@pytest.mark.parametrize("threads", ["1", "2"])
def test_stats_failure_comes_after_the_rows_before_it(tmp_path, threads):
    good = [write(tmp_path / f"g{i}.fq", fastq_text(many_reads(n))) for i, n in enumerate([2000, 10])]
    damaged = str(tmp_path / "cut.fq.gz")
    whole = gzip.compress(fastq_text(many_reads(3000)))
    with open(damaged, "wb") as f:
        f.write(whole[: len(whole) // 2])
    result = run(["stats", "-T", "-j", threads, good[0], damaged, good[1]])
    assert result.returncode == 1
    lines = result.stdout.decode().split("\n")
    assert lines[0].split("\t") == HEADER and lines[1].startswith(good[0] + "\t") and lines[2:] == [""]
    message = result.stderr.decode()
    assert message.startswith(f"Failed to read {damaged}: ") and message.count("\n") == 1 and message.endswith("\n")
