"""Copies a FASTQ file with dnaio's writer, for the writing benchmark.

    python py_write.py IN OUT fastq|fasta [gzip]

FASTA is written one line per sequence, gzip at level 6 in this process
(zlib's default level, the one kestro writes), so that both sides do the same
work. Prints records, sequence bytes and quality bytes, tab-separated.
"""
import sys

import dnaio


def main(argv):
    if len(argv) not in (3, 4) or argv[2] not in ("fastq", "fasta") or argv[3:] not in ([], ["gzip"]):
        sys.exit("usage: py_write.py IN OUT fastq|fasta [gzip]")
    source, target, fileformat = argv[:3]
    gzip = argv[3:] == ["gzip"]
    records = seq = qual = 0
    # dnaio compresses by the output's suffix alone.
    if gzip != target.endswith(".gz"):
        sys.exit("py_write.py: a gzip output needs the .gz suffix, a plain one must lack it")
    options = {"fileformat": fileformat, "mode": "w", "compression_level": 6, "open_threads": 0}
    with dnaio.open(source) as reader, dnaio.open(target, **options) as writer:
        for r in reader:
            records += 1
            seq += len(r.sequence)
            qual += len(r.qualities)
            writer.write(r)
    print("%d\t%d\t%d" % (records, seq, qual))


if __name__ == "__main__":
    main(sys.argv[1:])
