"""Copies a FASTQ file with a Python library's writer, for the writing benchmark.

    python py_write.py LIBRARY IN OUT fastq|fasta [gzip [LEVEL]]

LIBRARY is dnaio or kestro (the kestro package). FASTA is written one line
per sequence. gzip compresses in this process: dnaio at LEVEL (default 6,
zlib's default level, with open_threads=0), kestro at LEVEL or, without one,
at its own default level and threads. Prints records, sequence bytes and
quality bytes, tab-separated.
"""
import sys


def copy_dnaio(source, target, fileformat, level):
    import dnaio

    records = seq = qual = 0
    # dnaio compresses by the output's suffix alone.
    options = {"fileformat": fileformat, "mode": "w", "compression_level": level or 6, "open_threads": 0}
    with dnaio.open(source) as reader, dnaio.open(target, **options) as writer:
        for r in reader:
            records += 1
            seq += len(r.sequence)
            qual += len(r.qualities)
            writer.write(r)
    return records, seq, qual


def copy_kestro(source, target, fileformat, level):
    import kestro

    records = seq = qual = 0
    with kestro.open(source) as reader, \
            kestro.open(target, mode="w", fileformat=fileformat, compression_level=level) as writer:
        for r in reader:
            records += 1
            seq += len(r.sequence)
            qual += len(r.qualities)
            writer.write(r)
    return records, seq, qual


WRITERS = {"dnaio": copy_dnaio, "kestro": copy_kestro}


def main(argv):
    if (len(argv) not in (4, 5, 6) or argv[0] not in WRITERS or argv[3] not in ("fastq", "fasta")
            or argv[4:5] not in ([], ["gzip"]) or (len(argv) == 6 and not argv[5].isdigit())):
        sys.exit("usage: py_write.py {dnaio,kestro} IN OUT fastq|fasta [gzip [LEVEL]]")
    library, source, target, fileformat = argv[:4]
    gzip = argv[4:5] == ["gzip"]
    level = int(argv[5]) if len(argv) == 6 else None
    # Both libraries compress by the output's suffix.
    if gzip != target.endswith(".gz"):
        sys.exit("py_write.py: a gzip output needs the .gz suffix, a plain one must lack it")
    print("%d\t%d\t%d" % WRITERS[library](source, target, fileformat, level))


if __name__ == "__main__":
    main(sys.argv[1:])
