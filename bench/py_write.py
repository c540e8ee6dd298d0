"""Copies a FASTQ file with a Python library's writer, for the writing benchmark.

    python py_write.py LIBRARY IN OUT fastq|fasta [gzip [LEVEL]]

LIBRARY is dnaio, kestro (the kestro package) or zlib. FASTA is written one
line per sequence. gzip compresses in this process: dnaio at LEVEL (default
6, zlib's default level, with open_threads=0), kestro at LEVEL or, without
one, at its own default level and threads. zlib is the reference for gzip
output: the same text, parsed here line by line (a FASTQ of four-line
records as it is, a FASTA joined to one line per sequence), compressed by
Python's zlib module at LEVEL (default 6) into one gzip member, on one
thread: what a writer through zlib's gzwrite at its default level costs and
makes. Prints records, sequence bytes and quality bytes, tab-separated.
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
            qual += len(r.qualities or "")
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
            qual += len(r.qualities or "")
            writer.write(r)
    return records, seq, qual


def copy_zlib(source, target, fileformat, level):
    import zlib

    records = seq = qual = 0
    compressor = zlib.compressobj(6 if level is None else level, zlib.DEFLATED, 31)
    pending = []
    with open(source, "rb") as reader, open(target, "wb") as writer:
        if fileformat == "fastq":
            while header := reader.readline():
                sequence, plus, quality = reader.readline(), reader.readline(), reader.readline()
                records += 1
                seq += len(sequence) - 1
                qual += len(quality) - 1
                pending += (header, sequence, plus, quality)
                if len(pending) >= 16384:
                    writer.write(compressor.compress(b"".join(pending)))
                    pending.clear()
        else:
            # A sequence's lines joined; an empty sequence gets no line.
            open_line = False
            for line in reader:
                if line.startswith(b">"):
                    pending.append((b"\n" if open_line else b"") + line)
                    records += 1
                    open_line = False
                else:
                    line = line.rstrip(b"\n")
                    seq += len(line)
                    pending.append(line)
                    open_line = open_line or bool(line)
                if len(pending) >= 16384:
                    writer.write(compressor.compress(b"".join(pending)))
                    pending.clear()
            pending.append(b"\n" if open_line else b"")
        writer.write(compressor.compress(b"".join(pending)))
        writer.write(compressor.flush())
    return records, seq, qual


WRITERS = {"dnaio": copy_dnaio, "kestro": copy_kestro, "zlib": copy_zlib}


def main(argv):
    if (len(argv) not in (4, 5, 6) or argv[0] not in WRITERS or argv[3] not in ("fastq", "fasta")
            or argv[4:5] not in ([], ["gzip"]) or (len(argv) == 6 and not argv[5].isdigit())):
        sys.exit("usage: py_write.py {dnaio,kestro,zlib} IN OUT fastq|fasta [gzip [LEVEL]]")
    library, source, target, fileformat = argv[:4]
    gzip = argv[4:5] == ["gzip"]
    if library == "zlib" and (not gzip or (fileformat == "fastq") != source.endswith(".fq")):
        sys.exit("py_write.py: zlib writes gzip, FASTQ from a .fq file or FASTA from a FASTA file")
    level = int(argv[5]) if len(argv) == 6 else None
    # Both libraries compress by the output's suffix.
    if gzip != target.endswith(".gz"):
        sys.exit("py_write.py: a gzip output needs the .gz suffix, a plain one must lack it")
    print("%d\t%d\t%d" % WRITERS[library](source, target, fileformat, level))


if __name__ == "__main__":
    main(sys.argv[1:])
