"""The shared part of kestro's benchmarks: what bench/run.py and
bench/arrow_bench.py both stand on.

- the data: gen_data.py's files, their MANIFEST and the reference facts the
  checks need beyond it (line counts, the md5 of the copies' text, the
  command cases' filter and id list), worked out once beside the data;
- the tools: the native benchmark programs' build, Debian versions, the
  virtualenv with the Python peers and _kestro, pip in it;
- running: `Case`, the `Runner` that times one process under GNU time and
  checks its output against the data, and `run_group`, the warm-up and
  interleaved rounds;
- for the reports: a case's summary row, ratios, machine facts, compiler
  and git revision.

It imports none of the other bench modules: they import it.
"""
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BENCH = REPO / "bench"

TIME = "/usr/bin/time"  # GNU time (Debian time)

PLAIN_INPUTS = ["short.fq", "long.fq", "genome.fa"]
GZIP_INPUTS = ["short.fq.gz", "genome.fa.gz"]
COPY_SOURCE = "short.fq"
# gzip writing is also measured on the genome, whose four letters make
# compression slower.
GENOME_COPY_SOURCE = "genome.fa"
# The kestro command's input, and how many of its names grep -f looks for
# (the references write that id list beside the data).
COMMAND_SOURCE = "short.fq"
GREP_IDS = 100_000

QUICK_DATA = ["--short-reads", "100000", "--long-mb", "12", "--genome-mb", "12"]

PYTHON_PEERS = ["dnaio", "pyfastx", "mappy", "pysam", "needletail", "biopython"]
# What a library is called on PyPI and what it is imported as.
PYPI_NAMES = {"dnaio": "dnaio", "pyfastx": "pyfastx", "mappy": "mappy", "pysam": "pysam",
              "needletail": "needletail", "biopython": "biopython", "matplotlib": "matplotlib"}
IMPORT_NAMES = {"biopython": "Bio", "_kestro": "_kestro", "kestro": "kestro"}


def log(message):
    print(message, file=sys.stderr, flush=True)


class BenchFailure(Exception):
    """A case ran wrongly: its result must not be reported as a timing."""


# ---------------------------------------------------------------------------
# Data

def find_generator(explicit):
    candidates = [explicit, os.environ.get("KESTRO_BENCH_GEN"),
                  REPO.parent / "shared/bench/gen_data.py", "/work/shared/bench/gen_data.py"]
    for candidate in candidates:
        if candidate and Path(candidate).is_file():
            return Path(candidate)
    log("bench: gen_data.py not found; give it with --gen PATH or KESTRO_BENCH_GEN (skipped)")
    sys.exit(77)


def read_manifest(data_dir):
    path = data_dir / "MANIFEST.tsv"
    if not path.exists():
        return None
    rows = {}
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            rows[row["file"]] = {"bytes": int(row["bytes"]), "records": int(row["records"]),
                                 "seq_bytes": int(row["seq_bytes"]), "md5": row["md5"]}
    return rows


def manifest_complete(data_dir, manifest):
    if not manifest:
        return False
    for name in PLAIN_INPUTS + GZIP_INPUTS:
        path = data_dir / name
        if name not in manifest or not path.exists() or path.stat().st_size != manifest[name]["bytes"]:
            return False
    return True


def short_reads_dir(data, quick, short_reads):
    """Where a data set lives: the data folder, its quick/ for --quick, its
    short-N/ when the short reads number N rather than the generator's
    default (the long reads and the genome as that default's)."""
    if quick:
        return data / "quick"
    return data / f"short-{short_reads}" if short_reads else data


def ensure_data(data_dir, generator, quick, short_reads=None):
    manifest = read_manifest(data_dir)
    if manifest_complete(data_dir, manifest):
        return manifest
    log(f"bench: generating data in {data_dir} (once; reused by later runs)")
    data_dir.mkdir(parents=True, exist_ok=True)
    command = [sys.executable, str(generator), "--outdir", str(data_dir)]
    if quick:
        command += QUICK_DATA
    elif short_reads:
        command += ["--short-reads", str(short_reads)]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    manifest = read_manifest(data_dir)
    if not manifest_complete(data_dir, manifest):
        sys.exit(f"bench: the generator left an incomplete data set in {data_dir}")
    return manifest


def md5_of_stream(stream, bufsize=1 << 22):
    digest = hashlib.md5()
    size = 0
    while True:
        block = stream.read(bufsize)
        if not block:
            return digest.hexdigest(), size
        digest.update(block)
        size += len(block)


def md5_of_file(path):
    with open(path, "rb") as f:
        return md5_of_stream(f)


def md5_of_gzip(path):
    """md5 and size of the decompressed text, decompressed by gzip(1)."""
    process = subprocess.Popen(["gzip", "-dc", str(path)], stdout=subprocess.PIPE)
    result = md5_of_stream(process.stdout)
    if process.wait() != 0:
        raise BenchFailure(f"{path} is not a valid gzip file")
    return result


def fastq_as_fasta_md5(path):
    """md5 and size of a four-line FASTQ file written as one-line FASTA, made
    here in Python line by line, independent of every reader measured."""
    digest = hashlib.md5()
    size = 0
    with open(path, "rb") as f:
        while True:
            header = f.readline()
            if not header:
                break
            sequence = f.readline()
            f.readline()
            f.readline()
            piece = b">" + header[1:] + sequence
            digest.update(piece)
            size += len(piece)
    return digest.hexdigest(), size


def fasta_one_line_md5(path):
    """md5 and size of a FASTA file with each sequence joined onto one line
    (no line for an empty sequence), as the copies write it."""
    digest = hashlib.md5()
    size = 0
    open_line = False
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b">"):
                piece = (b"\n" if open_line else b"") + line
                open_line = False
            else:
                piece = line.rstrip(b"\n")
                open_line = open_line or bool(piece)
            digest.update(piece)
            size += len(piece)
    if open_line:
        digest.update(b"\n")
        size += 1
    return digest.hexdigest(), size


def count_lines(path, bufsize=1 << 22):
    lines = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(bufsize)
            if not block:
                return lines
            lines += block.count(b"\n")


def load_references(data_dir, manifest):
    """Facts about the data that the checks need beyond the MANIFEST, worked
    out once in Python and kept beside the data."""
    path = data_dir / "reference.json"
    key = {name: manifest[name]["md5"] for name in sorted(manifest)}
    if path.exists():
        cached = json.loads(path.read_text())
        if cached.get("key") == key and "commands" in cached and "genome_fasta" in cached:
            return cached
    log("bench: working out reference line counts, the FASTA form of the copy source and the command cases' facts")
    references = {"key": key, "lines": {}}
    for name in PLAIN_INPUTS:
        references["lines"][name] = count_lines(data_dir / name)
    for name in GZIP_INPUTS:
        references["lines"][name] = references["lines"][name[:-3]]
    md5, size = fastq_as_fasta_md5(data_dir / COPY_SOURCE)
    references["copy_fasta"] = {"md5": md5, "bytes": size}
    md5, size = fasta_one_line_md5(data_dir / GENOME_COPY_SOURCE)
    references["genome_fasta"] = {"md5": md5, "bytes": size}
    references["commands"] = command_references(data_dir)
    path.write_text(json.dumps(references, indent=1))
    return references


def command_references(data_dir):
    """For the command cases on COMMAND_SOURCE: how many records the length
    and mean-quality filter keeps (length >= 100, mean of byte - 33 over the
    quality >= 20), and the id list for grep -f (the names of every 10th
    record, at most GREP_IDS of them), written beside the data."""
    kept = 0
    ids = []
    with open(data_dir / COMMAND_SOURCE, "rb") as f:
        for number, header in enumerate(iter(f.readline, b"")):
            sequence, _, quality = f.readline(), f.readline(), f.readline().rstrip(b"\n")
            if len(sequence.rstrip(b"\n")) >= 100 and sum(quality) - 33 * len(quality) >= 20 * len(quality):
                kept += 1
            if number % 10 == 0 and len(ids) < GREP_IDS:
                ids.append(header[1:].split()[0])
    (data_dir / "grep_ids.txt").write_bytes(b"\n".join(ids) + b"\n")
    return {"filter_kept": kept, "grep_ids": len(ids)}


# ---------------------------------------------------------------------------
# Tools: native build, Debian peers, virtualenv

def build_native(build_dir, existing=False):
    """The native programs: built in a Release tree of the benchmark's own,
    or (`existing`) brought up to date in a tree configured with
    -DKESTRO_BUILD_BENCH=ON, such as the tests' build."""
    log(f"bench: building the native benchmark programs in {build_dir}")
    if not existing:
        configure = ["cmake", "-S", str(REPO), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                     "-DKESTRO_BUILD_BENCH=ON", "-DBUILD_TESTING=OFF", "-DKESTRO_BUILD_EXAMPLES=OFF"]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", "2"], check=True, stdout=subprocess.DEVNULL)
    if existing and not (build_dir / "bench" / "kestro_count").exists():
        sys.exit(f"bench: {build_dir} has no benchmark programs: configure it with -DKESTRO_BUILD_BENCH=ON")
    programs = {"kestro_count": build_dir / "bench" / "kestro_count",
                "kseq_count": build_dir / "bench" / "kseq_count",
                "kestro": build_dir / "cli" / "kestro"}
    return {name: path for name, path in programs.items() if path.exists()}


def debian_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def python_for_venv():
    for candidate in ("python3.11", sys.executable):
        path = shutil.which(candidate) or (candidate if Path(candidate).exists() else None)
        if path:
            return path
    return sys.executable


def source_stamp(source):
    """A digest of the files that make the Python module, to rebuild it only
    when they change."""
    digest = hashlib.sha256()
    paths = [source / "pyproject.toml", source / "CMakeLists.txt", source / "setup.py"]
    for folder in ("lib", "python", "src"):
        if (source / folder).is_dir():
            paths += sorted(p for p in (source / folder).rglob("*") if p.is_file())
    for path in paths:
        if path.exists():
            digest.update(str(path.relative_to(source)).encode())
            digest.update(path.read_bytes())
    return digest.hexdigest()


def pip(venv, *arguments, quiet=True):
    command = [str(venv / "bin" / "python"), "-m", "pip", "--disable-pip-version-check"]
    command += (["-q"] if quiet else []) + list(arguments)
    result = subprocess.run(command, capture_output=True, text=True)
    return result.returncode == 0, result.stderr.strip().splitlines()[-3:]


def module_available(venv, module):
    result = subprocess.run([str(venv / "bin" / "python"), "-c", f"import {module}"],
                            capture_output=True, text=True, cwd=tempfile.gettempdir())
    return result.returncode == 0


def ensure_venv(venv, upgrade, kestro_source, notes):
    """The virtualenv with the Python peers (latest releases from PyPI) and,
    when a source tree with a pyproject.toml is at hand, the _kestro module."""
    if not (venv / "bin" / "python").exists():
        log(f"bench: creating the virtualenv {venv}")
        subprocess.run([python_for_venv(), "-m", "venv", str(venv)], check=True)
    stamp = venv / "peers-installed"
    if upgrade or not stamp.exists():
        log("bench: installing the Python peers from PyPI (latest releases)")
        pip(venv, "install", "--upgrade", "pip")
        for peer in PYTHON_PEERS + ["matplotlib"]:
            ok, tail = pip(venv, "install", "--upgrade", PYPI_NAMES[peer])
            if not ok:
                notes.append(f"{PYPI_NAMES[peer]} failed to install from PyPI: {' / '.join(tail)}")
        stamp.write_text(time.strftime("%Y-%m-%d %H:%M:%S\n"))
    if kestro_source and (kestro_source / "pyproject.toml").exists():
        want = source_stamp(kestro_source)
        kestro_stamp = venv / "kestro-source"
        have = kestro_stamp.read_text() if kestro_stamp.exists() else ""
        if have != want or not module_available(venv, "_kestro"):
            log(f"bench: installing _kestro from {kestro_source} into the virtualenv")
            ok, tail = pip(venv, "install", "--force-reinstall", "--no-deps", str(kestro_source))
            if ok:
                kestro_stamp.write_text(want)
            else:
                notes.append(f"_kestro failed to build from {kestro_source}: {' / '.join(tail)}")
    available = {}
    for peer in ["_kestro", "kestro"] + PYTHON_PEERS:
        available[peer] = module_available(venv, IMPORT_NAMES.get(peer, peer))
    if not available["_kestro"] or not available["kestro"]:
        where = kestro_source if kestro_source else "no source given"
        notes.append("_kestro or the kestro package is not available in the virtualenv "
                     f"({where} has no pyproject.toml or did not build): their cases are skipped")
    for peer in PYTHON_PEERS:
        if not available[peer]:
            notes.append(f"{peer} cannot be imported in the virtualenv: its cases are skipped")
    return available


def python_versions(venv):
    code = ("import importlib.metadata as m, json, sys\n"
            "names = %r\n"
            "out = {'python': sys.version.split()[0]}\n"
            "for n in names:\n"
            "    try: out[n] = m.version(n)\n"
            "    except Exception: pass\n"
            "print(json.dumps(out))\n") % (list(PYPI_NAMES.values()) + ["kestro", "xopen", "isal", "zlib-ng"])
    result = subprocess.run([str(venv / "bin" / "python"), "-c", code], capture_output=True, text=True)
    return json.loads(result.stdout) if result.returncode == 0 else {}


# ---------------------------------------------------------------------------
# Running

@dataclass
class Case:
    name: str
    group: str                 # "limit", "native", "python"
    argv: list
    check: str                 # how the output is checked, see Runner.check
    output: str = None         # "stdout" when stdout is the data; a path for writers
    expect: dict = None        # what a copy must produce: md5 and bytes of the text
    gzip_output: bool = False
    times: list = field(default_factory=list)
    rss_kb: list = field(default_factory=list)
    cpu: list = field(default_factory=list)
    failure: str = None
    checked: str = ""
    last_text: str = ""
    output_bytes: int = None
    max_rounds: int = None     # fewer rounds and no warm-up, for the slow gzip writers
    variant: str = None        # copies: the output compared across tools ("FASTQ gzip", ...)
    peer: str = None           # command cases: the peer case this one is compared with
    clear: str = None          # a directory of outputs removed before each run


class Runner:
    def __init__(self, manifest, references, scratch):
        self.manifest = manifest
        self.references = references
        self.scratch = scratch

    def run(self, case, input_name, validate):
        """Runs the case once; returns (seconds, peak RSS in KiB). With
        validate, data written to stdout goes to a scratch file and is
        checked; otherwise it goes to /dev/null."""
        stdout_path = self.scratch / "stdout"
        stderr_path = self.scratch / "stderr"
        data_out = None
        if case.output == "stdout":
            data_out = stdout_path if validate else Path(os.devnull)
        elif case.output and case.output.startswith("stdout-file:"):
            data_out = Path(case.output.split(":", 1)[1])
        if case.output and not case.output.startswith("stdout") and os.path.exists(case.output):
            os.unlink(case.output)
        if case.clear:
            shutil.rmtree(case.clear, ignore_errors=True)
        if data_out is not None and data_out != Path(os.devnull) and data_out.exists():
            data_out.unlink()
        # The peak RSS comes from GNU time: a child of this (large) Python
        # process would report the RSS of the fork as its own peak.
        rss_path = self.scratch / "rss"
        with open(data_out or stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            start = time.perf_counter()
            process = subprocess.run([TIME, "-f", "%M %U %S", "-o", str(rss_path)] + case.argv,
                                     stdout=out, stderr=err)
            seconds = time.perf_counter() - start
        if process.returncode != 0:
            message = stderr_path.read_text(errors="replace").strip().splitlines()[-3:]
            raise BenchFailure(f"exit status {process.returncode}: {' / '.join(message)}")
        rss, user, system = rss_path.read_text().split()[-3:]
        peak_rss_kb, cpu_seconds = int(rss), float(user) + float(system)
        text = "" if data_out == stdout_path else stdout_path.read_text(errors="replace")
        case.last_text = text
        self.check(case, input_name, text, data_out if validate else None, validate)
        return seconds, peak_rss_kb, cpu_seconds

    def expected(self, input_name):
        row = self.manifest[input_name]
        fastq = input_name.startswith(("short.fq", "long.fq"))
        return row["records"], row["seq_bytes"], row["seq_bytes"] if fastq else 0

    def check(self, case, input_name, text, data_file, validate):
        records, seq, qual = self.expected(input_name)
        if case.check in ("counts", "counts-pairs"):
            if case.check == "counts-pairs":  # the file read as both mates
                records, seq, qual = 2 * records, 2 * seq, 2 * qual
            fields = text.split()
            got = tuple(int(x) for x in fields[:3]) if len(fields) >= 3 else None
            if got != (records, seq, qual):
                raise BenchFailure(f"counted {got}, the MANIFEST says {(records, seq, qual)}")
            case.checked = "records, sequence and quality bytes"
        elif case.check == "seqkit":
            lines = text.strip().splitlines()
            head, row = lines[0].split("\t"), lines[-1].split("\t")
            stats = dict(zip(head, row))
            got = (int(stats["num_seqs"]), int(stats["sum_len"]))
            if got != (records, seq):
                raise BenchFailure(f"seqkit reports {got} records/bases, the MANIFEST says {(records, seq)}")
            case.checked = "records and sequence bytes"
        elif case.check == "kestro-stats":
            lines = text.strip().splitlines()
            stats = dict(zip(lines[0].split("\t"), lines[-1].split("\t")))
            got = (int(stats["records"]), int(stats["bases"]))
            if got != (records, seq):
                raise BenchFailure(f"kestro stats reports {got} records/bases, the MANIFEST says {(records, seq)}")
            case.checked = "records and sequence bytes"
        elif case.check == "split" and validate:
            parts = sorted(Path(case.clear).iterdir())
            got = [count_text_records(part) for part in parts]
            total = tuple(sum(column) for column in zip(*got))
            if len(parts) != 4 or total != (records, seq, qual):
                raise BenchFailure(f"{len(parts)} parts holding {total}, the MANIFEST says {(records, seq, qual)}")
            case.checked = "records, sequence and quality bytes of the 4 parts"
        elif case.check == "lines":
            got = int(text.split()[0])
            want = self.references["lines"][input_name]
            if got != want:
                raise BenchFailure(f"{got} lines, the file has {want}")
            case.checked = "line count"
        if case.expect and validate:
            path = Path(case.output.split(":", 1)[1] if case.output.startswith("stdout-file:") else case.output)
            md5, size = md5_of_gzip(path) if case.gzip_output else md5_of_file(path)
            if (md5, size) != (case.expect["md5"], case.expect["bytes"]):
                raise BenchFailure(f"wrote {size} bytes (md5 {md5}), expected {case.expect['bytes']} "
                                   f"bytes (md5 {case.expect['md5']})")
            case.output_bytes = os.path.getsize(path)
            if "output text md5" not in case.checked:
                case.checked = (case.checked + "; " if case.checked else "") + "output text md5"
        if case.output == "stdout" and validate:
            if case.check == "md5":
                plain = input_name[:-3] if input_name.endswith(".gz") else input_name
                md5, size = md5_of_file(data_file)
                if md5 != self.manifest[plain]["md5"]:
                    raise BenchFailure(f"output md5 {md5} differs from {plain} in the MANIFEST")
                case.checked = "output md5"
            elif case.check in ("filter", "filter-peer", "grep", "sample"):
                got = count_text_records(data_file)[0]
                facts = self.references["commands"]
                # A tenth of the records, within six standard deviations.
                spread = 6 * (records * 0.09) ** 0.5
                wanted = {"filter": (facts["filter_kept"],) * 2, "filter-peer": (1, records),
                          "grep": (facts["grep_ids"],) * 2,
                          "sample": (records * 0.1 - spread, records * 0.1 + spread)}[case.check]
                if not wanted[0] <= got <= wanted[1]:
                    raise BenchFailure(f"wrote {got} records, expected {wanted[0]:.0f} to {wanted[1]:.0f}")
                case.checked = {"filter": "records kept, against a filter in Python",
                                "filter-peer": "records kept (seqkit's -Q averages error probabilities)",
                                "grep": "records picked", "sample": "records kept, near a tenth"}[case.check]
            elif case.check == "records-text":
                got = count_text_records(data_file)
                if got != (records, seq, qual):
                    raise BenchFailure(f"output holds {got}, the MANIFEST says {(records, seq, qual)}")
                case.checked = "records, sequence and quality bytes of its output"
        if case.output and not case.output.startswith("stdout") and not validate:
            if not os.path.exists(case.output) or os.path.getsize(case.output) == 0:
                raise BenchFailure("wrote no output")


def count_text_records(path):
    """Counts a FASTQ of four-line records or a FASTA of one-line sequences,
    as seqtk seq writes them."""
    records = seq = qual = 0
    with open(path, "rb") as f:
        first = f.read(1)
        f.seek(0)
        if first == b"@":
            while True:
                header = f.readline()
                if not header:
                    break
                s, _, q = f.readline(), f.readline(), f.readline()
                records += 1
                seq += len(s.rstrip(b"\n"))
                qual += len(q.rstrip(b"\n"))
        else:
            for line in f:
                if line.startswith(b">"):
                    records += 1
                else:
                    seq += len(line.rstrip(b"\n"))
    return records, seq, qual


def selected(cases, names):
    """The cases named (all when no names are given), in their order."""
    return [case for case in cases if names is None or case.name in names]


def run_group(title, input_name, cases, runner, rounds):
    """Warm-up with checks, then `rounds` interleaved rounds."""
    log(f"bench: {title}: {len(cases)} cases, warm-up and checks")
    for case in cases:
        if case.max_rounds:
            continue  # slow cases: checked in their last round instead
        try:
            runner.run(case, input_name, validate=True)
        except BenchFailure as failure:
            case.failure = str(failure)
            log(f"bench: FAILED {case.name} on {title}: {failure}")
    live = [case for case in cases if not case.failure]
    for round_number in range(rounds):
        log(f"bench: {title}: round {round_number + 1} of {rounds}")
        # Each round starts one case further on, so that no case always
        # follows the same neighbour.
        shift = round_number % len(live) if live else 0
        for case in live[shift:] + live[:shift]:
            own_rounds = min(rounds, case.max_rounds or rounds)
            if case.failure or round_number >= own_rounds:
                continue
            last = round_number == own_rounds - 1
            try:
                seconds, rss, cpu = runner.run(case, input_name, validate=last and case.expect is not None)
            except BenchFailure as failure:
                case.failure = str(failure)
                log(f"bench: FAILED {case.name} on {title}: {failure}")
                continue
            case.times.append(seconds)
            case.rss_kb.append(rss)
            case.cpu.append(cpu)


# ---------------------------------------------------------------------------
# For the reports

def summarise(case, plain_bytes, records):
    if case.failure or not case.times:
        return None
    median = statistics.median(case.times)
    return {"name": case.name, "group": case.group, "median": median, "min": min(case.times),
            "max": max(case.times), "rounds": len(case.times), "mb_per_s": plain_bytes / median / 1e6,
            "records_per_s": records / median, "peak_rss_kb": max(case.rss_kb), "checked": case.checked,
            "output_bytes": case.output_bytes, "cpu": statistics.median(case.cpu),
            "variant": case.variant}


def ratio(row, reference, key="median"):
    """row / reference; None without a reference or a measurable one (CPU
    times are counted in hundredths of a second)."""
    if not reference:
        return None
    if key == "cpu" and min(row[key], reference[key]) < 0.05:
        return None
    return row[key] / reference[key] if reference[key] > 0 else None


def cpu_ratio(row, reference):
    value = ratio(row, reference, "cpu")
    return f"{value:.2f}" if value is not None else "–"


def machine_facts():
    model = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    # The cores the run may use (taskset narrows them), and the machine's.
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return {"cpu": model, "cores": usable, "machine_cores": os.cpu_count(), "memory_gib": round(memory / 2**30, 1),
            "kernel": platform.release(), "system": platform.platform()}


def git_revision():
    result = subprocess.run(["git", "-C", str(REPO), "describe", "--always", "--dirty"],
                            capture_output=True, text=True)
    return result.stdout.strip() or "unknown"


def per_second(value):
    if value >= 1e6:
        return f"{value / 1e6:.2f} M"
    if value >= 1e3:
        return f"{value / 1e3:.1f} k"
    return f"{value:.0f}"


def find(rows, name):
    for row in rows:
        if row["name"] == name:
            return row
    return None


def compiler_version():
    result = subprocess.run(["c++", "--version"], capture_output=True, text=True)
    return result.stdout.splitlines()[0] if result.returncode == 0 else "unknown"
