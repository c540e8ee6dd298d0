"""The cases of bench/run.py's reading and writing benchmark: for each input,
the processes to time and how the Runner checks each one's output.

- read_cases: reading each input to its counts (kestro's C and C++ faces,
  kseq.h, seqtk, seqkit, the Python peers) beside cat, wc -l and gzip -dc;
- bgzf_cases: BGZF input written by kestro, the C loop beside igzip -dc;
- pair_cases, kept_cases: paired reading and records kept in a list, from
  Python;
- copy_cases, zlib_case, level_1_cases, genome_copy_cases: writing copies,
  plain and gzip, against zlib -6 and dnaio;
- command_cases: the kestro command against seqkit and seqtk.

It imports only bench/harness.py.
"""
import os
import sys

from harness import BENCH, COMMAND_SOURCE, COPY_SOURCE, PYTHON_PEERS, Case

# Compressing 0.9 GB at level 6 takes about a minute a case: these get three
# rounds and are checked in their last one instead of a warm-up.
GZIP_WRITE_ROUNDS = 3

# The kestro command's cases (kestro stats, seq, grep, sample and split
# against seqkit and seqtk, single-threaded where they have -j): on the
# short reads, and stats also on their gzip form. Beside them, kestro stats
# -j 2 on one file (read in parts on two threads) against -j 1, plain and
# BGZF.
THREADS_CASE, THREADS_BASELINE = "kestro stats -j 2", "kestro stats -j 1"
# The same count through the C++ face, kestro.hpp: a range-for over its Reader.
CPP_CASE = "kestro (C++ kestro.hpp)"
# The same count through the C API's views of records (kestroReadView).
VIEW_CASE = "kestro (C API views)"


def read_cases(input_name, path, tools, programs, venv, available):
    gz = input_name.endswith(".gz")
    cases = []
    if gz:
        if tools.get("gzip"):
            cases.append(Case("gzip -dc", "limit", ["gzip", "-dc", path], "md5", output="stdout"))
        if tools.get("igzip"):
            cases.append(Case("igzip -dc", "limit", ["igzip", "-dc", path], "md5", output="stdout"))
    else:
        cases.append(Case("cat", "limit", ["cat", path], "md5", output="stdout"))
        cases.append(Case("wc -l", "limit", ["wc", "-l", path], "lines"))
    if "kestro_count" in programs:
        cases.append(Case("kestro (C API)", "native", [str(programs["kestro_count"]), "count", path], "counts"))
        cases.append(Case(CPP_CASE, "native", [str(programs["kestro_count"]), "--cpp", "count", path], "counts"))
        cases.append(Case(VIEW_CASE, "native", [str(programs["kestro_count"]), "--view", "count", path], "counts"))
    if "kseq_count" in programs:
        cases.append(Case("kseq.h", "native", [str(programs["kseq_count"]), path], "counts"))
    if tools.get("seqtk"):
        cases.append(Case("seqtk seq", "native", ["seqtk", "seq", path], "records-text", output="stdout"))
    if tools.get("seqkit"):
        cases.append(Case("seqkit stats -j 1", "native", ["seqkit", "stats", "-j", "1", "-T", path], "seqkit"))
    python = str(venv / "bin" / "python")
    labels = {"_kestro": "_kestro readOne", "kestro": "kestro.open", "pyfastx": "pyfastx.Fastx",
              "mappy": "mappy.fastx_read", "pysam": "pysam.FastxFile", "biopython": "Biopython (low-level parsers)"}
    for peer in ["_kestro", "kestro"] + PYTHON_PEERS:
        if available.get(peer):
            cases.append(Case(labels.get(peer, peer), "python",
                              [python, str(BENCH / "py_read.py"), peer, path], "counts"))
    return cases


def bgzf_cases(path, tools, programs):
    """BGZF input as kestro writes it (blocks inflated on the worker pool)
    read to its counts by the C loop, beside igzip -dc."""
    cases = []
    if tools.get("igzip"):
        cases.append(Case("igzip -dc", "limit", ["igzip", "-dc", path], "md5", output="stdout"))
    if "kestro_count" in programs:
        cases.append(Case("kestro (C API)", "native", [str(programs["kestro_count"]), "count", path], "counts"))
    return cases


def pair_cases(path, venv, available):
    """Paired reading: the same gzip file as both mates (the ids match)."""
    python = str(venv / "bin" / "python")
    return [Case(f"{label} pairs", "python", [python, str(BENCH / "py_read.py"), peer, path, path], "counts-pairs")
            for peer, label in (("kestro", "kestro.open"), ("dnaio", "dnaio")) if available.get(peer)]


def kept_cases(path, venv, available):
    """Every record of the file kept in a list: the peak RSS is what the
    records cost."""
    python = str(venv / "bin" / "python")
    return [Case(f"{label} records kept", "python", [python, str(BENCH / "py_read.py"), "--keep", peer, path],
                 "counts") for peer, label in (("_kestro", "_kestro"), ("kestro", "kestro.open"), ("dnaio", "dnaio"))
            if available.get(peer)]


def copy_cases(source, out_dir, programs, tools, venv, available, references, manifest):
    fastq = {"md5": manifest[COPY_SOURCE]["md5"], "bytes": manifest[COPY_SOURCE]["bytes"]}
    fasta = references["copy_fasta"]
    # References: the same text copied by cat (the file system's floor) and
    # compressed by zlib at level 6 on one thread (py_write.py zlib: the
    # speed and size of writing through zlib's gzwrite at its default level).
    cases = [Case("cat (limit) FASTQ", "limit", ["cat", source], "none",
                  output="stdout-file:" + str(out_dir / "cat.fq"), expect=fastq, variant="FASTQ")]
    cases.append(zlib_case(venv, source, str(out_dir / "zlib.fq.gz"), "fastq", fastq, "FASTQ gzip"))
    formats = [("fastq", False, fastq), ("fasta", False, fasta), ("fastq", True, fastq)]
    for fmt, gz, expect in formats:
        suffix = (".fq" if fmt == "fastq" else ".fa") + (".gz" if gz else "")
        label = f"{fmt.upper()}{' gzip' if gz else ''}"
        if "kestro_count" in programs:
            out = str(out_dir / f"kestro{suffix}")
            argv = [str(programs["kestro_count"]), "copy", source, out, fmt] + (["gzip"] if gz else [])
            cases.append(Case(f"kestro (C API) {label}", "native", argv, "counts", output=out,
                              expect=expect, gzip_output=gz, max_rounds=GZIP_WRITE_ROUNDS if gz else None,
                              variant=label))
        for library, label_prefix in (("kestro", "kestro.open"), ("dnaio", "dnaio")):
            if not available.get(library):
                continue
            out = str(out_dir / f"{library}{suffix}")
            argv = [str(venv / "bin" / "python"), str(BENCH / "py_write.py"), library, source, out, fmt]
            argv += ["gzip"] if gz else []
            cases.append(Case(f"{label_prefix} {label}", "python", argv, "counts", output=out,
                              expect=expect, gzip_output=gz, max_rounds=GZIP_WRITE_ROUNDS if gz else None,
                              variant=label))
        if tools.get("seqtk") and not gz:
            argv = ["seqtk", "seq"] + (["-A"] if fmt == "fasta" else []) + [source]
            cases.append(Case(f"seqtk seq{' -A' if fmt == 'fasta' else ''} {label}", "native", argv,
                              "none", output="stdout-file:" + str(out_dir / f"seqtk{suffix}"),
                              expect=expect, variant=label))
    # FASTQ gzip at level 1 (dnaio's default level).
    cases += level_1_cases(source, out_dir, "fastq", fastq, programs, venv, available, ("kestro", "dnaio"))
    # The same plain copies into /dev/null: the writers' own cost, without
    # the file system's (which the copies above and cat pay alike). Only the
    # counts are checked here; the text is checked above.
    for fmt in ("fastq", "fasta"):
        label = f"{fmt.upper()} to /dev/null"
        if "kestro_count" in programs:
            argv = [str(programs["kestro_count"]), "copy", source, os.devnull, fmt]
            cases.append(Case(f"kestro (C API) {label}", "native", argv, "counts", variant=label))
        if available.get("dnaio"):
            argv = [str(venv / "bin" / "python"), str(BENCH / "py_write.py"), "dnaio", source, os.devnull, fmt]
            cases.append(Case(f"dnaio {label}", "python", argv, "counts", variant=label))
    return cases


def zlib_case(venv, source, out, fmt, expect, variant):
    argv = [sys.executable, str(BENCH / "py_write.py"), "zlib", source, out, fmt, "gzip", "6"]
    return Case(f"zlib -6 (reference) {variant}", "limit", argv, "counts", output=out, expect=expect,
                gzip_output=True, max_rounds=GZIP_WRITE_ROUNDS, variant=variant)


def level_1_cases(source, out_dir, fmt, expect, programs, venv, available, libraries):
    """gzip copies at level 1: kestro's C API and the Python libraries named."""
    suffix = ".fq.gz" if fmt == "fastq" else ".fa.gz"
    label = f"{fmt.upper()} gzip level 1"
    cases = []
    if "kestro_count" in programs:
        out = str(out_dir / f"kestro-1{suffix}")
        argv = [str(programs["kestro_count"]), "copy", source, out, fmt, "gzip", "1"]
        cases.append(Case(f"kestro (C API) {label}", "native", argv, "counts", output=out, expect=expect,
                          gzip_output=True, max_rounds=GZIP_WRITE_ROUNDS, variant=label))
    for library, label_prefix in (("kestro", "kestro.open"), ("dnaio", "dnaio")):
        if library in libraries and available.get(library):
            out = str(out_dir / f"{library}-1{suffix}")
            argv = [str(venv / "bin" / "python"), str(BENCH / "py_write.py"), library, source, out, fmt, "gzip", "1"]
            cases.append(Case(f"{label_prefix} {label}", "python", argv, "counts", output=out,
                              expect=expect, gzip_output=True, max_rounds=GZIP_WRITE_ROUNDS, variant=label))
    return cases


def genome_copy_cases(source, out_dir, programs, venv, available, references):
    """The genome written as one-line FASTA: plain (the memory reference),
    gzip at the default level and at level 1, against zlib -6 and dnaio."""
    expect = references["genome_fasta"]
    cases = [zlib_case(venv, source, str(out_dir / "zlib.fa.gz"), "fasta", expect, "FASTA gzip")]
    for gz in (False, True):
        label = "FASTA gzip" if gz else "FASTA"
        suffix = ".fa.gz" if gz else ".fa"
        if "kestro_count" in programs:
            out = str(out_dir / f"kestro{suffix}")
            argv = [str(programs["kestro_count"]), "copy", source, out, "fasta"] + (["gzip"] if gz else [])
            cases.append(Case(f"kestro (C API) {label}", "native", argv, "counts", output=out, expect=expect,
                              gzip_output=gz, max_rounds=GZIP_WRITE_ROUNDS if gz else None, variant=label))
        if gz and available.get("dnaio"):
            out = str(out_dir / "dnaio.fa.gz")
            argv = [str(venv / "bin" / "python"), str(BENCH / "py_write.py"), "dnaio", source, out, "fasta", "gzip"]
            cases.append(Case(f"dnaio {label}", "python", argv, "counts", output=out, expect=expect,
                              gzip_output=True, max_rounds=GZIP_WRITE_ROUNDS, variant=label))
    cases += level_1_cases(source, out_dir, "fasta", expect, programs, venv, available, ("dnaio",))
    return cases


def command_cases(input_name, path, data_dir, out_dir, programs, tools, threads_path=None):
    """The kestro command against seqkit and seqtk on one input: each kestro
    case names its peer case; a peer that is not installed is left out. The
    cases of one file in parts on threads read `threads_path` (default the
    input): a gzip input's BGZF copy, since other gzip is one part."""
    kestro = str(programs["kestro"]) if "kestro" in programs else None
    split_dirs = (str(out_dir / "kestro-split"), str(out_dir / "seqkit-split"))
    # (kestro case, its arguments, its check; peer case, its command, its check, where the peer comes from)
    pairs = [("kestro stats -a", ["stats", "-a", "-T", path], "kestro-stats",
              "seqkit stats -a -j 1", ["seqkit", "stats", "-a", "-j", "1", "-T", path], "seqkit", "seqkit")]
    if input_name == COMMAND_SOURCE:
        ids = str(data_dir / "grep_ids.txt")
        pairs += [
            ("kestro seq -m 100 -Q 20", ["seq", "-m", "100", "-Q", "20", path], "filter",
             "seqkit seq -m 100 -Q 20 -j 1", ["seqkit", "seq", "-m", "100", "-Q", "20", "-j", "1", path],
             "filter-peer", "seqkit"),
            ("kestro grep -f", ["grep", "-f", ids, path], "grep",
             "seqkit grep -j 1 -f", ["seqkit", "grep", "-j", "1", "-f", ids, path], "grep", "seqkit"),
            ("kestro sample -p 0.1", ["sample", "-p", "0.1", path], "sample",
             "seqtk sample 0.1", ["seqtk", "sample", path, "0.1"], "sample", "seqtk"),
            ("kestro split -p 4", ["split", "-p", "4", path, "-O", split_dirs[0]], "split",
             "seqkit split2 -p 4 -j 1", ["seqkit", "split2", "-p", "4", "-j", "1", "-f", path, "-O", split_dirs[1]],
             "split", "seqkit"),
        ]
    cases = []
    for name, argv, check, peer_name, peer_argv, peer_check, peer_tool in pairs:
        have_peer = bool(tools.get(peer_tool))
        if kestro:
            cases.append(Case(name, "native", [kestro] + argv, check,
                              output="stdout" if check in ("filter", "grep", "sample") else None,
                              peer=peer_name if have_peer else None,
                              clear=split_dirs[0] if check == "split" else None))
        if have_peer:
            cases.append(Case(peer_name, "native", peer_argv, peer_check,
                              output="stdout" if peer_check in ("filter-peer", "grep", "sample") else None,
                              clear=split_dirs[1] if peer_check == "split" else None))
    if kestro:
        # One file in parts on two threads against one thread.
        parts = threads_path or path
        cases.append(Case(THREADS_BASELINE, "native", [kestro, "stats", "-T", "-j", "1", parts], "kestro-stats"))
        cases.append(Case(THREADS_CASE, "native", [kestro, "stats", "-T", "-j", "2", parts], "kestro-stats",
                          peer=THREADS_BASELINE))
    return cases
