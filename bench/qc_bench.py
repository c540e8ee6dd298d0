#!/usr/bin/env python3
"""Times `kestro qc` against FastQC and fastp on generated short reads, plain
and gzip, and `kestro qc` alone on long ONT-like reads.

    python3 bench/qc_bench.py                      # 250,000 reads, 3 rounds
    python3 bench/qc_bench.py --reads 2500000      # the issue's size

Every tool runs on one thread, whole processes, interleaved (kestro, FastQC,
fastp, kestro, ... per round), timed with GNU time for the peak RSS. fastp
runs with its trimming and filtering off (-A -G -Q -L), no output file (no
-o) and its JSON and HTML reports on; FastQC with -t 1 and its zip file
left unextracted. The medians go to standard output as a Markdown table and
to bench/qc_results.json. fastqc and fastp come from bench/setup.sh; a
missing one is skipped with a note.
"""
import argparse
import gzip
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
KESTRO = os.environ.get("KESTRO_CLI", str(REPO / "build" / "cli" / "kestro"))
ACGT = bytes(b"ACGT"[i % 4] for i in range(256))


def short_reads(path, count, length=150, seed=1):
    """Illumina-like reads: qualities falling along the read, a few N, an
    adapter in some reads, some duplicates."""
    rng = random.Random(seed)
    adapter = b"AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC"
    profile = [max(2, 38 - i // 12) for i in range(length)]
    with open(path, "wb") as out:
        previous = b""
        for i in range(count):
            if previous and rng.random() < 0.05:
                sequence = previous
            else:
                sequence = bytearray(rng.randbytes(length).translate(ACGT))
                if rng.random() < 0.03:
                    sequence[rng.randrange(length)] = ord("N")
                if rng.random() < 0.1:
                    at = rng.randrange(60, length)
                    sequence[at:] = (adapter * 5)[:length - at]
                sequence = bytes(sequence)
            previous = sequence
            noise = rng.randbytes(length)
            quality = bytes(33 + max(2, min(41, p + (n % 9) - 4)) for p, n in zip(profile, noise))
            out.write(b"@read%d\n%s\n+\n%s\n" % (i, sequence, quality))


def long_reads(path, count, length=100_000, seed=2):
    rng = random.Random(seed)
    with open(path, "wb") as out:
        for i in range(count):
            n = rng.randint(length // 2, length * 3 // 2)
            quality = bytes(33 + 5 + b % 20 for b in rng.randbytes(n))
            out.write(b"@ont%d\n%s\n+\n%s\n" % (i, rng.randbytes(n).translate(ACGT), quality))


def timed(command, workdir):
    """(wall seconds, CPU seconds (user + system), peak RSS in MB) of one run
    under GNU time. On a shared machine the CPU time is the steadier figure."""
    stats = Path(workdir) / "time.txt"
    result = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", str(stats), *command], cwd=workdir,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{result.stderr.decode()[-2000:]}")
    seconds, user, system, kilobytes = stats.read_text().split()[-4:]
    return float(seconds), float(user) + float(system), int(kilobytes) / 1024


def commands(tool, path, out):
    if tool == "kestro qc":
        return [KESTRO, "qc", "-q", "-o", out, path]
    if tool == "FastQC":
        return ["fastqc", "-q", "-t", "1", "-o", out, path]
    return ["fastp", "-i", path, "-w", "1", "-A", "-G", "-Q", "-L", "-j", f"{out}/fastp.json",
            "-h", f"{out}/fastp.html"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=250_000)
    parser.add_argument("--long-reads", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    tools = ["kestro qc"]
    notes = []
    for tool, program in (("FastQC", "fastqc"), ("fastp", "fastp")):
        if shutil.which(program):
            tools.append(tool)
        else:
            notes.append(f"{tool} is not installed (bench/setup.sh): skipped")

    results = []
    with tempfile.TemporaryDirectory(prefix="qc_bench.") as work:
        plain = f"{work}/short.fq"
        short_reads(plain, args.reads)
        with open(plain, "rb") as f, gzip.open(f"{plain}.gz", "wb", compresslevel=6) as g:
            shutil.copyfileobj(f, g)
        long_path = f"{work}/long.fq"
        long_reads(long_path, args.long_reads)
        cases = [(plain, tools), (f"{plain}.gz", tools), (long_path, ["kestro qc"])]
        for path, case_tools in cases:
            times = {tool: [] for tool in case_tools}
            cpu = {tool: [] for tool in case_tools}
            memory = {tool: [] for tool in case_tools}
            for _ in range(args.rounds):
                for tool in case_tools:
                    out = f"{work}/out"
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    seconds, cpu_seconds, megabytes = timed(commands(tool, path, out), work)
                    times[tool].append(seconds)
                    cpu[tool].append(cpu_seconds)
                    memory[tool].append(megabytes)
            for tool in case_tools:
                results.append({"input": os.path.basename(path), "tool": tool,
                                "median_s": statistics.median(times[tool]), "min_s": min(times[tool]),
                                "max_s": max(times[tool]), "median_cpu_s": statistics.median(cpu[tool]),
                                "peak_rss_mb": max(memory[tool])})

    print(f"# kestro qc against FastQC and fastp ({args.reads} reads of 150 bp; {args.long_reads} long reads "
          f"of 50-150 kb; {args.rounds} rounds, one thread; {platform.machine()}, {len(os.sched_getaffinity(0))} cores)\n")
    print("| input | tool | median s | min s | max s | CPU s | peak RSS MB | kestro / tool (s) | (CPU) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for row in results:
        ours = next(r for r in results if r["input"] == row["input"] and r["tool"] == "kestro qc")
        ratio = ours["median_s"] / row["median_s"] if row["median_s"] > 0 else float("nan")
        cpu_ratio = ours["median_cpu_s"] / row["median_cpu_s"] if row["median_cpu_s"] > 0 else float("nan")
        row["kestro_ratio"], row["kestro_cpu_ratio"] = ratio, cpu_ratio
        print(f"| {row['input']} | {row['tool']} | {row['median_s']:.2f} | {row['min_s']:.2f} | "
              f"{row['max_s']:.2f} | {row['median_cpu_s']:.2f} | {row['peak_rss_mb']:.0f} | {ratio:.3f} | "
              f"{cpu_ratio:.3f} |")
    for note in notes:
        print(f"\n{note}")
    with open(REPO / "bench" / "qc_results.json", "w") as f:
        json.dump({"reads": args.reads, "long_reads": args.long_reads, "rounds": args.rounds,
                   "cores": len(os.sched_getaffinity(0)), "results": results, "notes": notes}, f, indent=1)


if __name__ == "__main__":
    main()
