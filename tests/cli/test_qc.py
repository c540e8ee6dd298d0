"""kestro qc: the files it writes, their figures against the model
(tests/model/qc_model.py), pairs and threads, MultiQC reading the output, and
the page in a real browser (headless Chromium, offline)."""
import html.parser
import json
import os
import random
import shutil
import subprocess
import sys

import pytest

from clitools import fails, ok, run, write

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "model"))
import qc_model  # noqa: E402

SECTIONS = ["per-base-quality", "per-sequence-quality", "per-base-content", "per-sequence-gc", "per-base-n",
            "length-distribution", "duplication", "overrepresented", "adapter-content"]
FASTQC_MODULES = ["Basic Statistics", "Per base sequence quality", "Per sequence quality scores",
                  "Per base sequence content", "Per sequence GC content", "Per base N content",
                  "Sequence Length Distribution", "Sequence Duplication Levels", "Overrepresented sequences",
                  "Adapter Content"]


@pytest.fixture(scope="module")
def reads():
    return qc_model.generated_reads(random.Random(11), count=400)


def report(directory, name):
    with open(os.path.join(directory, name + "_qc.json")) as f:
        figures = json.load(f)
    with open(os.path.join(directory, name + "_qc.html"), encoding="utf-8") as f:
        page = f.read()
    with open(os.path.join(directory, name + "_qc", "fastqc_data.txt")) as f:
        fastqc = f.read()
    return figures, page, fastqc


def fastqc_modules(text):
    """{module: (mark, header line, rows)} of a fastqc_data.txt."""
    modules, current = {}, None
    lines = text.splitlines()
    assert lines[0].startswith("##FastQC\t")
    for line in lines[1:]:
        if line == ">>END_MODULE":
            current = None
        elif line.startswith(">>"):
            title, mark = line[2:].split("\t")
            current = modules[title] = (mark, [], [])
        elif line.startswith("#"):
            current[1].append(line[1:].split("\t"))
        else:
            current[2].append(line.split("\t"))
    return modules


@pytest.mark.parametrize("layout", ["fq", "fq.gz", "fa"])
def test_outputs_match_the_model(tmp_path, reads, layout):
    records = reads if layout.startswith("fq") else [(s, None) for s, _ in reads]
    text = qc_model.fastq_text(records) if layout.startswith("fq") else qc_model.fasta_text(records)
    path = write(tmp_path / f"sample.{layout}", text)
    ok(run(["qc", "-o", str(tmp_path / "out"), path]))
    figures, page, fastqc = report(tmp_path / "out", "sample")
    expected = qc_model.figures(records)
    qc_model.assert_matches(figures, expected)

    modules = fastqc_modules(fastqc)
    wanted = FASTQC_MODULES if layout.startswith("fq") else [m for m in FASTQC_MODULES if "quality" not in m]
    assert list(modules) == wanted
    basic = dict(modules["Basic Statistics"][2])
    assert basic["Total Sequences"] == str(len(records)) and basic["Filename"] == "sample"
    content = modules["Per base sequence content"]
    assert content[1] == [["Base", "G", "A", "T", "C"]]
    assert [row[0] for row in content[2]][99:101] == ["100", "101-110"]
    assert [float(row[1]) for row in content[2]] == pytest.approx(expected["per_base_content"]["G"], abs=1e-4)
    assert [(int(a), int(b)) for a, b in modules["Sequence Length Distribution"][2]] == list(
        zip(expected["length_distribution"]["lengths"], expected["length_distribution"]["counts"]))
    assert modules["Sequence Duplication Levels"][1][0] == [
        "Total Deduplicated Percentage", "%.4f" % expected["duplication"]["deduplicated_percent"]]
    over = modules["Overrepresented sequences"][2]
    assert [(row[0], int(row[1])) for row in over] == [(o["sequence"], o["count"]) for o in expected["overrepresented"]]
    if layout.startswith("fq"):
        quality = modules["Per base sequence quality"][2]
        assert [int(row[2]) for row in quality] == expected["per_base_quality"]["median"]
    # Each section's mark is the JSON's.
    marks = {"Per base sequence content": "per_base_content", "Per base N content": "per_base_n",
             "Adapter Content": "adapter_content", "Sequence Duplication Levels": "duplication"}
    for module, key in marks.items():
        assert modules[module][0] == figures["status"][key]
    for section in SECTIONS[2:] if not layout.startswith("fq") else SECTIONS:
        assert f'<section id="{section}">' in page
    assert ("per-base-quality" in page) == layout.startswith("fq")


def test_the_python_report_is_the_same_page(tmp_path, reads):
    kestro = pytest.importorskip("kestro")
    path = write(tmp_path / "same.fq.gz", qc_model.fastq_text(reads))
    ok(run(["qc", "-q", "-o", str(tmp_path), path]))
    figures, page, _ = report(tmp_path, "same")
    assert kestro.qc(path, report=tmp_path / "python.html") == figures
    assert (tmp_path / "python.html").read_text(encoding="utf-8") == page


def test_threads_and_pairs(tmp_path, reads):
    names = []
    for i in range(3):
        records = reads[i * 100:(i + 1) * 100 + 50]
        names.append(write(tmp_path / f"part{i}.fq", qc_model.fastq_text(records)))
    ok(run(["qc", "-o", str(tmp_path / "one"), *names]))
    ok(run(["qc", "-t", "3", "-o", str(tmp_path / "three"), *names]))
    for i in range(3):
        assert report(tmp_path / "one", f"part{i}") == report(tmp_path / "three", f"part{i}")

    # Mates: one page with both, a JSON and a fastqc_data.txt each.
    mate1 = write(tmp_path / "pair_1.fq", qc_model.fastq_text(reads[:200]).replace(b" x\n", b"/1\n"))
    mate2 = write(tmp_path / "pair_2.fq", qc_model.fastq_text(reads[200:400]).replace(b" x\n", b"/2\n"))
    ok(run(["qc", "-o", str(tmp_path / "pair"), "-1", mate1, "-2", mate2]))
    first, page, _ = report(tmp_path / "pair", "pair_1")
    with open(tmp_path / "pair" / "pair_2_qc.json") as f:
        second = json.load(f)
    qc_model.assert_matches(first, qc_model.figures(reads[:200]))
    # --paired: the same files as a pair of operands give the same report.
    ok(run(["qc", "-o", str(tmp_path / "paired"), "--paired", mate1, mate2]))
    assert report(tmp_path / "paired", "pair_1") == (first, page, report(tmp_path / "pair", "pair_1")[2])
    qc_model.assert_matches(second, qc_model.figures(reads[200:400]))
    for mate in ("m1", "m2"):
        for section in SECTIONS:
            assert f'<section id="{mate}-{section}">' in page
    assert os.path.exists(tmp_path / "pair" / "pair_2_qc" / "fastqc_data.txt")
    assert not os.path.exists(tmp_path / "pair" / "pair_2_qc.html")


@pytest.mark.parametrize("compression", ["plain", "bgzf"])
def test_one_big_file_in_parts_on_threads(tmp_path, reads, compression):
    """-t on one plain or BGZF file reads it in parts: every figure is that
    of one thread but duplication's, whose tracked starts are each part's
    first (all of them here: fewer than the limit)."""
    text = qc_model.fastq_text(reads * 40)  # about 1 MB: parts of 128 KiB
    plain = write(tmp_path / "big.fq", text)
    path = plain
    if compression == "bgzf":
        path = str(tmp_path / "big.fq.gz")
        ok(run(["seq", "-q", plain, "-o", path]))
    ok(run(["qc", "-q", "-o", str(tmp_path / "one"), path]))
    ok(run(["qc", "-q", "-t", "2", "-o", str(tmp_path / "two"), path]))
    one, two = report(tmp_path / "one", "big"), report(tmp_path / "two", "big")
    assert one[0]["summary"]["records"] == len(reads) * 40
    assert one == two


def test_failures_and_misuse(tmp_path):
    good = write(tmp_path / "a.fq", b"@r\nACGT\n+\nIIII\n")
    other = write(tmp_path / "b.fq", b"@s\nACGT\n+\nIIII\n")
    missing = str(tmp_path / "missing.fq")
    fails(run(["qc", "-o", str(tmp_path), good, missing]), 1, f"File {missing} does not exist.\n")
    assert not os.path.exists(tmp_path / "a_qc.html")  # checked before anything is read
    misuse = [
        (["qc"], "missing FILE argument"),
        (["qc", good, str(tmp_path / "sub" / "a.fq.gz")], f"'{good}' and '{tmp_path}/sub/a.fq.gz' would write "
                                                            "reports of the same name"),
        (["qc", "-1", good], "-1 and -2 go together"),
        (["qc", "-1", good, "-2", other, good], "FILE arguments with -1 and -2"),
        (["qc", "-t", "0", good], "invalid number of threads '0': must be 1 to 256"),
        (["qc", "--paired", good, other, good], "--paired takes the files of mates two by two: 3 given"),
        (["qc", "--paired", "-1", good, "-2", other], "--paired with -1 and -2"),
        (["qc", "-p", good, good], f"the mates' files '{good}' and '{good}' have the same name"),
    ]
    for args, message in misuse:
        result = run(args)
        assert (result.returncode, result.stderr.decode().splitlines()[0]) == (2, "kestro qc: " + message), args
    # Mates that are not mates: the pair's number and both files.
    result = run(["qc", "-o", str(tmp_path / "pair"), "-1", good, "-2", other])
    assert result.returncode == 1 and good in result.stderr.decode() and other in result.stderr.decode()
    # An output directory that cannot be made.
    fails(run(["qc", "-o", good, other]), 1, f"kestro: cannot make directory {good}: Not a directory\n")


def test_multiqc_reads_two_samples(tmp_path, reads):
    pytest.importorskip("multiqc", reason="multiqc is in pyproject's test extra: pip install '.[test]'")
    first = write(tmp_path / "alpha.fq", qc_model.fastq_text(reads[:200]))
    second = write(tmp_path / "beta.fq.gz", qc_model.fastq_text(reads[200:]))
    ok(run(["qc", "-q", "-o", str(tmp_path / "qc"), first, second]))
    result = subprocess.run([sys.executable, "-m", "multiqc", "--no-ansi", "-f", "-m", "fastqc", "--no-report", "-o", str(tmp_path / "mqc"),
                             str(tmp_path / "qc")], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    with open(tmp_path / "mqc" / "multiqc_data" / "multiqc_fastqc.txt") as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    header = rows[0]
    samples = {row[0]: dict(zip(header, row)) for row in rows[1:]}
    assert sorted(samples) == ["alpha", "beta"]
    assert float(samples["alpha"]["Total Sequences"]) == 200
    assert float(samples["beta"]["Total Sequences"]) == len(reads) - 200
    # The modules MultiQC found, by their marks.
    for module in ("per_base_sequence_quality", "per_sequence_gc_content", "sequence_duplication_levels",
                   "adapter_content", "overrepresented_sequences"):
        assert samples["alpha"][module] in ("pass", "warn", "fail"), module
    with open(tmp_path / "mqc" / "multiqc_data" / "multiqc_data.json") as f:
        data = json.load(f)
    plots = json.dumps(data.get("report_plot_data", {}))
    for plot in ("fastqc_per_base_sequence_quality_plot", "fastqc_per_sequence_gc_content_plot",
                 "fastqc_sequence_length_distribution_plot", "fastqc_adapter_content_plot"):
        assert plot in plots, plot


class _Sections(html.parser.HTMLParser):
    """Each section's id, and the drawn elements of the SVGs in it."""

    def __init__(self):
        super().__init__()
        self.section, self.in_svg, self.shapes, self.svgs = None, False, {}, {}

    def handle_starttag(self, tag, attrs):
        if tag == "section":
            self.section = dict(attrs)["id"]
        elif tag == "svg":
            self.in_svg = True
            self.svgs[self.section] = self.svgs.get(self.section, 0) + 1
        elif self.in_svg and tag in ("path", "rect", "text", "line"):
            self.shapes[self.section] = self.shapes.get(self.section, 0) + 1

    def handle_endtag(self, tag):
        if tag == "svg":
            self.in_svg = False


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if shutil.which(name):
            return shutil.which(name)
    pytest.skip("no Chromium here: scripts/setup.sh --tests installs it (Debian package chromium)")


def test_the_page_in_headless_chromium(tmp_path, reads):
    browser = chromium()
    path = write(tmp_path / "browser.fq", qc_model.fastq_text(reads))
    ok(run(["qc", "-q", "-o", str(tmp_path), path]))
    page_path = tmp_path / "browser_qc.html"
    page = page_path.read_text(encoding="utf-8")
    # Self-contained: nothing to fetch, no script.
    for reference in ("<script", "http://", "https://", "url(", "@import", "<link", "src="):
        assert reference not in page, reference
    # Offline: every host name resolves to nothing.
    common = [browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
              "--host-resolver-rules=MAP * ~NOTFOUND", "--enable-logging=stderr", "--v=0", "--window-size=1000,1400"]
    dom = subprocess.run([*common, "--dump-dom", page_path.as_uri()], capture_output=True, text=True, timeout=120)
    assert dom.returncode == 0, dom.stderr[-2000:]
    assert [line for line in dom.stderr.splitlines() if ":CONSOLE" in line] == []
    sections = _Sections()
    sections.feed(dom.stdout)
    for section in SECTIONS:
        assert sections.svgs.get(section) == 1, section
        assert sections.shapes.get(section, 0) > 5, section
    screenshot = tmp_path / "report.png"
    shot = subprocess.run([*common, f"--screenshot={screenshot}", page_path.as_uri()], capture_output=True,
                          text=True, timeout=120)
    assert shot.returncode == 0, shot.stderr[-2000:]
    with open(screenshot, "rb") as f:
        image = f.read()
    assert image[:8] == b"\x89PNG\r\n\x1a\n" and len(image) > 20000
