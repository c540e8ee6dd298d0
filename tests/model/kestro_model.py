"""A plain model of how kestro reads and writes FASTA and FASTQ text.

Written from the format rules, line by line, with no buffers and no state
machine, so that it can be checked against the library's resumable readers.
Everything is bytes.

Reading rules in short:
- The first '>' or '@' anywhere in the input decides FASTA or FASTQ; input
  with neither has no type.
- Text before the first marker is skipped; the marker need not start a line.
- A header runs from the marker to the next LF. The name is its bytes up to
  the first space, the comment the rest. FASTA drops TAB and CR anywhere in
  the header, FASTQ drops only CR.
- Right after the header's LF, FASTA drops TAB and CR bytes, FASTQ drops CR
  bytes, up to the first other byte; FASTQ also drops CR bytes right after
  the separator line.
- Lines end at LF; a CR directly before a LF is dropped; the last line needs
  no LF, and a CR at the very end of the input stays.
- FASTA: a line starting with '>' opens the next record.
- FASTQ: the first line starting with '+' is the separator; after it, a line
  starting with '@' opens the next record only once the quality is at least
  as long as the sequence.
- The end of input ends the record, wherever it stands. A marker that opens
  a further record but has no byte behind it yields no record.
"""

import functools
from typing import List, NamedTuple, Optional

FASTA = "fasta"
FASTQ = "fastq"

LF = 0x0A
CR = 0x0D
TAB = 0x09


class Record(NamedTuple):
    name: bytes
    comment: bytes
    sequence: bytes
    quality: Optional[bytes]  # None for a record read as FASTA


def guess_type(data: bytes) -> Optional[str]:
    """FASTA or FASTQ by the first '>' or '@' anywhere; None without either."""
    first_fasta, first_fastq = data.find(b">"), data.find(b"@")
    if first_fasta < 0 and first_fastq < 0:
        return None
    if first_fastq < 0 or 0 <= first_fasta < first_fastq:
        return FASTA
    return FASTQ


def split_header(header: bytes, dropped: bytes):
    kept = bytes(b for b in header if b not in dropped)
    name, _, comment = kept.partition(b" ")
    return name, comment


def skip_bytes(data: bytes, pos: int, skipped: bytes) -> int:
    while pos < len(data) and data[pos] in skipped:
        pos += 1
    return pos


def take_line(data: bytes, pos: int):
    """The line starting at pos without its LF (and a CR before that LF),
    and the position behind it."""
    end = data.find(b"\n", pos)
    if end < 0:
        return data[pos:], len(data)
    line = data[pos:end]
    if line.endswith(b"\r"):
        line = line[:-1]
    return line, end + 1


def read_fasta(data: bytes) -> List[Record]:
    records = []
    pos = data.find(b">")
    if pos < 0:
        return records
    pos += 1
    while True:
        end = data.find(b"\n", pos)
        if end < 0:
            name, comment = split_header(data[pos:], b"\t\r")
            records.append(Record(name, comment, b"", None))
            return records
        name, comment = split_header(data[pos:end], b"\t\r")
        pos = skip_bytes(data, end + 1, b"\t\r")
        sequence = b""
        next_record = False
        while pos < len(data):
            if data[pos] == ord(">"):
                pos += 1
                next_record = True
                break
            line, pos = take_line(data, pos)
            sequence += line
        records.append(Record(name, comment, sequence, None))
        if not next_record or pos == len(data):
            return records


def read_fastq(data: bytes) -> List[Record]:
    records = []
    pos = data.find(b"@")
    if pos < 0:
        return records
    pos += 1
    while True:
        end = data.find(b"\n", pos)
        if end < 0:
            name, comment = split_header(data[pos:], b"\r")
            records.append(Record(name, comment, b"", b""))
            return records
        name, comment = split_header(data[pos:end], b"\r")
        pos = skip_bytes(data, end + 1, b"\r")
        sequence = b""
        separator = False
        while pos < len(data):
            if data[pos] == ord("+"):
                separator = True
                break
            line, pos = take_line(data, pos)
            sequence += line
        separator_end = data.find(b"\n", pos) if separator else -1
        if separator_end < 0:
            records.append(Record(name, comment, sequence, b""))
            return records
        pos = skip_bytes(data, separator_end + 1, b"\r")
        quality = b""
        next_record = False
        while pos < len(data):
            if data[pos] == ord("@") and len(quality) >= len(sequence):
                pos += 1
                next_record = True
                break
            line, pos = take_line(data, pos)
            quality += line
        records.append(Record(name, comment, sequence, quality))
        if not next_record or pos == len(data):
            return records


@functools.lru_cache(maxsize=1024)  # the same input is read for several sources
def read_records(data: bytes) -> List[Record]:
    kind = guess_type(data)
    if kind == FASTA:
        return read_fasta(data)
    if kind == FASTQ:
        return read_fastq(data)
    return []


# What a reading session prints (see tests/robust/kestro_dump.cpp): one
# event per read call or reset.
WRONG_READER = {
    FASTA: b"Cannot read fasta record from a fastq file.\n",
    FASTQ: b"Cannot read fastq record from a fasta file.\n",
}


class Outcome(NamedTuple):
    events: list  # Record, "null" or "reset"
    stderr: bytes
    status: int


def reading_session(data: bytes, reader: str, from_stdin: bool, buffer_size: int,
                    first_pass: int = 2) -> Outcome:
    """The events of: read up to `first_pass` records, reset, read to the end
    and once more, reset, read to the end; with kestroRead ("any") or with
    one format's reader ("fasta", "fastq").

    Exhaustion matters only where the reader does not fit the handle: a
    reader first answers null at an exhausted handle whatever its type, and
    otherwise refuses a handle of another type. A path with no marker is
    left exhausted by the type guess only when its size is a multiple of
    the read buffer (the guess's last fill came back empty); standard input
    is exhausted when it is empty. A reset re-arms a path, not standard
    input."""
    kind = guess_type(data)
    records = read_records(data)
    events = []
    fits = reader == "any" or reader == kind
    exhausted_at_open = len(data) == 0 if from_stdin else len(data) % buffer_size == 0

    def run_pass(limit, after_reset):
        if fits:
            events.extend(records[:limit])
            return None if limit is not None and len(records) >= limit else "null"
        # A handle of the other format is never exhausted before its first
        # read; one without a type may be.
        exhausted = kind is None and exhausted_at_open and (from_stdin or not after_reset)
        return "null" if exhausted else "exit"

    for index, limit in enumerate((first_pass, None, None)):
        if index > 0:
            events.append("reset")
        result = run_pass(limit, after_reset=index > 0)
        if result == "exit":
            return Outcome(events, WRONG_READER[reader], 1)
        if result == "null":
            events.append("null")
            if index == 1:
                events.append("null")  # an exhausted handle keeps answering null
    return Outcome(events, b"", 0)


# Writing.
CASE_LOWER = 0
CASE_UPPER = 1


def convert_case(sequence: bytes, case_mode: int) -> bytes:
    if case_mode == CASE_LOWER:
        return bytes(b + 32 if 0x41 <= b <= 0x5A else b for b in sequence)
    if case_mode == CASE_UPPER:
        return bytes(b - 32 if 0x61 <= b <= 0x7A else b for b in sequence)
    return sequence


def header(marker: bytes, record: Record, include_comment: bool) -> bytes:
    out = marker + record.name
    if include_comment and record.comment:
        out += b" " + record.comment
    return out + b"\n"


def write_fasta(records, line_width: int, include_comment: bool, case_mode: int) -> bytes:
    out = b""
    for record in records:
        out += header(b">", record, include_comment)
        sequence = convert_case(record.sequence, case_mode)
        if not sequence:
            continue
        width = line_width if line_width else len(sequence)
        for start in range(0, len(sequence), width):
            out += sequence[start:start + width] + b"\n"
    return out


def write_fastq(records, include_comment: bool, case_mode: int) -> bytes:
    out = b""
    for record in records:
        out += header(b"@", record, include_comment)
        out += convert_case(record.sequence, case_mode) + b"\n+\n"
        out += (record.quality or b"") + b"\n"
    return out


def fasta_lines(sequence: bytes, line_width: int):
    if not sequence:
        return []
    width = line_width if line_width else len(sequence)
    return [sequence[i:i + width] for i in range(0, len(sequence), width)]


def fasta_round_trips(record: Record, line_width: int, include_comment: bool, case_mode: int) -> bool:
    """Whether FASTA text can carry this record unchanged: the header may
    hold no LF, TAB or CR (and the name no space); no sequence line may
    start with '>' or end with CR; the first may not start with TAB or CR;
    and the sequence may hold no LF."""
    sequence = convert_case(record.sequence, case_mode)
    comment = record.comment if include_comment else b""
    if any(b in record.name for b in b" \n\t\r") or any(b in comment for b in b"\n\t\r"):
        return False
    if b"\n" in sequence:
        return False
    lines = fasta_lines(sequence, line_width)
    if lines and lines[0][0] in b"\t\r":
        return False
    return all(line[0] != ord(">") and line[-1] != CR for line in lines)


def fastq_round_trips(record: Record, include_comment: bool, case_mode: int, is_last: bool) -> bool:
    """Whether FASTQ text can carry this record unchanged: no LF anywhere,
    no CR or space in the name, no CR in the comment; sequence and quality
    neither start nor end with CR; the sequence does not start with '+';
    an empty sequence's quality does not start with '@'; and, unless it is
    the last record, the quality is at least as long as the sequence
    (otherwise the next header reads as quality)."""
    sequence = convert_case(record.sequence, case_mode)
    quality = record.quality or b""
    comment = record.comment if include_comment else b""
    if any(b in record.name for b in b" \n\r") or any(b in comment for b in b"\n\r"):
        return False
    for text in (sequence, quality):
        if b"\n" in text or (text and (text[0] == CR or text[-1] == CR)):
            return False
    if sequence.startswith(b"+"):
        return False
    if not sequence and quality.startswith(b"@"):
        return False
    return is_last or len(quality) >= len(sequence)


def as_written(record: Record, fmt: str, include_comment: bool, case_mode: int) -> Record:
    """The record as reading the written text gives it back."""
    return Record(record.name, record.comment if include_comment else b"",
                  convert_case(record.sequence, case_mode),
                  None if fmt == FASTA else (record.quality or b""))
