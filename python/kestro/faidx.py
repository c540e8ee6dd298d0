"""Random access to FASTA and FASTQ files by name and position.

>>> with kestro.Fasta("sample.fa") as genome:    # plain or BGZF; .fai/.gzi built when missing
...     contig = genome["contig_2"]
...     print(len(contig), contig[999:1010], contig[-10:], contig.reverse_complement()[:5])
...     print(genome.fetch("contig_2:1,000-1,010"))  # samtools' 1-based region, END included
2701 AAACCGAGCAA TTGCTAAACT AGTTT
AAACCGAGCAA
>>> with kestro.Fastq("sample.fq") as reads:
...     record = reads["sample_read_42"]          # a SequenceRecord
>>> record.id, len(record)
('sample_read_42', 119)

The index files are the samtools .fai (and, for BGZF, .gzi): each tool's
serve the other. The mappings are read-only, list their names in file
order, and pickle as their paths (the other side opens the file again), so
they travel to multiprocessing workers and Dask tasks. Fetches from one
object may run on many threads at once.

A file may be a URL (``s3://``, ``gs://``, ``http(s)://``, any fsspec
protocol, with ``storage_options``; needs ``kestro[cloud]``) of plain or
BGZF text whose index lies beside it (``URL.fai``, and ``URL.gzi`` for
BGZF) or is named by ``fai_path``/``gzi_path`` (URLs or local paths): the
index is read whole, and each fetch reads only its bytes, by ranged
requests of at most 4 MiB (for BGZF, of the blocks that hold them). A URL
without an index is refused: indexing reads the whole object, so make the
index once with ``kestro faidx`` on a copy and put it beside the object.
A mapping of a URL pickles with its ``storage_options``.
"""
from __future__ import annotations

import errno
import os
import warnings
from collections.abc import Iterator, Mapping
from typing import Any, Optional, Self, Union, cast

from _kestro import IndexedFile, SequenceRecord, reverse_complement

__all__ = ["Fasta", "Fastq", "FastaSequence", "reverse_complement"]

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _index_bytes(url: str, suffix: str, given: Optional[_Path], storage_options: Optional[dict[str, Any]],
                 data_name: str, data_modified: Optional[float]) -> bytes:
    """The index file (``suffix``) of an object: given (a URL or a local
    path), else the one beside it. An index older than the object is used
    with a warning: an object written again after its index was made gives
    wrong bases, and a copy that wrote the index first looks the same."""
    from . import _storage

    default = _storage.with_suffix(url, suffix)
    if given is not None and not _storage.is_url(given):
        with open(given, "rb") as file:
            data = file.read()
            _warn_if_older(os.fsdecode(given), os.fstat(file.fileno()).st_mtime, data_name, data_modified)
        return data
    url = cast(str, default if given is None else given)
    store = _storage.Store(url, storage_options)
    try:
        data = store.read_whole("reading its index")
    except FileNotFoundError:
        raise FileNotFoundError(
            errno.ENOENT,
            f"No index {store.name} for {data_name}: indexing reads the whole object, so make the index once "
            f"with `kestro faidx` on a local copy and put the {suffix} file beside the "
            "object (or name it with fai_path=/gzi_path=)", data_name) from None
    _warn_if_older(store.name, store.info()["modified"], data_name, data_modified)
    return data


def _warn_if_older(index_name: str, index_modified: Optional[float], data_name: str,
                   data_modified: Optional[float]) -> None:
    if index_modified is not None and data_modified is not None and index_modified < data_modified:
        warnings.warn(f"The index {index_name} is older than {data_name}: if the object changed after the index "
                      "was made, fetches give wrong bases (make the index again with `kestro faidx`)",
                      UserWarning, stacklevel=5)


def _open_object(url: str, fai_path: Optional[_Path], gzi_path: Optional[_Path],
                 storage_options: Optional[dict[str, Any]]) -> IndexedFile:
    """An object of a store opened with its index, fetched by ranged requests."""
    from . import _storage

    store = _storage.Store(url, storage_options)
    info = store.info()
    size, modified = info["size"], info["modified"]
    source = _storage.RandomRange(store, size)
    fai = _index_bytes(url, ".fai", fai_path, storage_options, store.name, modified)
    # The block index only for BGZF (gzip's magic: the library tells BGZF
    # from other gzip, and says so).
    gzi = None
    if size >= 2 and bytes(source.read_at(0, 2)) == b"\x1f\x8b":
        gzi = _index_bytes(url, ".gzi", gzi_path, storage_options, store.name, modified)
    return IndexedFile(store.name, source=source, fai=fai, gzi=gzi)


class FastaSequence:
    """One sequence of an indexed file: len(), indexing and slicing (str,
    Python's rules: negative indices and steps), str() for the whole.

    >>> with kestro.Fasta("sample.fa") as genome:
    ...     contig = genome["contig_1"]
    ...     print(repr(contig), contig[:10], contig[-3:], contig[2], len(str(contig)))
    <FastaSequence 'contig_1' of 868 bases> TAAGAtcgga CTT A 868
    """

    __slots__ = ("_index", "_number", "name", "_length")

    def __init__(self, index: IndexedFile, number: int, name: str) -> None:
        self._index = index
        self._number = number
        self.name = name
        self._length = index.length(number)

    def __len__(self) -> int:
        return self._length

    def __getitem__(self, key: Union[int, slice]) -> str:
        if isinstance(key, slice):
            start, stop, step = key.indices(self._length)
            if step == 1:
                return self._index.fetch(self._number, start, stop) if start < stop else ""
            if step > 0:
                return self._index.fetch(self._number, start, stop)[::step] if start < stop else ""
            # Downwards: fetch stop+1 .. start, then walk it from its end.
            if start <= stop:
                return ""
            return self._index.fetch(self._number, stop + 1, start + 1)[::step]
        position = key.__index__()
        if position < 0:
            position += self._length
        if not 0 <= position < self._length:
            raise IndexError(f"position {key} outside {self.name} ({self._length} bases)")
        return self._index.fetch(self._number, position, position + 1)

    def __str__(self) -> str:
        return self._index.fetch(self._number, 0, self._length)

    def __repr__(self) -> str:
        return f"<FastaSequence {self.name!r} of {self._length} bases>"

    def __iter__(self) -> Iterator[str]:
        return iter(str(self))

    def reverse_complement(self) -> str:
        """The whole sequence reversed and complemented (IUPAC codes, case kept),
        as :func:`kestro.reverse_complement` gives it."""
        return reverse_complement(str(self))


class _Indexed:
    _index: IndexedFile

    def __init__(self, path: _Path, *, fai_path: Optional[_Path] = None, gzi_path: Optional[_Path] = None,
                 storage_options: Optional[dict[str, Any]] = None) -> None:
        from . import _storage

        self._arguments = (path, fai_path, gzi_path, storage_options)
        # Named without its secrets, as every URL is.
        self._shown = _storage.redact(cast(str, path)) if _storage.is_url(path) else path
        if _storage.is_url(path):
            self._index = _open_object(cast(str, path), fai_path, gzi_path, storage_options)
        else:
            for given in (fai_path, gzi_path):
                if _storage.is_url(given):
                    raise ValueError(f"{_storage.redact(cast(str, given))}: the index of a local file is a local "
                                     "file (an index in a store goes with the file's URL)")
            self._index = IndexedFile(path, fai_path, gzi_path)
        self._check_format()

    def _check_format(self) -> None:
        pass

    def _number(self, name: str) -> int:
        number = self._index.find(name) if isinstance(name, str) else -1
        if number < 0:
            raise KeyError(name)
        return number

    def __len__(self) -> int:
        return len(self._index)

    def __iter__(self) -> Iterator[str]:
        return iter(self._index.names())

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._index.find(name) >= 0

    def lengths(self) -> dict[str, int]:
        """Each name with its length, in file order."""
        return dict(zip(self._index.names(), self._index.lengths()))

    @property
    def path(self) -> str:
        return self._index.path

    @property
    def is_bgzf(self) -> bool:
        return self._index.is_bgzf

    def set_cache_size(self, size: int) -> None:
        """Bound the inflated BGZF blocks kept for fetches, in bytes (64 MiB by default)."""
        self._index.set_cache_size(size)

    def close(self) -> None:
        self._index.close()

    @property
    def closed(self) -> bool:
        return self._index.closed

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __reduce__(self) -> tuple[Any, ...]:
        return (_reopen, (type(self), *self._arguments))

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} sequences"
        return f"<{type(self).__name__} {self._shown!r}, {state}>"

    def _region(self, region: str, start: Optional[int], end: Optional[int]) -> tuple[int, int, int]:
        if start is None and end is None:
            number, first, last = self._index.region(region)
        else:
            number = self._number(region)
            first, last = start or 0, self._index.length(number) if end is None else end
            if first < 0 or last < 0:
                raise ValueError(f"negative bounds {start}, {end}: fetch() takes 0-based bounds from 0")
        length = self._index.length(number)
        if last > length:
            warnings.warn(f"{region} reaches past the end of its sequence ({length} bases): cut there",
                          stacklevel=3)
        return number, first, last


def _reopen(cls: type, path: _Path, fai_path: Optional[_Path], gzi_path: Optional[_Path],
            storage_options: Optional[dict[str, Any]] = None) -> Any:
    return cls(path, fai_path=fai_path, gzi_path=gzi_path, storage_options=storage_options)


class Fasta(_Indexed, Mapping[str, FastaSequence]):
    """``Fasta(path, *, fai_path=None, gzi_path=None, storage_options=None)``:
    a read-only mapping of a FASTA (or FASTQ) file's names to FastaSequence,
    in file order. ``path`` may be a URL with its index beside it (see the
    module's notes).

    >>> with kestro.Fasta("sample.fa") as genome:
    ...     print(list(genome)[:2], genome.lengths()["contig_2"], "contig_9" in genome)
    ['contig_1', 'contig_2'] 2701 False
    """

    def __getitem__(self, name: str) -> FastaSequence:
        return FastaSequence(self._index, self._number(name), name)

    def fetch(self, region: str, start: Optional[int] = None, end: Optional[int] = None) -> str:
        """fetch("chr1:1,000-2,000"): a region in samtools' form (NAME,
        NAME:BEG-END, NAME:BEG-; 1-based, END included); or fetch("chr1",
        999, 2000), 0-based with END excluded. A region past the sequence's
        end is cut there with a warning, as samtools does.

        >>> with kestro.Fasta("sample.fa") as genome:
        ...     print(genome.fetch("contig_1:1-10"), genome.fetch("contig_1", 0, 10))
        TAAGAtcgga TAAGAtcgga
        """
        number, first, last = self._region(region, start, end)
        return self._index.fetch(number, first, last)


class Fastq(_Indexed, Mapping[str, SequenceRecord]):
    """``Fastq(path, *, fai_path=None, gzi_path=None, storage_options=None)``:
    a read-only mapping of a FASTQ file's read names to SequenceRecord (the
    header's comment included), in file order; a URL as for Fasta.

    >>> with kestro.Fastq("sample.fq") as reads:
    ...     print(len(reads), reads["sample_read_7"].comment)
    200 lane=1 barcode=ACGTACGT
    """

    def _check_format(self) -> None:
        if not self._index.is_fastq:
            self._index.close()
            raise ValueError(f"{self._shown!r} is FASTA, not FASTQ: open it with kestro.Fasta")

    def __getitem__(self, name: str) -> SequenceRecord:
        return self._index.record(self._number(name))

    def fetch(self, region: str, start: Optional[int] = None, end: Optional[int] = None) -> tuple[str, str]:
        """The bases and qualities of a region, as Fasta.fetch takes it.

        >>> with kestro.Fastq("sample.fq") as reads:
        ...     print(reads.fetch("sample_read_1:1-5"))
        ('CATTT', 'GAJEH')
        """
        number, first, last = self._region(region, start, end)
        return self._index.fetch(number, first, last), self._index.fetch_quality(number, first, last)
