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
not UTF-8 raises :class:`kestro.FormatError`.

>>> import polars
>>> frame = polars.DataFrame(kestro.read_arrow("sample.fq.gz"))
>>> frame.shape, frame.columns
((200, 4), ['name', 'description', 'sequence', 'quality_scores'])
"""
from __future__ import annotations

import dataclasses
import os
from typing import TYPE_CHECKING, Any, Iterable, Optional, Union, cast

from . import _storage

from _kestro import (
    RecordBatchStream,
    SplitError,
    _arrow_check,
    _arrow_columns,
    _arrow_plan,
    _arrow_plan_object,
    _arrow_read_parallel,
    _arrow_read_reader,
    _arrow_read_split,
    _arrow_write,
)

if TYPE_CHECKING:
    from _kestro import PairedReader, PairedWriter, Reader, Writer

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

BATCH_RECORDS = 65536
BATCH_BYTES = 64 << 20
SPLIT_BYTES = 128 << 20

__all__ = ["RecordBatchStream", "Split", "SplitError", "plan_splits", "read_arrow", "read_split", "write_arrow"]


def _default_threads() -> int:
    return min(os.cpu_count() or 1, 4)


def _fspath(path: PathArg) -> str:
    if isinstance(path, (str, bytes)) or hasattr(path, "__fspath__"):
        name = os.fspath(path)
        return os.fsdecode(name) if isinstance(name, bytes) else name
    raise TypeError(f"expected a path (str, bytes or os.PathLike), not {type(path).__name__}")


def _regular_file(file: Any) -> Optional[str]:
    """The path of a file given by path that is a regular file, else None."""
    if not (isinstance(file, (str, bytes)) or hasattr(file, "__fspath__")):
        return None
    path = _fspath(file)
    return path if path != "-" and os.path.isfile(path) else None


def read_arrow(*files: Any, fileformat: Optional[str] = None, interleaved: bool = False,
               batch_records: int = BATCH_RECORDS, batch_bytes: int = BATCH_BYTES, strict: bool = True,
               large: bool = False, phred: bool = False, threads: Optional[int] = None,
               storage_options: Optional[dict[str, Any]] = None) -> RecordBatchStream:
    """The records of one file, or the pairs of two files (or of one
    ``interleaved`` file), as a stream of record batches.

    Files are what :func:`kestro.open` takes (paths, ``"-"``, binary file
    objects), read and checked as it reads and checks them: ``fileformat``
    and ``strict`` as there, pairs must be mates. Batches hold at most
    ``batch_records`` rows and stop growing once their text reaches
    ``batch_bytes``. A plain or BGZF file read alone is read in parts on
    the worker pool, ``threads`` at once (default: one per core, at most 4),
    handed out in order; ``threads=1`` reads it in this thread. A URL (with
    ``storage_options``, as :func:`kestro.open`) is read as a stream. ``large`` and ``phred``
    choose the column types (see the module's documentation).

    >>> table = kestro.read_arrow("sample.fq.gz").read_all()   # a pyarrow.Table
    >>> table.num_rows, table.column_names
    (200, ['name', 'description', 'sequence', 'quality_scores'])
    >>> table.column("name")[0].as_py(), table.column("description")[0].as_py()
    ('sample_read_1', 'lane=1 barcode=ACGTACGT')
    """
    from . import open as open_files

    if not 1 <= len(files) <= 2:
        raise TypeError(f"read_arrow() takes one or two files ({len(files)} given)")
    threads = _default_threads() if threads is None else threads
    if not 1 <= threads <= 256:
        raise ValueError(f"threads must be from 1 to 256 (or None for the default), not {threads}")
    options: dict[str, Any] = dict(batch_records=batch_records, batch_bytes=batch_bytes, large=large, phred=phred)
    path = _regular_file(files[0]) if len(files) == 1 and not interleaved and threads > 1 else None
    if path is not None:
        parallel = _arrow_read_parallel(path, fileformat=fileformat, strict=strict, threads=threads, **options)
        if parallel is not None:
            return parallel
    reader = cast("Union[Reader, PairedReader]",
                  open_files(*files, fileformat=fileformat, interleaved=interleaved, strict=strict,
                             storage_options=storage_options))
    try:
        return _arrow_read_reader(reader, close_input=True, **options)
    except BaseException:
        reader.close()
        raise


@dataclasses.dataclass(frozen=True)
class Split:
    """One part of a file (or a pair of files), to be read by :func:`read_split`
    anywhere the file can be reached: picklable, and small.

    ``kind`` is ``"plain"``, ``"bgzf"`` or ``"zstd"`` (split at byte offsets,
    BGZF block starts, or the starts of zstd frames that carry their sizes,
    as kestro writes them), ``"gzip"`` (a gzip file that is not BGZF: one
    split per file), ``"whole"`` (other zstd, xz and bzip2: one split per
    file) or ``"pair"`` (two files, or an interleaved one, read whole).
    ``start`` and ``end`` are offsets in the plain text.

    A split of a URL carries the object's size and version (ETag) as planned,
    which reading checks, and the ``storage_options`` it was planned with:
    sent to wherever it is read, keys and tokens too, but never shown in its
    repr, which also names the URL without user info and query string.

    >>> split = kestro.plan_splits("sample.fq", target_bytes=16384)[1]
    >>> split.kind, split.index, split.count, split.start, split.end
    ('plain', 1, 4, 16384, 32768)
    """

    path: str
    kind: str
    fileformat: Optional[str]
    index: int
    count: int
    start: int = 0
    end: int = 0
    # Where reading starts (the file offset, and its place in the text), and
    # the target the file was planned with.
    range: tuple[int, int, int, int, bool] = (0, 0, 0, 0, True)
    target_bytes: int = 0
    mate_path: Optional[str] = None
    interleaved: bool = False
    # An object's: its size and version when planned, where the split's own
    # bytes end (further requests are small), and what opens its store.
    object_size: Optional[int] = None
    object_version: Optional[str] = None
    object_end: int = 0
    storage_options: Optional[dict[str, Any]] = dataclasses.field(default=None, compare=False)

    def __repr__(self) -> str:
        shown = []
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if field.name in ("path", "mate_path") and isinstance(value, str) and _storage.is_url(value):
                value = _storage.redact(value)
            elif field.name == "storage_options" and value is not None:
                shown.append(f"{field.name}=<hidden>")
                continue
            shown.append(f"{field.name}={value!r}")
        return f"Split({', '.join(shown)})"


def _plan_file(path: str, target_bytes: int) -> list[Split]:
    kind, fileformat, ranges = _arrow_plan(path, target_bytes)
    return [Split(path, kind, fileformat, index, len(ranges), r[2], r[3], r, target_bytes)
            for index, r in enumerate(ranges)]


def _plan_object(url: str, target_bytes: int, storage_options: Optional[dict[str, Any]]) -> list[Split]:
    store = _storage.Store(url, storage_options)
    info = store.info()
    source = _storage.ObjectRange(store, info["size"])
    try:
        kind, fileformat, ranges = _arrow_plan_object(source, store.name, target_bytes)
    finally:
        source.close()
    # A split's own bytes run to where the next one starts reading.
    ends = [r[0] for r in ranges[1:]] + [info["size"]]
    if kind not in ("plain", "bgzf", "zstd"):
        ends = [info["size"]] * len(ranges)
    return [Split(url, kind, fileformat, index, len(ranges), r[2], r[3], r, target_bytes,
                  object_size=info["size"], object_version=info["version"], object_end=end,
                  storage_options=storage_options)
            for index, (r, end) in enumerate(zip(ranges, ends))]


def _plan_whole(path: Any, storage_options: Optional[dict[str, Any]]) -> Optional[str]:
    """The format of a file read whole (a pair's)."""
    if _storage.is_url(path):
        return _plan_object(path, 1 << 62, storage_options)[0].fileformat
    return _arrow_plan(path, 1 << 62)[1]


def _file_arg(item: Any) -> str:
    return item if _storage.is_url(item) else _fspath(item)


def plan_splits(files: Union[PathArg, Iterable[Any]], target_bytes: int = SPLIT_BYTES, *,
                interleaved: bool = False, storage_options: Optional[dict[str, Any]] = None) -> list[Split]:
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

    A file may be a URL (``s3://``, ``gs://``, ``http(s)://``, any fsspec
    protocol, with ``storage_options``; needs ``kestro[cloud]``): planned by
    ranged requests, of the object's first record and, for BGZF, of its
    blocks' headers (read in large requests, about the object's size in all).

    >>> splits = kestro.plan_splits("sample.fq", target_bytes=16384)
    >>> [(split.start, split.end) for split in splits]
    [(0, 16384), (16384, 32768), (32768, 49152), (49152, 56470)]
    >>> len(kestro.plan_splits("sample.fq.gz"))   # gzip that is not BGZF: one split
    1
    """
    if target_bytes < 1:
        raise ValueError("target_bytes must be positive")
    items: list[Any] = [files] if isinstance(files, (str, bytes)) or hasattr(files, "__fspath__") else list(files)
    splits: list[Split] = []
    for item in items:
        if isinstance(item, tuple):
            if len(item) != 2:
                raise ValueError("a pair of files is a tuple (r1, r2)")
            first, second = _file_arg(item[0]), _file_arg(item[1])
            splits.append(Split(first, "pair", _plan_whole(first, storage_options), 0, 1, mate_path=second,
                                storage_options=storage_options))
        elif interleaved:
            path = _file_arg(item)
            splits.append(Split(path, "pair", _plan_whole(path, storage_options), 0, 1, interleaved=True,
                                storage_options=storage_options))
        elif _storage.is_url(item):
            splits.extend(_plan_object(item, target_bytes, storage_options))
        else:
            splits.extend(_plan_file(_fspath(item), target_bytes))
    return splits


def read_split(split: Split, *, batch_records: int = BATCH_RECORDS, batch_bytes: int = BATCH_BYTES,
               strict: bool = True, large: bool = False, phred: bool = False) -> RecordBatchStream:
    """The records of one split as a stream of record batches (options as
    :func:`read_arrow`; with ``strict``, a split's FASTQ records are numbered
    from its first in messages).

    A split that does not start the file begins at its first record found by
    one rule: FASTA, the first ``>`` that starts a line; FASTQ, the first line
    starting with ``@`` followed by a line, a line starting with ``+`` and a
    line as long as the second. The reader goes on past the split's end to
    the first record that starts at or after it, and that must be exactly
    where the same rule puts the next split's first record. Where it is not
    (multi-line FASTQ can fool any such rule), reading raises
    :class:`SplitError`: read that file whole (one split per file). No record
    is ever dropped or read twice without an error.

    A split of a URL is read by ranged requests of its own bytes and the few
    after them that confirm its end; an object whose size or version is not
    the planned one raises :class:`SplitError`.

    >>> splits = kestro.plan_splits("sample.fq", target_bytes=16384)
    >>> [kestro.read_split(split).read_all().num_rows for split in splits]
    [59, 58, 57, 26]
    """
    options: dict[str, Any] = dict(batch_records=batch_records, batch_bytes=batch_bytes, large=large, phred=phred)
    if split.kind == "pair":
        files = [split.path] if split.interleaved else [split.path, split.mate_path]
        return read_arrow(*files, interleaved=split.interleaved, strict=strict, threads=1,
                          storage_options=split.storage_options, **options)
    if split.object_size is not None:
        store = _storage.Store(split.path, split.storage_options)
        now = store.info()
        if now["size"] != split.object_size or (split.object_version is not None
                                                and now["version"] != split.object_version):
            raise SplitError(f"{store.name} has changed since its splits were planned ({split.object_size} bytes "
                             f"then, {now['size']} now): plan its splits again")
        source = _storage.ObjectRange(store, split.object_size, split.object_end)
        return _arrow_read_split(store.name, split.kind, split.fileformat, split.range, strict=strict,
                                 source=source, **options)
    return _arrow_read_split(split.path, split.kind, split.fileformat, split.range, strict=strict, **options)


def write_arrow(data: Any, *files: Any, fileformat: Optional[str] = None, mode: str = "w",
                compression: Optional[str] = None, compression_level: Optional[int] = None,
                threads: Optional[int] = None, line_length: Optional[int] = None,
                interleaved: bool = False, storage_options: Optional[dict[str, Any]] = None) -> None:
    """Writes Arrow data with kestro's columns (a ``pyarrow.Table``, a Polars
    ``DataFrame``, a :class:`RecordBatchStream`: anything with
    ``__arrow_c_stream__``) as FASTQ or FASTA, through the writers of
    :func:`kestro.open` (files, ``mode`` and options as there).

    One file for single records (or pairs with ``interleaved=True``), two for
    pairs (the columns suffixed ``_1``/``_2``). The format is ``fileformat``,
    else the name's, else FASTQ when there is a ``quality_scores`` column.
    Text columns may be string, large_string or string_view (or binary);
    ``quality_scores`` also a list of Phred values. A file read and written
    back is the same file, byte for byte, where it was written as the
    library writes (``@name description``, a bare ``+``).

    >>> table = kestro.read_arrow("sample.fq.gz").read_all()
    >>> kestro.write_arrow(table.slice(0, 2), "two.fq")
    >>> print(open("two.fq").read()[:59])
    @sample_read_1 lane=1 barcode=ACGTACGT
    CATTTTTATTACACTCAGAA
    """
    from . import _format_by_name, _name_of, _standard
    from . import open as open_files

    if not files:
        raise TypeError("write_arrow() needs a file")
    if not hasattr(data, "__arrow_c_stream__"):
        raise TypeError(f"{type(data).__name__} has no __arrow_c_stream__: not Arrow data kestro can read")
    capsule = data.__arrow_c_stream__()
    # Everything is checked before an output is opened (an existing file emptied).
    if fileformat is None:
        named = [f for f in (_format_by_name(_name_of(_standard(file, 1))) for file in files) if f is not None]
        if len(set(named)) > 1:
            raise ValueError(f"the writers of the pair write {named[0].upper()} and {named[1].upper()}: Arrow pairs "
                             "need one format")
        if named:
            fileformat = named[0]
        else:
            columns = _arrow_columns(capsule)
            fileformat = "fastq" if any(c.startswith("quality_scores") for c in columns) else "fasta"
    if fileformat not in ("fasta", "fastq"):
        raise ValueError(f"fileformat must be 'fasta', 'fastq' or None, not {fileformat!r}")
    _arrow_check(capsule, fileformat, len(files) == 2 or interleaved)
    out = cast("Union[Writer, PairedWriter]",
               open_files(*files, mode=mode, fileformat=fileformat, interleaved=interleaved,
                          compression=compression, compression_level=compression_level, threads=threads,
                          line_length=line_length, storage_options=storage_options))
    with out:
        _arrow_write(capsule, out)
