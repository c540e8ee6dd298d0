#!/usr/bin/env python3
"""Runs the C++ examples on the sample data and checks what they print and
write against a plain reading of the same files here.

    check_examples.py COUNT_RECORDS TRIM_READS DATA_DIR
"""
import gzip
import os
import subprocess
import sys
import tempfile


def fastq_records(text):
    """(header, sequence, quality) of a FASTQ file of four-line records."""
    lines = text.split("\n")
    assert lines[-1] == "" and len(lines) % 4 == 1, "the sample is four lines to a record"
    return [(lines[i][1:], lines[i + 1], lines[i + 3]) for i in range(0, len(lines) - 1, 4)]


def fasta_lengths(text):
    lengths = []
    for line in text.split("\n"):
        if line.startswith(">"):
            lengths.append(0)
        elif lengths:
            lengths[-1] += len(line)
    return lengths


def run(argv, stdin=None):
    result = subprocess.run(argv, stdin=stdin, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)}: exit status {result.returncode}: {result.stderr}")
    return result.stdout


def main():
    count_records, trim_reads, data = sys.argv[1:4]
    fq_text = gzip.open(os.path.join(data, "sample.fq.gz"), "rt").read()
    fq = fastq_records(fq_text)
    fa_lengths = fasta_lengths(gzip.open(os.path.join(data, "sample.fa.gz"), "rt").read())
    failures = []

    def expect(what, got, wanted):
        if got != wanted:
            failures.append(f"{what}: got {got!r}, wanted {wanted!r}")

    fq_counts = f"{len(fq)} records, {sum(len(s) for _, s, _ in fq)} bases\n"
    fa_counts = f"{len(fa_lengths)} records, {sum(fa_lengths)} bases\n"
    expect("count_records sample.fq.gz", run([count_records, os.path.join(data, "sample.fq.gz")]), fq_counts)
    expect("count_records sample.fa.gz", run([count_records, os.path.join(data, "sample.fa.gz")]), fa_counts)
    with open(os.path.join(data, "sample.fq.gz"), "rb") as stdin:
        expect("count_records < sample.fq.gz", run([count_records], stdin=stdin), fq_counts)

    with tempfile.TemporaryDirectory() as scratch:
        for min_quality in (0, 30, 40):
            out = os.path.join(scratch, f"trimmed{min_quality}.fq.gz")
            printed = run([trim_reads, os.path.join(data, "sample.fq.gz"), out, str(min_quality)])
            expected, kept, cut = [], 0, 0
            for header, sequence, quality in fq:
                keep = len(sequence)
                while keep > 0 and ord(quality[keep - 1]) - 33 < min_quality:
                    keep -= 1
                cut += len(sequence) - keep
                if keep:
                    kept += 1
                    expected.append(f"@{header}\n{sequence[:keep]}\n+\n{quality[:keep]}\n")
            expect(f"trim_reads {min_quality} output", gzip.open(out, "rt").read(), "".join(expected))
            expect(f"trim_reads {min_quality} summary", printed,
                   f"{len(fq)} reads in, {kept} written, {cut} bases cut\n")
            if min_quality == 40 and not 0 < cut < sum(len(s) for _, s, _ in fq):
                failures.append(f"the sample cuts {cut} bases at quality 40: it no longer tests trimming")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
