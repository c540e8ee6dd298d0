#!/usr/bin/env python3
"""Makes the small sample files in this directory (deterministic).

sample.fq: 200 short reads, 4-line records; some quality lines begin with
'@' (Phred 31), which a reader must not take for the next header.
sample.fa: 5 contigs wrapped at 60 columns, with soft-masked stretches.
Each also as a gzip copy (no name or time in the header, so reproducible).
"""
import gzip
import os
import random

here = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(7)


def bases(n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def fastq():
    out = []
    for i in range(200):
        n = rng.randint(90, 150)
        qual = "".join(chr(33 + min(41, max(2, int(rng.gauss(34, 5))))) for _ in range(n))
        if i % 7 == 3:
            qual = "@" + qual[1:]
        out.append(f"@sample_read_{i + 1} lane=1 barcode=ACGTACGT\n{bases(n)}\n+\n{qual}\n")
    return "".join(out)


def fasta():
    out = []
    for i in range(5):
        seq = list(bases(rng.randint(500, 3000)))
        for _ in range(3):
            start = rng.randrange(len(seq) - 100)
            for j in range(start, start + 100):
                seq[j] = seq[j].lower()
        seq = "".join(seq)
        out.append(f">contig_{i + 1} sample assembly\n")
        out.extend(seq[k:k + 60] + "\n" for k in range(0, len(seq), 60))
    return "".join(out)


for name, text in (("sample.fq", fastq()), ("sample.fa", fasta())):
    data = text.encode("ascii")
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
    with open(os.path.join(here, name + ".gz"), "wb") as f:
        f.write(gzip.compress(data, mtime=0))
