"""FASTA and FASTQ records as Arrow record batches, files cut into splits that
any engine can read in parallel, and Arrow data written back as FASTA or FASTQ.

The batches are filled by the native module, straight from the library's
records into Arrow's buffers, with the interpreter lock released; they reach
pyarrow, Polars, DuckDB and others through the Arrow PyCapsule interface
(``__arrow_c_stream__``), without a copy where the consumer takes Arrow's
layout as it is. pyarrow is needed only by the methods that return pyarrow
objects (``pip install kestro[arrow]``).

Columns (one row per record; for pairs, one row per pair with every column
twice, suffixed ``_1`` and ``_2``):

- ``name``: the header up to the first space;
- ``description``: the rest of the header, null when there is none;
- ``sequence``;
- ``quality_scores``: the quality text, null for FASTA; with ``phred=True``
  a list of uint8 Phred values (the byte less 33).

Text columns are ``string`` (32-bit offsets), or ``large_string`` with
``large=True`` or a ``batch_bytes`` above 2 GiB (a record field longer than
2 GiB needs ``large=True``). Arrow strings hold UTF-8 only: a field that is
not UTF-8 raises :class:`FormatError`.
"""
from __future__ import annotations

import os
import dataclasses
from typing import Any, Iterable, Iterator, Optional, Sequence, Union

import _kestro

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

BATCH_RECORDS = 65536
BATCH_BYTES = 64 << 20
SPLIT_BYTES = 128 << 20

__all__ = ["RecordBatchStream", "Split", "SplitError", "plan_splits", "read_arrow", "read_split", "write_arrow"]


class SplitError(ValueError):
    """A split's records do not end where the next split begins: the rule
    that finds record starts in the middle of a file was fooled (multi-line
    FASTQ can do that), so the file must be read whole."""


def _default_threads() -> int:
    return min(os.cpu_count() or 1, 4)


def _fspath(path: PathArg) -> str:
    if isinstance(path, (str, bytes)) or hasattr(path, "__fspath__"):
        path = os.fspath(path)
        return os.fsdecode(path) if isinstance(path, bytes) else path
    raise TypeError(f"expected a path (str, bytes or os.PathLike), not {type(path).__name__}")


class RecordBatchStream:
    """Record batches read on demand: an Arrow stream.

    Hand it to ``pyarrow.table()``, ``polars.from_arrow()``/``polars.DataFrame()``
    or DuckDB (through ``__arrow_c_stream__``; the stream can be consumed
    once), iterate it for ``pyarrow.RecordBatch`` objects, or call
    :meth:`to_pyarrow`. Reading stops at the first failure, raised as
    kestro's own exception when iterating or through :meth:`to_pyarrow`, and
    as the consumer's exception (with kestro's message) through the C stream.
    Closing it (or leaving a ``with`` block) closes the files.
    """

    def __init__(self, native: Any):
        self._native = native

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self._native.__arrow_c_stream__(requested_schema)

    def __arrow_c_schema__(self) -> Any:
        return self._native.__arrow_c_schema__()

    @property
    def schema(self) -> Any:
        """The batches' schema, as a ``pyarrow.Schema``."""
        import pyarrow

        return pyarrow.schema(self._native)

    def __iter__(self) -> Iterator[Any]:
        import pyarrow

        while (batch := self._native.next_batch()) is not None:
            yield pyarrow.RecordBatch._import_from_c_capsule(*batch)

    def to_pyarrow(self) -> Any:
        """A ``pyarrow.RecordBatchReader`` over the batches."""
        import pyarrow

        return pyarrow.RecordBatchReader.from_batches(self.schema, iter(self))

    def read_all(self) -> Any:
        """Every batch, as one ``pyarrow.Table``."""
        return self.to_pyarrow().read_all()

    def close(self) -> None:
        self._native.close()

    def __enter__(self) -> "RecordBatchStream":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


def _check_format(stream: Any, fileformat: Optional[str], name: str) -> None:
    if fileformat is None:
        return
    if fileformat not in ("fasta", "fastq"):
        raise ValueError(f"fileformat must be 'fasta' or 'fastq', not {fileformat!r}")
    if stream.fileformat is not None and stream.fileformat != fileformat:
        raise ValueError(f"{name} is {stream.fileformat.upper()}, not {fileformat.upper()}")


def read_arrow(*files: PathArg, fileformat: Optional[str] = None, interleaved: bool = False,
               batch_records: int = BATCH_RECORDS, batch_bytes: int = BATCH_BYTES, strict: bool = True,
               large: bool = False, phred: bool = False, threads: Optional[int] = None) -> RecordBatchStream:
    """The records of one file, or the pairs of two files (or of one
    ``interleaved`` file), as a stream of record batches.

    Files are paths (plain or gzip, told by content) or ``"-"`` for standard
    input. Batches hold at most ``batch_records`` rows and stop growing once
    their text reaches ``batch_bytes``. ``strict`` raises
    :class:`FastqFormatError` for a FASTQ record whose quality is not as long
    as its sequence (as a file cut inside its last record has); pairs must be
    mates (the same id, less a trailing /1, /2 or /3) and end together. A
    plain or BGZF file read alone is read in parts by ``threads`` worker
    threads (default: one per core, at most 4), in order.
    """
    if not files:
        raise TypeError("read_arrow() needs at least one file")
    paths = [_fspath(f) for f in files]
    native = _kestro._arrow_read(paths, interleaved=interleaved, batch_records=batch_records,
                                 batch_bytes=batch_bytes, large=large, phred=phred, strict=strict,
                                 threads=_default_threads() if threads is None else threads)
    _check_format(native, fileformat, paths[0])
    return RecordBatchStream(native)


@dataclasses.dataclass(frozen=True)
class Split:
    """One part of a file (or a pair of files), to be read by :func:`read_split`
    anywhere the file can be reached: picklable, and small.

    ``kind`` is ``"plain"`` or ``"bgzf"`` (split at byte offsets or BGZF
    block starts), ``"gzip"`` (a gzip file that is not BGZF: one split per
    file) or ``"pair"`` (two files, or an interleaved one, read whole).
    Positions are offsets in the plain text.
    """

    path: str
    kind: str
    fileformat: Optional[str]
    index: int
    count: int
    start: int = 0
    end: int = 0
    source_offset: int = 0
    source_text: int = 0
    mate_path: Optional[str] = None
    interleaved: bool = False

    @property
    def first(self) -> bool:
        return self.index == 0


def _plan_file(path: str, target_bytes: int) -> list[Split]:
    kind, fileformat, ranges = _kestro._arrow_plan(path, target_bytes)
    return [Split(path, kind, fileformat, index, len(ranges), start, end, source_offset, source_text)
            for index, (source_offset, source_text, start, end, _first) in enumerate(ranges)]


def plan_splits(files: Union[PathArg, Iterable[Any]], target_bytes: int = SPLIT_BYTES, *,
                interleaved: bool = False) -> list[Split]:
    """Splits of about ``target_bytes`` of each file (compressed bytes for
    BGZF), in order: the records of all splits of a file, read in order, are
    the file's records, each once.

    ``files`` is a path or an iterable of paths; an item that is a pair
    ``(r1, r2)`` of paths, or any file with ``interleaved=True``, becomes one
    split of pairs (pairs are not split further). Plain files are split at
    byte offsets and BGZF files at block starts (found from the blocks' own
    size fields, no index needed); other gzip files cannot be entered in the
    middle and give one split. Each split owns the records whose first byte
    lies in it; see :func:`read_split` for how its end is checked.
    """
    if target_bytes < 1:
        raise ValueError("target_bytes must be positive")
    if isinstance(files, (str, bytes)) or hasattr(files, "__fspath__"):
        files = [files]
    splits: list[Split] = []
    for item in files:
        if isinstance(item, tuple):
            if len(item) != 2:
                raise ValueError("a pair of files is a tuple (r1, r2)")
            first, second = _fspath(item[0]), _fspath(item[1])
            fileformat = _kestro._arrow_plan(first, 1 << 62)[1]
            splits.append(Split(first, "pair", fileformat, 0, 1, mate_path=second))
        elif interleaved:
            path = _fspath(item)
            fileformat = _kestro._arrow_plan(path, 1 << 62)[1]
            splits.append(Split(path, "pair", fileformat, 0, 1, interleaved=True))
        else:
            splits.extend(_plan_file(_fspath(item), target_bytes))
    return splits


def read_split(split: Split, *, batch_records: int = BATCH_RECORDS, batch_bytes: int = BATCH_BYTES,
               strict: bool = True, large: bool = False, phred: bool = False) -> RecordBatchStream:
    """The records of one split as a stream of record batches (options as
    :func:`read_arrow`).

    A split that does not start the file begins at its first record found by
    one rule: FASTA, the first ``>`` that starts a line; FASTQ, the first line
    starting with ``@`` followed by a line, a line starting with ``+`` and a
    line as long as the second. The reader goes on past the split's end to
    the first record that starts at or after it, and that must be exactly
    where the same rule puts the next split's first record. Where it is not
    (multi-line FASTQ can fool any such rule), reading raises
    :class:`SplitError`: read that file whole (one split per file). No record
    is ever dropped or read twice without an error.
    """
    if split.kind == "pair":
        paths = [split.path] if split.interleaved else [split.path, split.mate_path]
        native = _kestro._arrow_read(paths, interleaved=split.interleaved, batch_records=batch_records,
                                     batch_bytes=batch_bytes, large=large, phred=phred, strict=strict,
                                     threads=1)
    else:
        native = _kestro._arrow_read_split(split.path, split.kind, split.fileformat, split.source_offset,
                                           split.source_text, split.start, split.end, split.first,
                                           batch_records=batch_records, batch_bytes=batch_bytes, large=large,
                                           phred=phred, strict=strict)
    return RecordBatchStream(native)


def write_arrow(data: Any, *paths: PathArg, fileformat: Optional[str] = None,
                compression_level: Optional[int] = None, threads: Optional[int] = None,
                line_length: Optional[int] = None, interleaved: bool = False) -> None:
    """Writes Arrow data with kestro's columns (a ``pyarrow.Table``, a Polars
    ``DataFrame``, a :class:`RecordBatchStream`: anything with
    ``__arrow_c_stream__``) as FASTQ or FASTA.

    One path for single records (or pairs with ``interleaved=True``), two for
    pairs (columns suffixed ``_1``/``_2``); ``"-"`` is standard output. The
    format comes from ``fileformat``, else the name (``.fa``, ``.fasta``,
    ``.fna``; ``.fq``, ``.fastq``), else FASTQ when there is a
    ``quality_scores`` column; gzip (BGZF) when the name ends in ``.gz`` or
    ``.bgz``, at ``compression_level`` with ``threads``. FASTA sequences are
    wrapped at ``line_length``. Text columns may be string, large_string or
    string_view (or binary); ``quality_scores`` also a list of Phred values.
    A file read and written back is the same file, byte for byte, where it
    was written as the library writes (``@name description``, a bare ``+``).
    """
    if not paths:
        raise TypeError("write_arrow() needs a path")
    if not hasattr(data, "__arrow_c_stream__"):
        raise TypeError(f"{type(data).__name__} has no __arrow_c_stream__: not Arrow data kestro can read")
    names = [_fspath(p) for p in paths]
    if fileformat is None:
        fileformat = _format_from_name(names[0])
    elif fileformat not in ("fasta", "fastq"):
        raise ValueError(f"fileformat must be 'fasta' or 'fastq', not {fileformat!r}")
    _kestro._arrow_write(data.__arrow_c_stream__(), names, fileformat=fileformat,
                         compression_level=-1 if compression_level is None else compression_level,
                         threads=-1 if threads is None else threads,
                         line_length=line_length or 0, interleaved=interleaved)


def _format_from_name(name: str) -> Optional[str]:
    base = name.lower()
    for suffix in (".gz", ".bgz"):
        if base.endswith(suffix):
            base = base[: -len(suffix)]
    if base.endswith((".fa", ".fasta", ".fna")):
        return "fasta"
    if base.endswith((".fq", ".fastq")):
        return "fastq"
    return None
