"""kestro: fast, exact FASTA and FASTQ reading and writing, plain or compressed.

>>> import kestro
>>> with kestro.open("sample.fq.gz") as reads:        # gzip or plain, by content
...     lengths = [len(record) for record in reads]
>>> len(lengths), sum(lengths)
(200, 23789)
>>> with kestro.open("sample.fq", "sample.fq.gz") as pairs, \\
...         kestro.open("out.fa.gz", mode="w", line_length=60) as out:
...     for r1, r2 in pairs:                          # mates' ids are checked
...         out.write(r1)

The records, the reading, the pairing and the writing are done by the
extension module _kestro, on the kestro library; failures are exceptions.
"""
from __future__ import annotations

import os
import sys
from builtins import open as builtins_open
from typing import TYPE_CHECKING, Any, BinaryIO, Callable, Literal, Optional, TypeVar, Union, cast, overload

from _kestro import (
    FastaFormatError,
    FastqFormatError,
    FormatError,
    GzipDataError,
    KestroWarning,
    PairedReader,
    PairedWriter,
    Reader,
    RecordBatchStream,
    SequenceRecord,
    SplitError,
    Writer,
)
from _kestro import setWorkerThreads as _set_worker_threads
from _kestro import workerThreads as _worker_threads
from kestro import _storage
from kestro.faidx import Fasta, FastaSequence, Fastq, reverse_complement

__all__ = [
    "open",
    "SequenceRecord",
    "Reader",
    "PairedReader",
    "Writer",
    "PairedWriter",
    "FormatError",
    "FastaFormatError",
    "FastqFormatError",
    "GzipDataError",
    "KestroWarning",
    "read_arrow",
    "write_arrow",
    "plan_splits",
    "read_split",
    "Split",
    "RecordBatchStream",
    "SplitError",
    "Fasta",
    "Fastq",
    "FastaSequence",
    "reverse_complement",
    "qc",
    "worker_threads",
    "set_worker_threads",
]

# A file to read or write: a path (str, bytes or os.PathLike), "-" for
# standard input or output, or a binary file object.
File = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", BinaryIO]
Format = Optional[Literal["fasta", "fastq"]]
_Opened = TypeVar("_Opened", Reader, Writer)

_FORMATS_BY_SUFFIX = {".fa": "fasta", ".fasta": "fasta", ".fna": "fasta", ".fq": "fastq", ".fastq": "fastq"}
_GZIP_SUFFIXES = (".gz", ".bgz")
_ZSTD_SUFFIXES = (".zst",)
# Every compression ending a name may carry (reading tells by content).
_COMPRESSION_SUFFIXES = (".gz", ".bgz", ".zst", ".xz", ".bz2")
_COMPRESSIONS = ("gzip", "zstd", "none")


@overload
def open(file: File, /, *, mode: Literal["r"] = ..., fileformat: Format = ..., interleaved: Literal[False] = ...,
         compression: Optional[str] = ..., compression_level: Optional[int] = ..., threads: Optional[int] = ..., line_length: Optional[int] = ...,
         strict: bool = ..., storage_options: Optional[dict[str, Any]] = ...) -> Reader: ...
@overload
def open(file: File, /, *, mode: Literal["r"] = ..., fileformat: Format = ..., interleaved: Literal[True],
         compression: Optional[str] = ..., compression_level: Optional[int] = ..., threads: Optional[int] = ..., line_length: Optional[int] = ...,
         strict: bool = ..., storage_options: Optional[dict[str, Any]] = ...) -> PairedReader: ...
@overload
def open(file1: File, file2: File, /, *, mode: Literal["r"] = ..., fileformat: Format = ...,
         interleaved: Literal[False] = ..., compression: Optional[str] = ..., compression_level: Optional[int] = ..., threads: Optional[int] = ...,
         line_length: Optional[int] = ..., strict: bool = ..., storage_options: Optional[dict[str, Any]] = ...) -> PairedReader: ...
@overload
def open(file: File, /, *, mode: Literal["w", "a"], fileformat: Format = ..., interleaved: Literal[False] = ...,
         compression: Optional[str] = ..., compression_level: Optional[int] = ..., threads: Optional[int] = ..., line_length: Optional[int] = ...,
         strict: bool = ..., storage_options: Optional[dict[str, Any]] = ...) -> Writer: ...
@overload
def open(file: File, /, *, mode: Literal["w", "a"], fileformat: Format = ..., interleaved: Literal[True],
         compression: Optional[str] = ..., compression_level: Optional[int] = ..., threads: Optional[int] = ..., line_length: Optional[int] = ...,
         strict: bool = ..., storage_options: Optional[dict[str, Any]] = ...) -> PairedWriter: ...
@overload
def open(file1: File, file2: File, /, *, mode: Literal["w", "a"], fileformat: Format = ...,
         interleaved: Literal[False] = ..., compression: Optional[str] = ..., compression_level: Optional[int] = ..., threads: Optional[int] = ...,
         line_length: Optional[int] = ..., strict: bool = ..., storage_options: Optional[dict[str, Any]] = ...) -> PairedWriter: ...
@overload
def open(*files: File, mode: str = ..., fileformat: Optional[str] = ..., interleaved: bool = ...,
         compression: Optional[str] = ..., compression_level: Optional[int] = ..., threads: Optional[int] = ..., line_length: Optional[int] = ...,
         strict: bool = ..., storage_options: Optional[dict[str, Any]] = ...) -> Union[Reader, PairedReader, Writer, PairedWriter]: ...


def open(*files: File, mode: str = "r", fileformat: Optional[str] = None, interleaved: bool = False,
         compression: Optional[str] = None, compression_level: Optional[int] = None, threads: Optional[int] = None,
         line_length: Optional[int] = None, strict: bool = True,
         storage_options: Optional[dict[str, Any]] = None) -> Union[Reader, PairedReader, Writer, PairedWriter]:
    """Opens FASTA or FASTQ files for reading (mode "r") or writing ("w", or
    "a" to append).

    Reading one file gives a Reader: an iterator of SequenceRecord that is
    its own context manager. Two files, or one with interleaved=True, give a
    PairedReader of (r1, r2) tuples whose mates' ids are checked. Input is
    plain, gzip, zstd, xz or bzip2, told by its content; the format is the input's own
    (fileformat, when given, must match it). With strict=True (the default),
    input is read by the library's strict rules: text that does not begin
    with a record raises FormatError, and a FASTQ record cut short, without
    its '+' line, with a quality not as long as its sequence or with bytes
    that are not ASCII raises FastqFormatError (both ValueErrors), naming the
    file, the record, its name and its line. strict=False reads exactly as
    the C API does, and warns (KestroWarning) where it reads past a BGZF
    file cut at a block boundary. Mates are records whose ids are equal, or
    equal once a final /1, /2 or /3 is taken off each.

    Writing gives a Writer (write(record)), or a PairedWriter
    (write(r1, r2)) for two files or interleaved=True. The format is
    fileformat, else told by the name (.fa .fasta .fna, .fq .fastq, each
    optionally followed by .gz, .bgz, .zst, .xz or .bz2). The compression is
    `compression` ("gzip", "zstd" or "none"), else told by the name: .gz or
    .bgz is gzip (BGZF), .zst zstd (frames that kestro splits), anything
    else plain text. compression_level is gzip's 0-12 or zstd's 1-22 (None
    the default), `threads` the most of the process's worker pool the
    writer uses (0: in this thread; None all of it: see
    set_worker_threads); the bytes written do not depend on them.
    FASTA sequences are wrapped at line_length (None or 0: one line).
    compression_level, threads and line_length are for writing: a gzip file
    being read is inflated on a worker thread of the library's (a stream, in
    the reading thread).

    A file is a path (str, bytes, os.PathLike), "-" for standard input or
    output, a binary file object (read as a stream, plain or compressed;
    written plain, or compressed when `compression` is given), or a URL
    (s3://, gs://, az://, http(s)://, any fsspec protocol, with
    `storage_options` passed to its filesystem: needs kestro[cloud]), read
    as a stream of ranged requests in flat memory and written through the
    store's writer, finished at close. A URL is named in messages without
    its user info and query string. Failures are exceptions: OSError and its
    subclasses for files that cannot be opened, read or written,
    GzipDataError (an OSError) for damaged compressed input (gzip, zstd, xz
    or bzip2).

    >>> with kestro.open("sample.fq.gz") as reads:
    ...     first = next(reads)
    >>> first.id, len(first), first.qualities[:10]
    ('sample_read_1', 110, 'GAJEHFEAGE')
    >>> with kestro.open("sample.fq.gz") as reads, \\
    ...         kestro.open("long.fa", mode="w", line_length=60) as out:
    ...     for record in reads:
    ...         if len(record) >= 140:
    ...             out.write(record)
    >>> from pathlib import Path
    >>> print(Path("long.fa").read_text()[:80])
    >sample_read_14 lane=1 barcode=ACGTACGT
    GAGCTGCCTTTCCACTAACATCACTCGCCCCATACAATCG
    """
    if mode not in ("r", "w", "a"):
        raise ValueError(f"mode must be 'r', 'w' or 'a', not {mode!r}")
    if not 1 <= len(files) <= 2:
        raise TypeError(f"open() takes one or two files ({len(files)} given)")
    if interleaved and len(files) == 2:
        raise ValueError("interleaved=True takes one file, which holds both mates")
    if fileformat not in (None, "fasta", "fastq"):
        raise ValueError(f"fileformat must be 'fasta', 'fastq' or None, not {fileformat!r}")
    if compression not in (None, *_COMPRESSIONS):
        raise ValueError(f"compression must be 'gzip', 'zstd', 'none' or None, not {compression!r}")
    paired = len(files) == 2 or interleaved
    if mode == "r":
        checked = cast(Format, fileformat)  # one of the names checked above
        readers = _open_all(files, lambda file: Reader(_input(file, storage_options), checked, strict=strict))
        return PairedReader(*readers) if paired else readers[0]
    options: dict[str, Any] = {"append": mode == "a", "level": -1 if compression_level is None else compression_level,
               "threads": -1 if threads is None else threads, "line_length": line_length or 0, "strict": strict}
    writers = _open_all(files, lambda file: _writer(file, fileformat, compression, options, storage_options))
    return PairedWriter(*writers) if paired else writers[0]


def _open_all(files: tuple[File, ...], open_one: Callable[[File], _Opened]) -> list[_Opened]:
    """Opens each file in turn; when one fails, closes those already open."""
    opened: list[_Opened] = []
    try:
        for file in files:
            opened.append(open_one(file))
    except BaseException:
        for done in opened:
            done.close()
        raise
    return opened


def _standard(file: File, descriptor: int) -> Union[File, int]:
    """'-' as the descriptor of standard input or output."""
    if isinstance(file, (str, bytes)) and file in ("-", b"-"):
        if descriptor == 1 and sys.stdout is not None:
            sys.stdout.flush()  # what Python holds goes out before kestro's text
        return descriptor
    return file


def _input(file: File, storage_options: Optional[dict[str, Any]]) -> Any:
    """What a Reader reads: a URL's object as a stream, else the file."""
    if _storage.is_url(file):
        return _storage.Store(cast(str, file), storage_options).open_stream()
    return _standard(file, 0)


def _writer(file: File, fileformat: Optional[str], compression: Optional[str], options: dict[str, Any],
            storage_options: Optional[dict[str, Any]] = None) -> Writer:
    url = _storage.is_url(file)
    target = _standard(file, 1)
    name = _name_of(target)
    if compression is None:
        # By the name, for a path or a URL only: a file object's name is not a promise.
        lower = name.lower() if name is not None and isinstance(target, (str, bytes, os.PathLike)) else ""
        compression = "gzip" if lower.endswith(_GZIP_SUFFIXES) else "zstd" if lower.endswith(_ZSTD_SUFFIXES) else "none"
    if fileformat is None:
        fileformat = _format_by_name(name)
        if fileformat is None:
            shown = _storage.redact(file) if url else file  # type: ignore[arg-type]
            raise ValueError(f"cannot tell FASTA from FASTQ by the name of {shown!r}: give fileformat")
    # Both were checked against their names by open().
    written = cast(Literal["fasta", "fastq"], fileformat)
    compress = cast(Optional[Literal["gzip", "zstd"]], None if compression == "none" else compression)
    if url:
        store = _storage.Store(cast(str, file), storage_options)
        sink = store.open_sink(bool(options["append"]))
        return Writer(cast(Any, sink), written, compress=compress, close_file=True,
                      **{key: value for key, value in options.items() if key != "append"})
    return Writer(target, written, compress=compress, **options)


def _name_of(file: Union[File, int]) -> Optional[str]:
    """The file's name as str: a path's, or a file object's `name`; None
    when it has none."""
    if _storage.is_url(file):
        return _storage.object_name(cast(str, file))
    if isinstance(file, (str, bytes, os.PathLike)):
        return os.fsdecode(file)
    name = getattr(file, "name", None)
    return os.fsdecode(name) if isinstance(name, (str, bytes)) else None


def _format_by_name(name: Optional[str]) -> Optional[str]:
    if name is None:
        return None
    lower = name.lower()
    for suffix in _COMPRESSION_SUFFIXES:
        if lower.endswith(suffix):
            lower = lower[: -len(suffix)]
    return _FORMATS_BY_SUFFIX.get(os.path.splitext(lower)[1])


def worker_threads() -> int:
    """The size of the process's worker pool: the threads that compress
    every gzip and zstd output and inflate every compressed input ahead of
    its reader, shared by all open files. By default the cores this
    process may use (its CPU affinity, fewer under a cgroup CPU quota), or
    the environment variable ``KESTRO_THREADS`` when it is set.

    >>> kestro.worker_threads() >= 0
    True
    """
    return _worker_threads()


def set_worker_threads(threads: int) -> None:
    """Sets the size of the worker pool (0 to 256; ``-1`` the default).
    0 does every file's work in the thread that reads or writes it. A
    thousand open files use the pool's threads, not threads of their own;
    the bytes written do not depend on the size.

    >>> kestro.set_worker_threads(1); kestro.worker_threads()
    1
    >>> kestro.set_worker_threads(-1)
    """
    _set_worker_threads(threads)


def qc(file: File, /, *, report: Union[str, "os.PathLike[str]", None] = None, name: Optional[str] = None,
       fileformat: Format = None, strict: bool = True) -> dict[str, Any]:
    """The quality report's figures of one FASTA or FASTQ file, as the
    ``kestro qc`` command computes them: a dict of lists (per-position
    quality, per-read mean quality, base composition, GC, N content, lengths,
    duplication, overrepresented sequences, adapter content, the summary and
    each section's pass/warn/fail mark), the same as the command's JSON.

    With ``report``, the HTML page is written there too: the same bytes the
    command writes. ``name`` names the sample (by default the file's name
    without its directory and its .gz, .fq, .fastq, .fa, .fasta or .fna
    endings).

    >>> figures = kestro.qc("sample.fq", report="sample_qc.html")
    >>> figures["summary"]["records"], figures["summary"]["N50"], figures["status"]["per_base_quality"]
    (200, 122, 'pass')
    """
    import json as _json
    from _kestro import qc_texts

    if name is None:
        name = _sample_name(_name_of(_standard(file, 0)))
    with open(file, fileformat=fileformat, strict=strict) as reader:
        figures, html, _ = qc_texts(reader, name)
    if report is not None:
        with builtins_open(report, "w", encoding="utf-8", errors="surrogateescape", newline="") as out:
            out.write(html)
    result: dict[str, Any] = _json.loads(figures)
    return result


def _sample_name(name: Optional[str]) -> str:
    if name is None:
        return "stdin"
    name = os.path.basename(name)
    for suffix in _COMPRESSION_SUFFIXES:
        if name.endswith(suffix) and len(name) > len(suffix):
            name = name[: -len(suffix)]
    for suffix in _FORMATS_BY_SUFFIX:
        if name.endswith(suffix) and len(name) > len(suffix):
            return name[: -len(suffix)]
    return name


# Arrow record batches, splits for parallel reading (kestro.dask builds on
# them): kestro.arrow is imported when one of its names is first asked for, so
# that a program reading records does not pay for its imports.
_ARROW_NAMES = ("Split", "plan_splits", "read_arrow", "read_split", "write_arrow")
if TYPE_CHECKING:
    from .arrow import Split, plan_splits, read_arrow, read_split, write_arrow


def __getattr__(name: str) -> Any:
    if name in _ARROW_NAMES:
        from . import arrow

        for arrow_name in _ARROW_NAMES:
            globals()[arrow_name] = getattr(arrow, arrow_name)
        return globals()[name]
    raise AttributeError(f"module 'kestro' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_ARROW_NAMES))
