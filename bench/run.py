#!/usr/bin/env python3
"""Benchmarks kestro against the FASTA/FASTQ readers and writers people use.

    python3 bench/run.py            # full run: ~1.5 GB of data, writes bench/RESULTS.md
    python3 bench/run.py --quick    # small data, about a minute; results under bench-data/quick

The harness makes its data with gen_data.py (deterministic), builds the native
benchmark programs in its own build tree, sets up a virtualenv with the latest
releases of the Python peers, then times whole processes in rounds: every case
of one input once per round (A B C A B C ...), after a warm-up round that also
checks each case's output. Each case counts records, sequence bytes and quality
bytes, and the counts must match the data set's MANIFEST: a case that reads
wrongly fails the run. The report gives medians, min and max, throughput of
plain text, records per second, peak RSS and time ratios to kseq.h and dnaio.

This file holds the command line, the targets, RESULTS.md, results.json and
the chart; a full run then runs bench/arrow_bench.py. The cases are built in
bench/cases.py; what the benchmarks share (data, MANIFEST and reference
checks, the native build, the virtualenv, Case and Runner) is in
bench/harness.py.

The peers that come from Debian (seqtk, seqkit, libhts-dev for kseq.h, isal for
igzip) are installed by bench/setup.sh; a peer that is missing is skipped with
a note in the report, never silently.
"""
import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import arrow_bench
from cases import (CPP_CASE, GZIP_WRITE_ROUNDS, THREADS_BASELINE, THREADS_CASE, VIEW_CASE, bgzf_cases, command_cases,
                   copy_cases, genome_copy_cases, kept_cases, pair_cases, read_cases)
from harness import (BENCH, COMMAND_SOURCE, COPY_SOURCE, GENOME_COPY_SOURCE, GREP_IDS, GZIP_INPUTS,
                     PLAIN_INPUTS, REPO, TIME, BenchFailure, Case, Runner, build_native,
                     compiler_version, cpu_ratio, debian_version, ensure_data, ensure_venv, find,
                     find_generator, git_revision, load_references, log, machine_facts, per_second,
                     python_versions, ratio, run_group, selected, short_reads_dir, summarise)

DEBIAN_TOOLS = {"seqtk": "seqtk", "seqkit": "seqkit", "igzip": "isal", "gzip": "gzip",
                "cat": "coreutils", "wc": "coreutils"}

# The targets of the kestro command's cases: at most this share of the
# peer's time; and for kestro stats -j 2 on one file, at most this share of
# -j 1's on a two-core machine.
COMMAND_TARGET = 0.5
THREADS_TARGET = 0.6
# kestro's C loop on a BGZF file it wrote: at most this share of igzip -dc's
# time on a two-core machine.
BGZF_TARGET = 0.80
# kestro.hpp's count is judged against the C API's on these.
CPP_INPUTS = ["short.fq", "short.fq.gz"]


# ---------------------------------------------------------------------------
# Targets and the report

def format_table(rows, kseq, dnaio):
    lines = ["| case | median s | min s | max s | CPU s | MB/s | records/s | peak RSS MB | time / kseq "
             "| CPU / kseq | time / dnaio | checked |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for row in rows:
        def r(ref, key="median"):
            value = ratio(row, ref, key)
            return f"{value:.2f}" if value is not None else "–"
        lines.append(f"| {row['name']} | {row['median']:.3f} | {row['min']:.3f} | {row['max']:.3f} | "
                     f"{row['cpu']:.3f} | {row['mb_per_s']:.0f} | {per_second(row['records_per_s'])} | "
                     f"{row['peak_rss_kb'] / 1024:.1f} | {r(kseq)} | {r(kseq, 'cpu')} | {r(dnaio)} | "
                     f"{row['checked']} |")
    return "\n".join(lines)


def evaluate_targets(results, baseline_rss_kb):
    """The speed targets, as ratios within this one run: (theme, what,
    measured, wanted, met), met None when a case was not measured."""
    targets = []

    def judge(theme, what, mine, theirs, wanted, key="median", larger_is_better=False, unit=""):
        """mine / theirs (theirs / mine for throughput), against wanted."""
        if not (mine and theirs and mine.get(key) and theirs.get(key)):
            targets.append((theme, what, "not measured", f"{'≥' if larger_is_better else '≤'} {wanted:.2f}", None))
            return
        value = theirs[key] / mine[key] if larger_is_better else mine[key] / theirs[key]
        if key == "median":
            cpu = cpu_ratio(theirs, mine) if larger_is_better else cpu_ratio(mine, theirs)
            what += f" (CPU time: {cpu})"
        met = value >= wanted if larger_is_better else value <= wanted
        targets.append((theme, what, f"{value:.2f}{unit}", f"{'≥' if larger_is_better else '≤'} {wanted:.2f}", met))

    def rows_of(name):
        return results["read"].get(name, {}).get("rows", [])

    # Reading, native: kestro's C API loop against kseq.h's.
    for name in PLAIN_INPUTS:
        rows = rows_of(name)
        wanted = 0.45 if name == "short.fq" else 1.00
        kestro, wc = find(rows, "kestro (C API)"), find(rows, "wc -l")
        beside = f"; {kestro['median'] / wc['median']:.2f} of wc -l's" if kestro and wc else ""
        judge("plain reading", f"kestro / kseq.h time on {name}{beside}", kestro, find(rows, "kseq.h"), wanted)
    for name in GZIP_INPUTS:
        rows = rows_of(name)
        kestro = find(rows, "kestro (C API)")
        judge("gzip reading", f"kestro / kseq.h time on {name}", kestro, find(rows, "kseq.h"), 0.35)
        if name == "short.fq.gz":
            judge("gzip reading", f"kestro / igzip -dc time on {name}", kestro, find(rows, "igzip -dc"), 1.15)
    for name in PLAIN_INPUTS + GZIP_INPUTS:
        group = results["read"].get(name, {})
        kestro = find(group.get("rows", []), "kestro (C API)")
        what = f"peak RSS on {name} beyond the program's own and the largest record"
        if kestro and baseline_rss_kb is not None:
            beyond = (kestro["peak_rss_kb"] - baseline_rss_kb) / 1024 - group["largest_record"] / 2**20
            targets.append(("memory", f"{what} ({baseline_rss_kb / 1024:.1f} MB and "
                            f"{group['largest_record'] / 2**20:.2f} MB)", f"{beyond:.2f} MB", "≤ 4 MB", beyond <= 4.0))
        else:
            targets.append(("memory", what, "not measured", "≤ 4 MB", None))
    for name in CPP_INPUTS:
        rows = rows_of(name)
        judge("C++ face", f"kestro.hpp / C API time on {name}", find(rows, CPP_CASE), find(rows, "kestro (C API)"),
              1.05)

    # BGZF input, as kestro writes it: its blocks inflated on the pool.
    bgzf = results.get("bgzf", {}).get("rows", [])
    judge("BGZF input", "kestro (C API) / igzip -dc time on short.fq as BGZF written by kestro (two cores)",
          find(bgzf, "kestro (C API)"), find(bgzf, "igzip -dc"), BGZF_TARGET)

    # Reading from Python.
    for name, peer, wanted in (("short.fq", "dnaio", 1.00), ("short.fq.gz", "dnaio", 0.60),
                               ("genome.fa", "pyfastx.Fastx", 1.00)):
        rows = rows_of(name)
        judge("Python reading", f"_kestro readOne loop / {peer} time on {name}", find(rows, "_kestro readOne"),
              find(rows, peer), wanted)
    package_targets(results, judge)
    view_targets(results, judge)

    # Writing, native.
    copies = results.get("copy", {}).get("rows", [])
    for label in ("FASTQ", "FASTA", "FASTQ to /dev/null", "FASTA to /dev/null"):
        fmt, _, sink = label.partition(" to ")
        judge("plain writing", f"a plain {fmt} copy to {sink or 'a file on tmpfs'}: kestro throughput / dnaio's",
              find(copies, f"kestro (C API) {label}"), find(copies, f"dnaio {label}"), 2.00, larger_is_better=True)
    for rows, fmt, name in ((copies, "FASTQ", COPY_SOURCE),
                            (results.get("copy_genome", {}).get("rows", []), "FASTA", GENOME_COPY_SOURCE)):
        mine = find(rows, f"kestro (C API) {fmt} gzip")
        zlib = find(rows, f"zlib -6 (reference) {fmt} gzip")
        judge("gzip writing", f"{name}, default level: kestro throughput / zlib -6's", mine, zlib, 5.00,
              larger_is_better=True)
        judge("gzip writing", f"{name}, default level: kestro throughput / dnaio's at level 6", mine,
              find(rows, f"dnaio {fmt} gzip"), 2.50, larger_is_better=True)
        judge("gzip writing", f"{name}, default level: output size / zlib -6's", mine, zlib, 1.02, key="output_bytes")
        mine_1, theirs_1 = find(rows, f"kestro (C API) {fmt} gzip level 1"), find(rows, f"dnaio {fmt} gzip level 1")
        judge("gzip writing", f"{name}, level 1: kestro throughput / dnaio's at level 1", mine_1, theirs_1, 1.50,
              larger_is_better=True)
        judge("gzip writing", f"{name}, level 1: output size / dnaio's at level 1", mine_1, theirs_1, 1.03,
              key="output_bytes")
        plain = find(rows, f"kestro (C API) {fmt}")
        what = f"{name}, default level: peak RSS beyond the plain copy's"
        if mine and plain:
            beyond = (mine["peak_rss_kb"] - plain["peak_rss_kb"]) / 1024
            targets.append(("gzip writing", what, f"{beyond:.2f} MB", "≤ 8 MB", beyond <= 8.0))
        else:
            targets.append(("gzip writing", what, "not measured", "≤ 8 MB", None))

    # The kestro command against seqkit and seqtk.
    for name, group in results.get("commands", {}).items():
        rows = group["rows"]
        for row in rows:
            if row["name"].startswith("kestro ") and row["name"] != THREADS_BASELINE:
                theirs = find(rows, row["peer"]) if row.get("peer") else None
                judge("command", f"{row['name']} / {row['peer'] or 'its peer'} time on {name}", row, theirs,
                      THREADS_TARGET if row["name"] == THREADS_CASE else COMMAND_TARGET)
    return targets


def view_targets(results, judge):
    """Records as views: the faces against dnaio and the C loop, judged on
    wall time and on CPU time each (a busy machine pays the CPU time)."""
    reading = results["read"]

    def both(what, mine, theirs, wall, cpu):
        judge("views", what, mine, theirs, wall)
        if cpu is not None:
            judge("views", what + ", CPU time", mine, theirs, cpu, key="cpu")

    plain, gz = reading.get("short.fq", {}).get("rows", []), reading.get("short.fq.gz", {}).get("rows", [])
    both("kestro.open loop / dnaio, plain FASTQ", find(plain, "kestro.open"), find(plain, "dnaio"), 0.70, 0.70)
    both("kestro.open loop / dnaio, gzip FASTQ", find(gz, "kestro.open"), find(gz, "dnaio"), 0.50, 0.85)
    pairs = results.get("pairs", {}).get("rows", [])
    both("kestro.open pairs / dnaio, two gzip files", find(pairs, "kestro.open pairs"), find(pairs, "dnaio pairs"),
         0.50, 0.85)
    copies = results.get("copy", {}).get("rows", [])
    both("kestro.open plain FASTQ copy / dnaio", find(copies, "kestro.open FASTQ"), find(copies, "dnaio FASTQ"),
         0.45, 0.45)
    both("_kestro readOne loop / dnaio, plain", find(plain, "_kestro readOne"), find(plain, "dnaio"), 0.70, 0.70)
    both("C++ range-for / the C loop on records, plain", find(plain, CPP_CASE), find(plain, "kestro (C API)"),
         0.85, 0.85)
    both("the C loop on views / wc -l, plain short reads", find(plain, VIEW_CASE), find(plain, "wc -l"), 1.15, None)
    for name, label in ((COMMAND_SOURCE, "plain"), (COMMAND_SOURCE + ".gz", "gzip")):
        rows = results.get("commands", {}).get(name, {}).get("rows", [])
        both(f"kestro stats -a / seqkit stats -a -j 1, {label}", find(rows, "kestro stats -a"),
             find(rows, "seqkit stats -a -j 1"), 0.12, 0.20)
    bgzf = results.get("bgzf", {}).get("rows", [])
    both("BGZF input (kestro-written) / igzip -dc, two cores", find(bgzf, "kestro (C API)"), find(bgzf, "igzip -dc"),
         BGZF_TARGET, None)
    arrow = results.get("arrow", {})
    for name, label in (("short.fq", "plain"), ("short.fq.gz", "gzip")):
        rows = arrow.get(name, [])
        both(f"Arrow table (in-process) / oxbow, {label}", find(rows, "kestro"), find(rows, "oxbow"), 0.30, 0.60)
    rows = arrow.get("short.fq", [])
    both("Arrow table (in-process) / dnaio loop, plain", find(rows, "kestro"), find(rows, "dnaio"), 0.35, None)


def views_table(targets, beside, beside_reads, reads):
    """The view targets of this run and of another (its results.json), side
    by side: one line a case, wall and CPU time together."""
    def lines_of(rows):
        table = {}
        for theme, what, value, wanted, met in rows:
            if theme != "views":
                continue
            case, _, cpu = what.partition(" (CPU time")
            case = case[:-len(", CPU time")] if case.endswith(", CPU time") else case
            entry = table.setdefault(case, {})
            entry["cpu" if what.endswith(", CPU time") else "wall"] = (value, wanted, met)
        return table
    mine, theirs = lines_of(targets), lines_of(beside or [])

    def cell(entry, key):
        if key not in entry:
            return "–"
        value, wanted, met = entry[key]
        return f"{value} ({wanted}) {'yes' if met else ('–' if met is None else '**no**')}"
    columns = ([f"{beside_reads:,} reads: wall", "CPU"] if beside else []) + [f"{reads:,} reads: wall", "CPU"]
    out = ["| case | " + " | ".join(columns) + " |", "|---|" + "---:|" * len(columns)]
    for case in dict.fromkeys(list(theirs) + list(mine)):
        cells = ([cell(theirs.get(case, {}), "wall"), cell(theirs.get(case, {}), "cpu")] if beside else [])
        cells += [cell(mine.get(case, {}), "wall"), cell(mine.get(case, {}), "cpu")]
        out.append(f"| {case} | " + " | ".join(cells) + " |")
    return "\n".join(out)


def package_targets(results, judge):
    """The kestro package against dnaio: time ratios of medians, and the peak
    RSS of all records kept in a list."""
    reading = results["read"]
    for name, wanted in (("short.fq", 0.8), ("short.fq.gz", 0.6)):
        rows = reading.get(name, {}).get("rows", [])
        judge("Python package", f"reading: kestro.open / dnaio time on {name}", find(rows, "kestro.open"),
              find(rows, "dnaio"), wanted)
    rows = results.get("pairs", {}).get("rows", [])
    judge("Python package", "paired reading of two gzip files: kestro.open / dnaio time",
          find(rows, "kestro.open pairs"), find(rows, "dnaio pairs"), 0.6)
    copies = results.get("copy", {}).get("rows", [])
    for what, mine, theirs, wanted in (
            ("writing a plain FASTQ copy: kestro.open / dnaio time", "FASTQ", "FASTQ", 0.5),
            ("writing a gzip FASTQ copy, default level: kestro.open / dnaio (level 6) time", "FASTQ gzip",
             "FASTQ gzip", 0.5),
            ("writing a gzip FASTQ copy at level 1: kestro.open / dnaio (level 1) time", "FASTQ gzip level 1",
             "FASTQ gzip level 1", 0.7)):
        judge("Python package", what, find(copies, f"kestro.open {mine}"), find(copies, f"dnaio {theirs}"), wanted)
    kept = results.get("kept", {}).get("rows", [])
    for label in ("kestro.open", "_kestro"):
        judge("Python package", f"memory of short.fq's records kept in a list: {label} / dnaio peak RSS",
              find(kept, f"{label} records kept"), find(kept, "dnaio records kept"), 1.0, key="peak_rss_kb")


def write_report(path, results, facts, versions, notes, targets, args, chart_name, beside=None):
    out = []
    out.append("# kestro benchmark results\n")
    command = " ".join(["python3 bench/run.py"] + (sys.argv[1:] if args.argv is None else args.argv))
    out.append(f"Run of `{command}` on {results['date']}, "
               f"kestro `{results['revision']}`; {args.rounds} timed rounds per case after a warm-up "
               "round that checks every output (the gzip copies, about a minute each: "
               f"{min(args.rounds, GZIP_WRITE_ROUNDS)} rounds, checked in the last).\n")
    out.append("Times are wall-clock seconds of whole processes (start-up included), plain text read "
               "from the page cache, cases interleaved round by round. MB/s is plain text (the "
               "uncompressed size, also for gzip input) per second of the median; peak RSS is the "
               "largest over the rounds (GNU time's `%M`); CPU s is the median user + system time. "
               "Ratios are of medians: below 1.00 is faster than the reference. The targets are judged "
               "on wall-clock time; the CPU-time ratio, which waiting for a busy core does not "
               "inflate, is given beside it.\n")
    out.append(f"![throughput chart]({chart_name})\n")
    out.append("## Machine\n")
    machine = facts.get("machine_cores", facts["cores"])
    cores = f"{facts['cores']} cores" + (f" (of the machine's {machine})" if machine != facts["cores"] else "")
    out.append(f"- CPU: {facts['cpu']}, {cores}; memory {facts['memory_gib']} GiB; "
               f"kernel {facts['kernel']}")
    out.append(f"- load average before / after the run: {results['load_before']} / {results['load_after']} "
               "(the machine is shared, so only ratios within this run are meaningful)\n")
    out.append("## Versions\n")
    for key, value in versions.items():
        out.append(f"- {key}: {value}")
    out.append("")
    out.append("## Targets\n")
    out.append("| theme | target | measured | wanted | met |")
    out.append("|---|---|---:|---:|---|")
    for theme, what, value, wanted, met in targets:
        verdict = "yes" if met else ("not measured" if met is None else "**no**")
        out.append(f"| {theme} | {what} | {value} | {wanted} | {verdict} |")
    out.append("")
    out.append("## Records as views: the targets on both files\n")
    reads = results["manifest"][COMMAND_SOURCE]["records"]
    if beside:
        beside_reads = beside["manifest"][COMMAND_SOURCE]["records"]
        out.append(f"The view targets of this run ({reads:,} reads in {COMMAND_SOURCE}) beside those of the run on "
                   f"{beside_reads:,} reads ({beside['date']}, kestro `{beside['revision']}`, {beside['rounds']} "
                   "rounds). Each cell: the ratio of medians, the target, whether it is met. The Arrow lines are "
                   "in-process times (ARROW_RESULTS.md).\n")
    else:
        beside_reads = None
        out.append(f"The view targets of this run ({reads:,} reads). The Arrow lines are in-process times.\n")
    out.append(views_table(targets, beside["targets"] if beside else None, beside_reads, reads))
    out.append("")
    for name, group in results["read"].items():
        row = results["manifest"][name]
        out.append(f"## Reading {name}\n")
        if name.endswith(".gz"):
            out.append("kestro inflates with ISA-L on a worker thread of its own (so its CPU time can exceed "
                       "its wall time); kseq.h and seqtk inflate with zlib (`gzread`); dnaio reads gzip through "
                       "xopen with ISA-L's inflate (python-isal) in a thread of its own; the other Python peers "
                       "with whatever inflate their wheels bring.\n")
        out.append(f"{row['records']:,} records, {row['seq_bytes']:,} sequence bytes, "
                   f"{group['plain_bytes'] / 1e6:.0f} MB of plain text"
                   + (f" ({row['bytes'] / 1e6:.0f} MB gzip)" if name.endswith(".gz") else "")
                   + f"; largest record {group['largest_record']:,} bytes.\n")
        rows = group["rows"]
        out.append(format_table(rows, find(rows, "kseq.h"), find(rows, "dnaio")))
        out.append("")
    for group in ("pairs", "kept"):
        if results.get(group):
            rows = results[group]["rows"]
            out.append(f"## {results[group]['title']}\n")
            out.append(format_table(rows, None, find(rows, "dnaio pairs" if group == "pairs" else
                                                     "dnaio records kept")))
            out.append("")
    if results.get("copy"):
        out.append(f"## Writing copies of {COPY_SOURCE}\n")
        out.append("Each case reads the file and writes every record to a fresh file on tmpfs; FASTA one "
                   "line per sequence. gzip: kestro's C API and kestro.open write BGZF at the library's "
                   "default level and threads, or at level 1 where the case says so; dnaio at "
                   "`compression_level=6, open_threads=0` (level 1 in the level-1 cases), which xopen serves "
                   "with zlib-ng's deflate when python-zlib-ng is installed, as it is with dnaio's "
                   "dependencies. zlib -6 is the reference for gzip output: the same text compressed by "
                   "zlib at level 6 on one thread, as a writer through zlib's `gzwrite` at its default level "
                   "makes it (bench/py_write.py). MB/s counts the plain input text. The ratio columns "
                   "compare with dnaio writing the same output, and the output's size with zlib -6's.\n")
        out.append(copy_table(results["copy"]["rows"]))
        out.append("")
    if results.get("copy_genome"):
        out.append(f"## Writing copies of {GENOME_COPY_SOURCE}\n")
        out.append("The genome written as one-line FASTA, plain, gzip at the default level (dnaio at level 6) "
                   "and at level 1, as above.\n")
        out.append(copy_table(results["copy_genome"]["rows"]))
        out.append("")
    for name, group in results.get("commands", {}).items():
        out.append(f"## The kestro command on {name}\n")
        out.append("Each kestro case against its peer from Debian (single-threaded where it has `-j`), "
                   "output to /dev/null or, for split, four files on tmpfs; grep picks the names of every "
                   f"10th record, at most {GREP_IDS:,}. The ratio column compares with the peer case.\n")
        out.append(peer_table(group["rows"]))
        out.append("")
    if results.get("bgzf"):
        group = results["bgzf"]
        out.append(f"## Reading {group['title']}\n")
        out.append(f"The copy written by `kestro seq` ({group['bytes'] / 1e6:.0f} MB in 64 KiB blocks): kestro "
                   "inflates its blocks on the worker pool, several at once, and parses in the calling thread; "
                   "igzip -dc inflates on one thread to /dev/null. The target is stated for two cores.\n")
        out.append(peer_table(group["rows"]))
        out.append("")
    if results["failures"]:
        out.append("## Failures\n")
        for failure in results["failures"]:
            out.append(f"- **{failure}**")
        out.append("")
    if notes:
        out.append("## Notes\n")
        for note in notes:
            out.append(f"- {note}")
        out.append("")
    path.write_text("\n".join(out))


def peer_table(rows):
    """Rows each compared with the row named by its "peer"."""
    lines = ["| case | median s | min s | max s | CPU s | MB/s | peak RSS MB | time / peer | CPU / peer | checked |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for row in rows:
        reference = find(rows, row["peer"]) if row.get("peer") else None
        value, cpu = ratio(row, reference), ratio(row, reference, "cpu")
        lines.append(f"| {row['name']} | {row['median']:.3f} | {row['min']:.3f} | {row['max']:.3f} | "
                     f"{row['cpu']:.3f} | {row['mb_per_s']:.0f} | {row['peak_rss_kb'] / 1024:.1f} | "
                     f"{f'{value:.2f}' if value is not None else '–'} | "
                     f"{f'{cpu:.2f}' if cpu is not None else '–'} | {row['checked']} |")
    return "\n".join(lines)


def copy_table(rows):
    zlib = next((row for row in rows if row["name"].startswith("zlib -6")), None)
    lines = ["| case | median s | min s | max s | CPU s | MB/s | records/s | peak RSS MB | output MB "
             "| size / zlib -6 | time / dnaio | CPU / dnaio | checked |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for row in rows:
        reference = find(rows, f"dnaio {row['variant']}")
        value, cpu = ratio(row, reference), ratio(row, reference, "cpu")
        size = f"{row['output_bytes'] / 1e6:.1f}" if row["output_bytes"] is not None else "–"
        relative = (f"{row['output_bytes'] / zlib['output_bytes']:.3f}"
                    if zlib and zlib["output_bytes"] and row["output_bytes"] and "gzip" in row["variant"] else "–")
        lines.append(f"| {row['name']} | {row['median']:.3f} | {row['min']:.3f} | {row['max']:.3f} | "
                     f"{row['cpu']:.3f} | {row['mb_per_s']:.0f} | {per_second(row['records_per_s'])} | "
                     f"{row['peak_rss_kb'] / 1024:.1f} | {size} | {relative} | "
                     f"{f'{value:.2f}' if value is not None else '–'} | "
                     f"{f'{cpu:.2f}' if cpu is not None else '–'} | {row['checked']} |")
    return "\n".join(lines)


def make_chart(venv, results_json, chart_path, notes):
    result = subprocess.run([str(venv / "bin" / "python"), str(BENCH / "chart.py"), str(results_json),
                             str(chart_path)], capture_output=True, text=True)
    if result.returncode != 0:
        notes.append(f"the chart could not be drawn: {result.stderr.strip().splitlines()[-1:]}")


# ---------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small data and 3 rounds: about a minute")
    parser.add_argument("--data", type=Path, default=REPO / "bench-data",
                        help="where data, build tree and virtualenv live (default: bench-data/)")
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 5, quick 3)")
    parser.add_argument("--output", type=Path, default=None,
                        help="where RESULTS.md and the chart go (default bench/, quick: the data folder)")
    parser.add_argument("--gen", help="path of gen_data.py")
    parser.add_argument("--kestro-python", type=Path, default=REPO,
                        help="source tree to pip-install _kestro from (default: this repository)")
    parser.add_argument("--upgrade-peers", action="store_true", help="reinstall the Python peers from PyPI")
    parser.add_argument("--no-python", action="store_true", help="native cases only")
    parser.add_argument("--native-build", type=Path,
                        help="a build tree configured with -DKESTRO_BUILD_BENCH=ON to take the native programs from "
                        "(default: a Release tree of the benchmark's own in the data folder)")
    parser.add_argument("--cases", help="comma-separated case names to time (the others left out), in every "
                        "group and in bench/arrow_bench.py's tables")
    parser.add_argument("--short-reads", type=int, help="data with this many short reads (in DATA/short-N; "
                        "the generator's default is 2,500,000)")
    parser.add_argument("--beside", type=Path, help="the results.json of a run on other data, whose view targets "
                        "are shown beside this run's")
    parser.add_argument("--no-dask", action="store_true", help="leave out bench/arrow_bench.py's Dask cases")
    parser.add_argument("--inputs", help="comma-separated subset of inputs; 'copy' for the writing cases, "
                        "'commands' for the kestro command's, 'pairs' for paired reading, 'bgzf' for BGZF input, "
                        "'kept' for records kept in a list")
    args = parser.parse_args(argv)
    args.argv = argv
    if args.rounds is None:
        args.rounds = 3 if args.quick else 5

    data_dir = short_reads_dir(args.data, args.quick, args.short_reads)
    output_dir = args.output or (data_dir if args.quick else BENCH)
    output_dir.mkdir(parents=True, exist_ok=True)
    venv = args.data / "venv"
    notes = []

    if not os.access(TIME, os.X_OK):
        sys.exit(f"bench: {TIME} (GNU time, Debian time) is needed for the peak RSS; run bench/setup.sh")
    manifest = ensure_data(data_dir, find_generator(args.gen), args.quick, args.short_reads)
    references = load_references(data_dir, manifest)
    programs = build_native(args.native_build or args.data / "build", existing=args.native_build is not None)
    if "kseq_count" not in programs:
        notes.append("kseq.h not found (Debian libhts-dev): the kseq.h case is skipped; run bench/setup.sh")
    tools = {}
    for tool, package in DEBIAN_TOOLS.items():
        tools[tool] = shutil.which(tool)
        if not tools[tool]:
            notes.append(f"{tool} not found (Debian {package}): its cases are skipped; run bench/setup.sh")
    available = {} if args.no_python else ensure_venv(venv, args.upgrade_peers, args.kestro_python, notes)
    if args.no_python:
        notes.append("Python cases left out (--no-python)")

    scratch_root = Path("/dev/shm") if Path("/dev/shm").is_dir() else data_dir
    scratch = Path(tempfile.mkdtemp(prefix="kestro-bench-", dir=scratch_root))
    runner = Runner(manifest, references, scratch)
    wanted = set(args.inputs.split(",")) if args.inputs else None
    names = set(args.cases.split(",")) if args.cases else None
    if names:
        notes.append(f"only these cases were timed (--cases): {', '.join(sorted(names))}")
    results = {"date": time.strftime("%Y-%m-%d %H:%M"), "revision": git_revision(), "rounds": args.rounds,
               "load_before": " ".join(f"{x:.2f}" for x in os.getloadavg()), "read": {}, "failures": [],
               "manifest": manifest, "quick": args.quick}
    try:
        # The program's own footprint, for the memory target.
        baseline_rss = None
        if "kestro_count" in programs:
            tiny = Case("baseline", "native", [str(programs["kestro_count"]), "count", str(REPO / "data/sample.fq")], "none")
            baseline_rss = min(runner.run(tiny, COPY_SOURCE, validate=False)[1] for _ in range(3))
        for name in PLAIN_INPUTS + GZIP_INPUTS:
            if wanted and name not in wanted:
                continue
            cases = selected(read_cases(name, str(data_dir / name), tools, programs, venv, available), names)
            run_group(name, name, cases, runner, args.rounds)
            plain = name[:-3] if name.endswith(".gz") else name
            plain_bytes = manifest[plain]["bytes"]
            rows = [r for r in (summarise(c, plain_bytes, manifest[name]["records"]) for c in cases) if r]
            results["read"][name] = {"rows": rows, "plain_bytes": plain_bytes,
                                     "largest_record": largest_record(cases)}
            results["failures"] += [f"{c.name} on {name}: {c.failure}" for c in cases if c.failure]
        if "kestro" in programs and (not wanted or "bgzf" in wanted):
            bgzf_path = bgzf_copy(programs, data_dir)
            cases = selected(bgzf_cases(str(bgzf_path), tools, programs), names)
            title = f"{COMMAND_SOURCE} as BGZF written by kestro"
            # Checked against the gzip input's records and text: the same.
            run_group(title, COMMAND_SOURCE + ".gz", cases, runner, args.rounds)
            rows = [r for r in (summarise(c, manifest[COMMAND_SOURCE]["bytes"], manifest[COMMAND_SOURCE]["records"])
                                for c in cases) if r]
            for row in rows:
                row["peer"] = "igzip -dc" if row["name"] != "igzip -dc" else None
            results["bgzf"] = {"rows": rows, "title": title, "bytes": bgzf_path.stat().st_size}
            results["failures"] += [f"{c.name} on {title}: {c.failure}" for c in cases if c.failure]
        for group, title, name, make in (("pairs", "Pairs of short.fq.gz", "short.fq.gz", pair_cases),
                                          ("kept", "Records of short.fq kept in a list", "short.fq", kept_cases)):
            if args.no_python or (wanted and group not in wanted):
                continue
            cases = selected(make(str(data_dir / name), venv, available), names)
            run_group(title, name, cases, runner, args.rounds)
            plain = name[:-3] if name.endswith(".gz") else name
            rows = [r for r in (summarise(c, manifest[plain]["bytes"], manifest[name]["records"]) for c in cases) if r]
            results[group] = {"rows": rows, "title": title}
            results["failures"] += [f"{c.name}: {c.failure}" for c in cases if c.failure]
        if not wanted or "copy" in wanted:
            out_dir = scratch / "copies"
            out_dir.mkdir()
            cases = selected(copy_cases(str(data_dir / COPY_SOURCE), out_dir, programs, tools, venv, available,
                                        references, manifest), names)
            run_group(f"copies of {COPY_SOURCE}", COPY_SOURCE, cases, runner, args.rounds)
            plain_bytes = manifest[COPY_SOURCE]["bytes"]
            rows = [r for r in (summarise(c, plain_bytes, manifest[COPY_SOURCE]["records"]) for c in cases) if r]
            results["copy"] = {"rows": rows}
            results["failures"] += [f"{c.name}: {c.failure}" for c in cases if c.failure]
            out_dir = scratch / "genome-copies"
            out_dir.mkdir()
            cases = selected(genome_copy_cases(str(data_dir / GENOME_COPY_SOURCE), out_dir, programs, venv,
                                               available, references), names)
            run_group(f"copies of {GENOME_COPY_SOURCE}", GENOME_COPY_SOURCE, cases, runner, args.rounds)
            plain_bytes = manifest[GENOME_COPY_SOURCE]["bytes"]
            rows = [r for r in (summarise(c, plain_bytes, manifest[GENOME_COPY_SOURCE]["records"]) for c in cases)
                    if r]
            results["copy_genome"] = {"rows": rows}
            results["failures"] += [f"{c.name}: {c.failure}" for c in cases if c.failure]
        if not wanted or "commands" in wanted:
            out_dir = scratch / "commands"
            out_dir.mkdir()
            results["commands"] = {}
            for name in (COMMAND_SOURCE, COMMAND_SOURCE + ".gz"):
                threads_path = None
                if name.endswith(".gz") and "kestro" in programs:
                    # The same records as BGZF, written by kestro, for the cases in parts.
                    threads_path = str(bgzf_copy(programs, data_dir))
                cases = selected(command_cases(name, str(data_dir / name), data_dir, out_dir, programs, tools,
                                               threads_path), names)
                run_group(f"commands on {name}", name, cases, runner, args.rounds)
                plain_bytes = manifest[COMMAND_SOURCE]["bytes"]
                rows = [r for r in (summarise(c, plain_bytes, manifest[name]["records"]) for c in cases) if r]
                peers = {c.name: c.peer for c in cases}
                for row in rows:
                    row["peer"] = peers[row["name"]]
                results["commands"][name] = {"rows": rows}
                results["failures"] += [f"{c.name} on {name}: {c.failure}" for c in cases if c.failure]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    results["load_after"] = " ".join(f"{x:.2f}" for x in os.getloadavg())

    versions = {"kestro": results["revision"], "compiler": compiler_version()}
    for label, package in (("zlib (Debian zlib1g)", "zlib1g"), ("kseq.h (Debian libhts-dev)", "libhts-dev"),
                           ("seqtk", "seqtk"), ("seqkit", "seqkit"), ("igzip (Debian isal)", "isal"),
                           ("gzip", "gzip"), ("coreutils (cat, wc)", "coreutils")):
        versions[label] = debian_version(package) or "not installed"
    versions["zlib -6 reference (py_write.py zlib)"] = f"Python {platform.python_version()}, zlib {zlib.ZLIB_RUNTIME_VERSION}"
    if not args.no_python:
        for key, value in python_versions(venv).items():
            versions[f"{key} (PyPI)" if key != "python" else "Python"] = value
    arrow_status = 0
    if not args.no_python and (not wanted or "arrow" in wanted):
        # Arrow tables and Dask: bench/arrow_bench.py (which also runs alone),
        # with its own report; its tables are judged with the view targets.
        arrow_args = (["--quick"] if args.quick else []) + ["--data", str(args.data), "--rounds", str(args.rounds),
                                                            "--output", str(output_dir)]
        arrow_args += ["--short-reads", str(args.short_reads)] if args.short_reads else []
        arrow_args += ["--cases", args.cases] if args.cases else []
        arrow_args += ["--no-dask"] if args.no_dask else []
        arrow_status = arrow_bench.main(arrow_args)
        arrow_json = output_dir / "arrow_results.json"
        if arrow_json.exists():
            results["arrow"] = json.loads(arrow_json.read_text())["tables"]
    targets = evaluate_targets(results, baseline_rss)
    results["targets"] = [list(t) for t in targets]
    results["versions"] = versions
    results["machine"] = machine_facts()
    results_json = output_dir / "results.json"
    results_json.write_text(json.dumps(results, indent=1))
    chart_name = "results.png"
    if not args.no_python:
        make_chart(venv, results_json, output_dir / chart_name, notes)
    beside = json.loads(args.beside.read_text()) if args.beside else None
    write_report(output_dir / "RESULTS.md", results, results["machine"], versions, notes, targets, args, chart_name,
                 beside)
    log(f"bench: wrote {output_dir / 'RESULTS.md'}")
    for theme, what, value, wanted_value, met in targets:
        log(f"  {theme}: {what}: {value} (wanted {wanted_value}) "
            f"{'met' if met else ('not measured' if met is None else 'MISSED')}")
    if results["failures"]:
        log("bench: FAILED cases (their outputs were wrong; see RESULTS.md):")
        for failure in results["failures"]:
            log(f"  {failure}")
        return 1
    return arrow_status


def bgzf_copy(programs, data_dir):
    """The command source as BGZF, written by kestro (once)."""
    path = data_dir / (COMMAND_SOURCE + ".bgzf.gz")
    if not path.exists():
        subprocess.run([str(programs["kestro"]), "seq", "-q", str(data_dir / COMMAND_SOURCE), "-o", str(path)],
                       check=True)
    return path


def largest_record(cases):
    """The largest record of the input (name, comment, sequence and quality
    bytes) as kestro_count reported it; its C++ and view loops and kseq_count, when they ran, must agree."""
    sizes = {int(c.last_text.split()[3]) for c in cases
             if c.name in ("kestro (C API)", CPP_CASE, VIEW_CASE, "kseq.h") and not c.failure and c.last_text}
    if len(sizes) > 1:
        raise BenchFailure(f"kestro_count (C and C++) and kseq_count disagree on the largest record: {sizes}")
    return sizes.pop() if sizes else 0


if __name__ == "__main__":
    sys.exit(main())
