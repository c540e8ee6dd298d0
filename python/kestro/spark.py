"""FASTQ and FASTA files as Spark data frames, through PySpark's Python data
source API (PySpark 4; ``pip install kestro[spark]``, and Java 17 or later):
kestro plans the splits on the driver (see :func:`kestro.plan_splits`) and
each task reads one as Arrow batches, with the columns, options and errors
of :func:`kestro.read_arrow`.

.. code-block:: python

    import kestro.spark
    kestro.spark.register(spark)
    reads = spark.read.format("fastq").load("s3://bucket/run1/*.fq.gz")
    reads.groupBy("sequence").count().orderBy("count", ascending=False).show()
    long_reads = reads.filter("length(sequence) >= 100")
    long_reads.write.format("fastq").mode("append").option("compression", "gzip").save("s3://bucket/long")

``load`` takes a path, a glob pattern, a directory or a URL (as
:mod:`kestro.dask`: ``s3://``, ``gs://``, ``http(s)://``, any fsspec
protocol; ``kestro[cloud]``). Options (strings, as Spark gives them):

- ``strict`` (``true``), ``phred`` (``false``: with ``true``,
  ``quality_scores`` is an array of Phred values, ``array<tinyint>``);
- ``pairs``: ``interleaved``, or the path of the second mates' file (one row
  per pair, every column twice, suffixed ``_1`` and ``_2``; pairs are not
  split);
- ``split_bytes``: the splits' size (default 128 MiB);
- ``columns``: the columns to read, comma-separated, in that order (default
  all): Spark does not tell a Python data source which columns a query
  uses, so every column read goes to the JVM; a query of a few is faster
  naming them (``"sequence"`` for a count and a sum of lengths). A schema
  given to the read (``spark.read.schema("sequence string")``) chooses
  columns too, of the types above;
- ``storage_options``: JSON of the store's options (sent to every task,
  keys too: prefer credentials the executors find in their environment).

Writing (``df.write.format("fastq")`` or ``"fasta"``) makes the path a
directory of one file per partition (``part-00000-<job>.fq``, or ``.fq.gz``
and ``.fq.zst`` with the ``compression`` option ``gzip`` or ``zstd``), each
written by :func:`kestro.write_arrow`. Spark's Python data sources write in
``mode("append")`` (the parts join those already there) or
``mode("overwrite")`` (the directory's earlier parts are removed once every
task has written); a failed job removes what its tasks wrote.
"""
from __future__ import annotations

import json
import os
import uuid
from typing import Any, Iterator, Optional

from pyspark.sql.datasource import DataSource, DataSourceArrowWriter, DataSourceReader, InputPartition
from pyspark.sql.datasource import WriterCommitMessage

from . import _storage
from .arrow import SPLIT_BYTES, Split, plan_splits, read_split, write_arrow

__all__ = ["FastaDataSource", "FastqDataSource", "register"]

_COLUMNS = ("name", "description", "sequence", "quality_scores")


def register(spark: Any) -> None:
    """Registers the formats ``"fastq"`` and ``"fasta"`` with a session."""
    spark.dataSource.register(FastqDataSource)
    spark.dataSource.register(FastaDataSource)


def _flag(options: Any, key: str, default: bool) -> bool:
    value = str(options.get(key, str(default))).strip().lower()
    if value not in ("true", "false"):
        raise ValueError(f"the option {key} is true or false, not {value!r}")
    return value == "true"


def _storage_options(options: Any) -> Optional[dict[str, Any]]:
    text = options.get("storage_options")
    if text is None:
        return None
    try:
        parsed = json.loads(text)
    except ValueError:
        raise ValueError("the option storage_options is a JSON object") from None
    if not isinstance(parsed, dict):
        raise ValueError("the option storage_options is a JSON object")
    return parsed


def _columns(options: Any, available: list[str]) -> list[str]:
    """The columns the option ``columns`` names (all by default), in its
    order. Spark's Python data sources are not told which columns a query
    uses: every column read goes to the JVM, so naming fewer is faster."""
    text = options.get("columns")
    if text is None:
        return available
    named = [c.strip() for c in str(text).split(",")]
    if not all(named):
        raise ValueError(f"the option columns is a comma-separated list of column names, not {text!r}")
    unknown = [c for c in named if c not in available]
    if unknown:
        raise ValueError(f"the option columns names {', '.join(map(repr, unknown))}: the columns are "
                         f"{', '.join(available)}")
    repeated = sorted({c for c in named if named.count(c) > 1})
    if repeated:
        raise ValueError(f"the option columns names {', '.join(map(repr, repeated))} more than once")
    return named


def _paths(options: Any) -> list[str]:
    if "paths" in options and options["paths"]:
        paths = json.loads(options["paths"])
        if paths:
            return [str(p) for p in paths]
    if "path" in options and options["path"]:
        return [str(options["path"])]
    raise ValueError("load() needs a path")


class _KestroSource(DataSource):
    fileformat = "fastq"

    def _pairs(self) -> Optional[str]:
        pairs = self.options.get("pairs")
        if pairs is not None and self.fileformat == "fasta":
            raise ValueError("pairs are read from FASTQ")
        return pairs

    def _types(self) -> dict[str, str]:
        """Every column the files give, in order, with its Spark type."""
        phred = self.fileformat == "fastq" and _flag(self.options, "phred", False)
        quality = "array<tinyint>" if phred else "string"
        types = dict(name="string", description="string", sequence="string", quality_scores=quality)
        suffixes = ("_1", "_2") if self._pairs() is not None else ("",)
        return {f"{c}{s}": types[c] for s in suffixes for c in _COLUMNS}

    def schema(self) -> str:
        types = self._types()
        return ", ".join(f"{c} {types[c]}" for c in _columns(self.options, list(types)))

    def reader(self, schema: Any) -> "_SplitReader":
        types = self._types()
        columns = _columns(self.options, list(types))
        given = [(field.name, field.dataType.simpleString()) for field in getattr(schema, "fields", ())]
        if given:
            # Declared by schema(), or given to the read (spark.read.schema(...)): its
            # columns, of the files' types.
            for name, kind in given:
                if name not in types:
                    raise ValueError(f"the schema names {name!r}: the columns are {', '.join(types)}")
                if kind != types[name]:
                    raise ValueError(f"the schema gives {name} the type {kind}: it is {types[name]}")
            columns = [name for name, _ in given]
        return _SplitReader(self.fileformat, self.options, self._pairs(), columns)

    def writer(self, schema: Any, overwrite: bool) -> "_PartWriter":
        return _PartWriter(self.fileformat, self.options, overwrite)


class FastqDataSource(_KestroSource):
    """``spark.read.format("fastq")``: FASTQ files (see the module)."""

    fileformat = "fastq"

    @classmethod
    def name(cls) -> str:
        return "fastq"


class FastaDataSource(_KestroSource):
    """``spark.read.format("fasta")``: FASTA files (``quality_scores`` all
    null; see the module)."""

    fileformat = "fasta"

    @classmethod
    def name(cls) -> str:
        return "fasta"


class _SplitPartition(InputPartition):
    def __init__(self, split: Split):
        super().__init__(split.index)
        self.split = split

    def __repr__(self) -> str:
        return f"_SplitPartition({self.split!r})"


class _SplitReader(DataSourceReader):
    def __init__(self, fileformat: str, options: Any, pairs: Optional[str], columns: list[str]):
        from .dask import _expand

        self.fileformat = fileformat
        self.columns = columns
        self.strict = _flag(options, "strict", True)
        self.phred = fileformat == "fastq" and _flag(options, "phred", False)
        self.storage_options = _storage_options(options)
        target = int(options.get("split_bytes", SPLIT_BYTES))
        if target < 1:
            raise ValueError("the option split_bytes must be positive")
        items: list[Any] = []
        for path in _paths(options):
            items.extend(_expand(path, fileformat, self.storage_options))
        interleaved = False
        if pairs is not None:
            if pairs == "interleaved":
                interleaved = True
            elif len(items) != 1:
                raise ValueError("pairs with a second file read one first file")
            else:
                items = [(items[0], pairs)]
        # Planned here, on the driver, before any task runs: a missing file
        # or a store that refuses fails the query at once.
        self.splits = plan_splits(items, target, interleaved=interleaved, storage_options=self.storage_options)
        for split in self.splits:
            if split.fileformat not in (fileformat, None):
                shown = _storage.redact(split.path) if _storage.is_url(split.path) else split.path
                raise ValueError(f"{shown} is {split.fileformat.upper()}, not {fileformat.upper()}")

    def partitions(self) -> list[InputPartition]:
        return [_SplitPartition(split) for split in self.splits]

    def read(self, partition: InputPartition) -> Iterator[Any]:
        import pyarrow  # type: ignore[import-untyped]

        assert isinstance(partition, _SplitPartition)
        with read_split(partition.split, strict=self.strict, phred=self.phred) as stream:
            for batch in stream.to_pyarrow():
                columns = [batch.column(name) for name in self.columns]
                if self.phred:
                    # Spark has no unsigned bytes: Phred values (at most 93) as tinyint.
                    columns = [column.cast(pyarrow.list_(pyarrow.int8()))
                               if pyarrow.types.is_list(column.type) else column for column in columns]
                yield pyarrow.RecordBatch.from_arrays(columns, names=self.columns)


class _WrittenPart(WriterCommitMessage):
    def __init__(self, path: Optional[str]):
        self.path = path


_PART_SUFFIXES = {"fastq": ".fq", "fasta": ".fa"}
_COMPRESSION_SUFFIXES = {"none": "", "gzip": ".gz", "zstd": ".zst"}


class _PartWriter(DataSourceArrowWriter):
    def __init__(self, fileformat: str, options: Any, overwrite: bool):
        self.fileformat = fileformat
        self.directory = _paths(options)[0].rstrip("/")
        self.compression = str(options.get("compression", "none")).lower()
        if self.compression not in _COMPRESSION_SUFFIXES:
            raise ValueError(f"the option compression is gzip, zstd or none, not {self.compression!r}")
        self.storage_options = _storage_options(options)
        self.overwrite = overwrite
        self.job = uuid.uuid4().hex[:12]

    def _part(self, index: int) -> str:
        name = f"part-{index:05d}-{self.job}{_PART_SUFFIXES[self.fileformat]}{_COMPRESSION_SUFFIXES[self.compression]}"
        return f"{self.directory}/{name}"

    def write(self, iterator: Iterator[Any]) -> _WrittenPart:
        import pyarrow
        from pyspark import TaskContext

        context = TaskContext.get()
        path = self._part(context.partitionId() if context is not None else 0)
        if not _storage.is_url(path):
            os.makedirs(self.directory, exist_ok=True)
        batches = iter(iterator)
        first = next(batches, None)
        if first is None:
            return _WrittenPart(None)

        def chained() -> Iterator[Any]:
            yield first
            yield from batches

        reader = pyarrow.RecordBatchReader.from_batches(first.schema, chained())
        try:
            write_arrow(reader, path, fileformat=self.fileformat, compression=self.compression,
                        storage_options=self.storage_options)
        except BaseException:
            # A part cut short is no part of the output.
            try:
                self._remove([path])
            except OSError:
                pass
            raise
        return _WrittenPart(path)

    def _listing(self) -> list[str]:
        if _storage.is_url(self.directory):
            return _storage.Store(self.directory, self.storage_options).expand(pattern=False)
        if not os.path.isdir(self.directory):
            return []
        return [os.path.join(self.directory, n) for n in sorted(os.listdir(self.directory))]

    def _remove(self, paths: list[str]) -> None:
        for path in paths:
            if _storage.is_url(path):
                store = _storage.Store(path, self.storage_options)
                try:
                    store.fs.rm(store.path)
                except Exception as error:
                    raise store.failure(error, "removing it") from None
            else:
                os.remove(path)

    def commit(self, messages: list[Optional[WriterCommitMessage]]) -> None:
        if not self.overwrite:
            return
        written = {m.path for m in messages if isinstance(m, _WrittenPart) and m.path}
        old = [p for p in self._listing() if os.path.basename(_storage.object_name(p)).startswith("part-")
               and p not in written and f"-{self.job}." not in p]
        self._remove(old)

    def abort(self, messages: list[Optional[WriterCommitMessage]]) -> None:
        self._remove([m.path for m in messages if isinstance(m, _WrittenPart) and m.path])
