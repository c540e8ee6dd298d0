"""FASTQ and FASTA files as Dask data frames: one partition per split of a
file (see :func:`kestro.plan_splits`), read where Dask runs it, on one
machine or a cluster. Needs ``pip install kestro[dask]``.

>>> import kestro.dask
>>> reads = kestro.dask.read_fastq(["sample.fq", "sample.fq.gz"])   # or a glob pattern, a directory
>>> reads["length"] = reads.sequence.str.len()
>>> summary = reads.length.describe().compute(scheduler="sync")
>>> int(summary["count"]), int(summary["max"])
(400, 149)

The columns are those of :func:`kestro.read_arrow`, as pandas columns
backed by Arrow (``pandas.ArrowDtype``), plus ``path`` with
``include_path=True``. The files must be readable at the same paths
wherever the partitions are computed, or be URLs of object storage
(``s3://``, ``gs://``, ``az://``, ``http(s)://``, any fsspec protocol;
``pip install kestro[cloud]``) that every worker reaches: each partition
then reads only its split's bytes by ranged requests. ``storage_options``
go to the store's filesystem on the client and, inside the graph, to every
worker (keys and tokens too: prefer credentials the workers find in their
own environment, as the store's libraries look for them).
"""
from __future__ import annotations

import glob
import os
from typing import Any, Iterable, Optional, Union

from . import _storage
from .arrow import BATCH_BYTES, BATCH_RECORDS, SPLIT_BYTES, Split, plan_splits, read_split

__all__ = ["read_fasta", "read_fastq"]


_SUFFIXES = {"fastq": (".fq", ".fastq"), "fasta": (".fa", ".fasta", ".fna")}


def _without_compression(name: str) -> str:
    for suffix in (".gz", ".bgz", ".zst", ".xz", ".bz2"):
        name = name.removesuffix(suffix)
    return name


def _named_as(names: list[str], fileformat: str) -> list[str]:
    return [n for n in names if _without_compression(_storage.object_name(n).lower()).endswith(_SUFFIXES[fileformat])]


def _expand(paths: Any, fileformat: str, storage_options: Optional[dict[str, Any]] = None) -> list[Any]:
    """Paths from a glob pattern, a directory (its files named as the
    format's, optionally gzip), a path, or an iterable of paths and pairs;
    URLs alike, over their store."""
    if _storage.is_url(paths):
        store = _storage.Store(paths, storage_options)
        if glob.has_magic(_storage.object_name(paths)):
            found = store.expand(pattern=True)
            if not found:
                raise FileNotFoundError(f"no object matches {store.name}")
            return found
        listed = store.expand(pattern=False)
        if listed:
            named = _named_as(listed, fileformat)
            if not named:
                raise FileNotFoundError(f"no {fileformat.upper()} object in {store.name}")
            return named
        return [paths]
    if isinstance(paths, (str, bytes)) or hasattr(paths, "__fspath__"):
        path = os.fsdecode(os.fspath(paths))
        if os.path.isdir(path):
            names = [n for n in sorted(os.listdir(path))
                     if _without_compression(n.lower()).endswith(_SUFFIXES[fileformat])]
            if not names:
                raise FileNotFoundError(f"no {fileformat.upper()} file in {path}")
            return [os.path.join(path, n) for n in names]
        if glob.has_magic(path):
            found = sorted(glob.glob(path))
            if not found:
                raise FileNotFoundError(f"no file matches {path}")
            return found
        return [path]
    return list(paths)


class _SplitFrame:
    """Reads one split into a pandas data frame (a partition); picklable."""

    def __init__(self, options: dict[str, Any], include_path: bool):
        self.options = options
        self.include_path = include_path

    def __call__(self, split: Split) -> Any:
        path = _storage.redact(split.path) if _storage.is_url(split.path) else split.path
        return self.frame(read_split(split, **self.options).read_all(), path)

    def frame(self, table: Any, path: str) -> Any:
        import pandas  # type: ignore[import-untyped]
        import pyarrow  # type: ignore[import-untyped]

        if self.include_path:
            table = table.append_column("path", pyarrow.array([path] * table.num_rows, pyarrow.string()))
        return table.to_pandas(types_mapper=pandas.ArrowDtype)


def _read(fileformat: str, paths: Any, target_bytes: int, interleaved: bool, include_path: bool,
          options: dict[str, Any], storage_options: Optional[dict[str, Any]] = None) -> Any:
    import dask.dataframe

    items = _expand(paths, fileformat, storage_options)
    # One frame holds one layout: single records (name, ...) or pairs
    # (name_1, ..., name_2, ...), never both.
    pair = next((item for item in items if isinstance(item, tuple)), None)
    single = next((item for item in items if not isinstance(item, tuple)), None)
    if pair is not None and single is not None and not interleaved:
        raise ValueError(f"single files and pairs cannot be read into one frame: {os.fsdecode(single)!r} holds "
                         f"records, {tuple(os.fsdecode(p) for p in pair)!r} pairs")
    splits = plan_splits(items, target_bytes, interleaved=interleaved, storage_options=storage_options)
    if not splits:
        raise ValueError("no files to read")
    for split in splits:
        if split.fileformat not in (fileformat, None):
            shown = _storage.redact(split.path) if _storage.is_url(split.path) else split.path
            raise ValueError(f"{shown} is {split.fileformat.upper()}, not {fileformat.upper()}")
    reader = _SplitFrame(options, include_path)
    # The meta is an empty batch of the same layout: the schema is known
    # before anything is read.
    with read_split(splits[0], **options) as first:
        meta = reader.frame(first.schema.empty_table(), "")
    frame = dask.dataframe.from_map(  # type: ignore[no-untyped-call]
        reader, splits, meta=meta, label=f"read-{fileformat}", enforce_metadata=False)
    return frame


def read_fastq(paths: Union[str, "os.PathLike[str]", Iterable[Any]], *, target_bytes: int = SPLIT_BYTES,
               interleaved: bool = False, include_path: bool = False, batch_records: int = BATCH_RECORDS,
               batch_bytes: int = BATCH_BYTES, strict: bool = True, large: bool = False,
               phred: bool = False, storage_options: Optional[dict[str, Any]] = None) -> Any:
    """A Dask data frame of the records of FASTQ files: ``paths`` is a glob
    pattern, a directory (its ``.fq``/``.fastq`` files, optionally ``.gz``
    or ``.bgz``), a path, or a list of paths and ``(r1, r2)`` pairs (one row per
    pair; pairs are not split further, nor are files with
    ``interleaved=True``). Plain and BGZF files are split into partitions of
    about ``target_bytes``; other gzip files are one partition each. A file
    that cannot be split exactly (multi-line FASTQ) raises
    :class:`kestro.SplitError` when computed: give it a ``target_bytes``
    beyond its size. URLs as in the module's documentation, with
    ``storage_options``. Other options as :func:`kestro.read_arrow`.

    >>> reads = kestro.dask.read_fastq("sample.fq", target_bytes=16384)
    >>> reads.npartitions, len(reads.compute(scheduler="sync"))
    (4, 200)
    """
    options = dict(batch_records=batch_records, batch_bytes=batch_bytes, strict=strict, large=large, phred=phred)
    return _read("fastq", paths, target_bytes, interleaved, include_path, options, storage_options)


def read_fasta(paths: Union[str, "os.PathLike[str]", Iterable[Any]], *, target_bytes: int = SPLIT_BYTES,
               include_path: bool = False, batch_records: int = BATCH_RECORDS, batch_bytes: int = BATCH_BYTES,
               large: bool = False, storage_options: Optional[dict[str, Any]] = None) -> Any:
    """A Dask data frame of the records of FASTA files (``quality_scores``
    all null; a directory's ``.fa``, ``.fasta``, ``.fna`` files); as
    :func:`read_fastq` otherwise.

    >>> contigs = kestro.dask.read_fasta("sample.fa").compute(scheduler="sync")
    >>> contigs.name.tolist()
    ['contig_1', 'contig_2', 'contig_3', 'contig_4', 'contig_5']
    """
    options = dict(batch_records=batch_records, batch_bytes=batch_bytes, strict=True, large=large, phred=False)
    return _read("fasta", paths, target_bytes, False, include_path, options, storage_options)
