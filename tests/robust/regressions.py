"""Fixed inputs for the differential test: shapes the reading rules single
out, and every input that once showed a fault. Each is read from every
source, at every buffer size, with each reader, and compared with the model.
"""

READS = [
    ("empty", b""),
    ("lone '>'", b">"),
    ("lone '@'", b"@"),
    ("no marker", b"no marker here\n"),
    ("two gzip magic bytes alone", b"\x1f\x8b"),
    ("gzip magic and a byte", b"\x1f\x8b>"),
    ("marker inside junk", b"junk\nmore>r1 c\nAC\n"),
    ("'@' before '>'", b"x@y>z\nAC\n+\nII\n"),
    ("FASTA TAB and CR in the header", b">r1\tx y\r\n>r2 a\tb\rc\nA\n"),
    ("FASTQ keeps TAB in the header", b"@r1\tx y\r\nA\n+\nI\n"),
    ("FASTA TAB and CR after the header", b">r1\n\t\r\tAC\n\tGT\r\n"),
    ("FASTA TAB before a marker after the header", b">r1\n\t>r2\nAC\n"),
    ("FASTQ CR after header and separator", b"@r1\n\r\rAC\n+\n\r\rII\n"),
    ("FASTQ TAB after the header is sequence", b"@r1\n\tAC\n+\nIII\n"),
    ("lone CR at the very end", b">r1\nAC\r"),
    ("lone CR at the very end of a quality", b"@r1\nAC\n+\nII\r"),
    ("CR CR LF", b">r1\nAC\r\r\nGT\r\n"),
    ("trailing marker", b">r1\nAC\n>"),
    ("trailing marker and a CR", b">r1\nAC\n>\r"),
    ("trailing '@' after a complete record", b"@r1\nA\n+\nI\n@"),
    ("quality line '@' while too short", b"@r1\nACGT\n+\n@III\n@r2\nGG\n+\nHH\n"),
    ("quality '@' with an empty sequence", b"@r1\n+\n@r2\nA\n+\nI\n"),
    ("separator as the last byte", b"@r1\nACGT\n+"),
    ("separator line without LF", b"@r1\nACGT\n+r1 text"),
    ("header without LF", b">r1 abc"),
    ("blank lines everywhere", b"@r1\n\nAC\n\nGT\n+\n\nII\n\nII\n\n\n"),
    ("NUL and high bytes", b">r\x00\xff c\x80\nA\x00C\xfe\n"),
    ("'>' inside a sequence line", b">r1\nAC>GT\nTT\n"),
    ("'+' and '@' inside quality lines", b"@r1\nACGTACG\n+\nI@II\n+III\n"),
]

# A sequence line that straddles the first fill of a 16 KiB buffer, with a
# CR LF pair split by the boundary, and a marker right at it.
_pad = b">r1\n" + b"A" * (16384 - 5) + b"\r\n>r2\nCC\n"
READS.append(("CR LF split at 16 KiB", _pad))
READS.append(("marker at 16 KiB", b">r1\n" + b"A" * (16384 - 5) + b"\n>r2\nGG"))
READS.append(("no marker, exactly 16 KiB", b"x" * 16384))
READS.append(("no marker, 16 KiB and one", b"x" * 16385))

# Record sets for the writers: (records, options). A record is (name,
# comment, sequence, quality); None stands for a missing string.
WRITES = [
    ([(b"r1", b"c1", b"ACGT", b"IIII"), (b"r2", None, b"acgt", None)],
     {"format": "fastq", "case_mode": 1}),
    ([(b"r1", b"c1", b"ACGTACG", None), (None, b"c", None, None)],
     {"format": "fasta", "line_width": 3, "case_mode": 0}),
    ([(b"r", b"", b"A" * 140000, None)], {"format": "fasta", "gzip": True, "line_width": 7}),
    ([(b"r", b"x", b"AC", b"I")] * 3, {"format": "fastq", "stdout": True, "include_comment": 2}),
]
