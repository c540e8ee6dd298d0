"""Reads one FASTA/FASTQ file with one Python library and prints the counts.

    python py_read.py LIBRARY PATH

prints records, sequence bytes and quality bytes, tab-separated. Every case
touches the name, the sequence and the quality (when the format has one) of
each record, as a program that uses the records would.
"""
import sys


def read_kestro(path):
    import _kestro

    f = _kestro.kestroFile(path, _kestro.READ, False)
    records = seq = qual = 0
    while True:
        r = f.readOne()
        if r is None:
            break
        r.name
        records += 1
        seq += len(r.sequence)
        qual += len(r.quality)
    return records, seq, qual


def read_kestro_package(path):
    import kestro

    records = seq = qual = 0
    with kestro.open(path) as f:
        for r in f:
            r.name
            records += 1
            seq += len(r.sequence)
            if r.qualities is not None:
                qual += len(r.qualities)
    return records, seq, qual


def read_dnaio(path):
    import dnaio

    records = seq = qual = 0
    with dnaio.open(path) as f:
        for r in f:
            r.name
            records += 1
            seq += len(r.sequence)
            if r.qualities is not None:
                qual += len(r.qualities)
    return records, seq, qual


def read_pyfastx(path):
    import pyfastx

    records = seq = qual = 0
    for r in pyfastx.Fastx(path):
        # (name, sequence) for FASTA, (name, sequence, quality) for FASTQ
        records += 1
        seq += len(r[1])
        if len(r) > 2:
            qual += len(r[2])
    return records, seq, qual


def read_mappy(path):
    import mappy

    records = seq = qual = 0
    for name, s, q in mappy.fastx_read(path):
        records += 1
        seq += len(s)
        if q is not None:
            qual += len(q)
    return records, seq, qual


def read_pysam(path):
    import pysam

    records = seq = qual = 0
    with pysam.FastxFile(path) as f:
        for r in f:
            r.name
            records += 1
            seq += len(r.sequence)
            q = r.quality
            if q is not None:
                qual += len(q)
    return records, seq, qual


def read_needletail(path):
    import needletail

    records = seq = qual = 0
    for r in needletail.parse_fastx_file(path):
        r.id
        records += 1
        seq += len(r.seq)
        if r.qual is not None:
            qual += len(r.qual)
    return records, seq, qual


def read_biopython(path):
    import gzip

    from Bio.SeqIO.FastaIO import SimpleFastaParser
    from Bio.SeqIO.QualityIO import FastqGeneralIterator

    with open(path, "rb") as probe:
        gzipped = probe.read(2) == b"\x1f\x8b"
    handle = gzip.open(path, "rt") if gzipped else open(path)
    with handle:
        first = handle.read(1)
        handle.seek(0)
        records = seq = qual = 0
        if first == "@":
            for name, s, q in FastqGeneralIterator(handle):
                records += 1
                seq += len(s)
                qual += len(q)
        else:
            for name, s in SimpleFastaParser(handle):
                records += 1
                seq += len(s)
    return records, seq, qual


READERS = {
    "_kestro": read_kestro,
    "kestro": read_kestro_package,
    "dnaio": read_dnaio,
    "pyfastx": read_pyfastx,
    "mappy": read_mappy,
    "pysam": read_pysam,
    "needletail": read_needletail,
    "biopython": read_biopython,
}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in READERS:
        sys.exit("usage: py_read.py {%s} PATH" % ",".join(READERS))
    print("%d\t%d\t%d" % READERS[sys.argv[1]](sys.argv[2]))
