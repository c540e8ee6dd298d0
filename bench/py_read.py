"""Reads one FASTA/FASTQ file with one Python library and prints the counts.

    python py_read.py LIBRARY PATH
    python py_read.py LIBRARY PATH1 PATH2     # pairs, from two files in step
    python py_read.py --keep LIBRARY PATH     # every record kept in a list

prints records, sequence bytes and quality bytes, tab-separated (for pairs,
both files together). Every case touches the name, the sequence and the
quality (when the format has one) of each record, as a program that uses the
records would. --keep holds all records in a list before counting them, for
the memory records cost (the peak RSS of the process).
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


def read_pairs_kestro(path1, path2):
    import kestro

    records = seq = qual = 0
    with kestro.open(path1, path2) as f:
        for r1, r2 in f:
            r1.name
            r2.name
            records += 2
            seq += len(r1.sequence) + len(r2.sequence)
            qual += len(r1.qualities) + len(r2.qualities)
    return records, seq, qual


def read_pairs_dnaio(path1, path2):
    import dnaio

    records = seq = qual = 0
    with dnaio.open(path1, path2) as f:
        for r1, r2 in f:
            r1.name
            r2.name
            records += 2
            seq += len(r1.sequence) + len(r2.sequence)
            qual += len(r1.qualities) + len(r2.qualities)
    return records, seq, qual


def kept_records(library, path):
    """Every record of the file in a list (the list is what is measured)."""
    if library == "_kestro":
        import _kestro

        f = _kestro.kestroFile(path, _kestro.READ, False)
        kept = []
        while (r := f.readOne()) is not None:
            kept.append(r)
        return kept, "quality"
    if library == "kestro":
        import kestro

        with kestro.open(path) as f:
            return list(f), "qualities"
    import dnaio

    with dnaio.open(path) as f:
        return list(f), "qualities"


def count_kept(library, path):
    kept, quality = kept_records(library, path)
    seq = sum(len(r.sequence) for r in kept)
    qual = sum(len(getattr(r, quality) or "") for r in kept)
    return len(kept), seq, qual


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

PAIR_READERS = {"kestro": read_pairs_kestro, "dnaio": read_pairs_dnaio}
KEEPERS = ("_kestro", "kestro", "dnaio")

if __name__ == "__main__":
    arguments = sys.argv[1:]
    if len(arguments) == 3 and arguments[0] == "--keep" and arguments[1] in KEEPERS:
        counts = count_kept(arguments[1], arguments[2])
    elif len(arguments) == 3 and arguments[0] in PAIR_READERS:
        counts = PAIR_READERS[arguments[0]](arguments[1], arguments[2])
    elif len(arguments) == 2 and arguments[0] in READERS:
        counts = READERS[arguments[0]](arguments[1])
    else:
        sys.exit("usage: py_read.py {%s} PATH | {%s} PATH1 PATH2 | --keep {%s} PATH"
                 % (",".join(READERS), ",".join(PAIR_READERS), ",".join(KEEPERS)))
    print("%d\t%d\t%d" % counts)
