"""Files named by URL (object storage, HTTP, any fsspec protocol), read and
written through fsspec (``pip install kestro[cloud]``, imported only for
URLs).

Whatever names an object in a message, an exception or a repr is the URL
without its user info and query string: keys, tokens and presigned
signatures stay out of them. The store's own exceptions are not chained to
kestro's (their text and tracebacks may carry them); their reason is kept,
scrubbed of the URL's secrets and of every value of ``storage_options``.
"""
from __future__ import annotations

import errno
import re
import threading
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Optional

# A URL: a protocol of two characters or more (not a drive letter), then
# "://", after any of fsspec's chained protocols ("simplecache::s3://...").
# A local name with "::" in it ("ab::c.fq") is a path, not a chain.
_URL = re.compile(r"^(?:[A-Za-z][A-Za-z0-9+.\-]+::)*[A-Za-z][A-Za-z0-9+.\-]+://")
_PARTS = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]*://)(?:[^/?#@]*@)?([^?#]*)(\?[^#]*)?(#.*)?$")
_ANY_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]+://[^\s'\"<>]+")

# Ranged reads of a split: large requests within the split's expected bytes,
# small ones past them (where only confirming its end is left). Each request
# has a fixed cost (about a millisecond through fsspec's event loop), so the
# large ones are large; a split holds at most three of them (the object's
# first block, the one read and the one fetched ahead).
RANGE_BLOCK = 8 << 20
TAIL_BLOCK = 256 << 10
# An index's fetches ask for their bytes alone, in requests of at most this.
RANDOM_BLOCK = 4 << 20


def is_url(file: Any) -> bool:
    return isinstance(file, str) and _URL.match(file) is not None


def object_name(url: str) -> str:
    """The path of the URL's object (its last part, when chained), without
    query or fragment: what tells a format and a compression by name."""
    from urllib.parse import urlsplit

    last = url.split("::")[-1]
    return urlsplit(last).path if "://" in last else last


def redact(url: str) -> str:
    """The URL without user info or query string (a hidden query is shown
    as ``?...``), each part of a chained URL alike."""
    pieces = []
    for piece in url.split("::"):
        match = _PARTS.match(piece)
        if match:
            piece = match.group(1) + match.group(2) + ("?..." if match.group(3) else "")
        pieces.append(piece)
    return "::".join(pieces)


def with_suffix(url: str, suffix: str) -> str:
    """The URL of the object named as this one's with `suffix` added
    (``s3://b/genome.fa`` gives ``s3://b/genome.fa.fai``), its query and
    fragment kept after it."""
    pieces = url.split("::")
    last = pieces[-1]
    cut = min((i for i in (last.find("?"), last.find("#")) if i >= 0), default=len(last))
    pieces[-1] = last[:cut] + suffix + last[cut:]
    return "::".join(pieces)


def _secrets(url: str, storage_options: Optional[dict[str, Any]]) -> list[str]:
    found: list[str] = []
    for piece in url.split("::"):
        match = re.match(r"^[A-Za-z][A-Za-z0-9+.\-]*://([^/?#@]*)@", piece)
        if match:
            found.append(match.group(1))
        query = piece.partition("?")[2].partition("#")[0]
        if query:
            found.append(query)
            found.extend(value for _, _, value in (p.partition("=") for p in query.split("&")) if value)

    def walk(value: Any) -> None:
        if isinstance(value, str):
            found.append(value)
        elif isinstance(value, bytes):
            found.append(value.decode("latin-1"))
        elif isinstance(value, dict):
            for item in value.values():
                walk(item)
        elif isinstance(value, (list, tuple)):
            for item in value:
                walk(item)

    walk(storage_options or {})
    # Short values (a region, "true") say nothing secret and would mangle text.
    return sorted({s for s in found if len(s) >= 6}, key=len, reverse=True)


def scrub(text: str, url: str, storage_options: Optional[dict[str, Any]]) -> str:
    """`text` with every URL in it redacted and every secret of `url` and of
    `storage_options` hidden."""
    for secret in _secrets(url, storage_options):
        text = text.replace(secret, "<hidden>")
    return _ANY_URL.sub(lambda m: redact(m.group(0)), text)


def _fsspec() -> Any:
    try:
        import fsspec  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError("reading and writing URLs needs fsspec: pip install 'kestro[cloud]'") from None
    return fsspec


def _failure(error: BaseException, url: str, storage_options: Optional[dict[str, Any]], doing: str) -> OSError:
    """The store's exception as an OSError naming the redacted URL, its
    reason scrubbed."""
    name = redact(url)
    reason = scrub(str(error) or type(error).__name__, url, storage_options)
    if isinstance(error, FileNotFoundError):
        return FileNotFoundError(errno.ENOENT, f"No such object ({reason})", name)
    if isinstance(error, (PermissionError,)) or "AccessDenied" in reason or "Forbidden" in reason:
        return PermissionError(errno.EACCES, f"Access denied while {doing} ({reason})", name)
    if isinstance(error, IsADirectoryError):
        return IsADirectoryError(errno.EISDIR, "Is a directory, not an object", name)
    code = error.errno if isinstance(error, OSError) and isinstance(error.errno, int) and error.errno > 0 else errno.EIO
    return OSError(code, f"Failed while {doing} ({type(error).__name__}: {reason})", name)


def modified_time(info: dict[str, Any]) -> Optional[float]:
    """When the store says an object was last written, in seconds since
    1970, from the key its filesystem gives (None when it gives none)."""
    import datetime

    for key in ("mtime", "LastModified", "last_modified", "updated", "created"):
        value = info.get(key)
        if isinstance(value, (int, float)):
            return float(value)
        if isinstance(value, str):
            try:
                value = datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
            except ValueError:
                continue
        if isinstance(value, datetime.datetime):
            if value.tzinfo is None:
                value = value.replace(tzinfo=datetime.timezone.utc)
            return value.timestamp()
    return None


class Store:
    """One URL's filesystem and path, and what names it."""

    def __init__(self, url: str, storage_options: Optional[dict[str, Any]]):
        if storage_options is not None and not isinstance(storage_options, dict):
            raise TypeError(f"storage_options must be a dict, not {type(storage_options).__name__}")
        self.url = url
        self.storage_options = dict(storage_options or {})
        self.name = redact(url)
        fsspec = _fsspec()
        try:
            self.fs, self.path = fsspec.core.url_to_fs(url, **self.storage_options)
        except ImportError as error:
            raise ImportError(f"{self.name}: {scrub(str(error), url, self.storage_options)} "
                              "(pip install 'kestro[cloud]' brings s3fs, gcsfs, adlfs and aiohttp)") from None
        except ValueError as error:  # a protocol fsspec does not know, options it refuses
            raise ValueError(f"{self.name}: {scrub(str(error), url, self.storage_options)}") from None
        except Exception as error:
            raise self.failure(error, "opening it") from None

    def failure(self, error: BaseException, doing: str) -> OSError:
        return _failure(error, self.url, self.storage_options, doing)

    def url_of(self, path: str) -> str:
        """The URL of another path of the same filesystem (a glob's match)."""
        return str(self.fs.unstrip_protocol(path))

    def info(self) -> dict[str, Any]:
        """The object's size and version (ETag or modification time) as the
        store gives them now."""
        try:
            self.fs.invalidate_cache(self.path)
            info = self.fs.info(self.path)
        except Exception as error:
            raise self.failure(error, "looking it up") from None
        if info.get("type") == "directory":
            raise IsADirectoryError(errno.EISDIR, "Is a directory, not an object", self.name)
        size = info.get("size")
        if not isinstance(size, int):
            raise OSError(errno.EIO, "The store gives no size for the object", self.name)
        version = info.get("ETag") or info.get("etag") or info.get("mtime") or info.get("LastModified")
        return {"size": size, "version": None if version is None else str(version), "modified": modified_time(info)}

    def read_whole(self, doing: str) -> bytes:
        """The whole object (a small one: an index)."""
        try:
            data = self.fs.cat_file(self.path)
        except Exception as error:
            raise self.failure(error, doing) from None
        return data if isinstance(data, bytes) else bytes(data)

    def open_stream(self) -> "ObjectStream":
        try:
            file = self.fs.open(self.path, "rb", block_size=RANGE_BLOCK)
        except Exception as error:
            raise self.failure(error, "opening it") from None
        return ObjectStream(self, file)

    def open_sink(self, append: bool) -> "ObjectSink":
        try:
            file = self.fs.open(self.path, "ab" if append else "wb")
        except Exception as error:
            raise self.failure(error, "opening it for writing") from None
        return ObjectSink(self, file)

    def expand(self, pattern: bool) -> list[str]:
        """URLs of a glob pattern's matches, or of a directory's files
        (sorted); [] when nothing matches or the path is an object."""
        try:
            if pattern:
                return [self.url_of(p) for p in sorted(self.fs.glob(self.path)) if not self.fs.isdir(p)]
            # An object is looked up first: HTTP tells a directory from a
            # page only by reading it whole, for its links.
            try:
                if self.fs.info(self.path).get("type") != "directory":
                    return []
            except FileNotFoundError:
                if not self.fs.isdir(self.path):
                    return []
            return [self.url_of(p) for p in sorted(self.fs.find(self.path, maxdepth=1))]
        except Exception as error:
            raise self.failure(error, "listing it") from None
        return []


class ObjectStream:
    """An object read once from its start, as a binary file object: what
    kestro.open reads a URL through (flat memory: the store's file object
    holds one block ahead)."""

    def __init__(self, store: Store, file: Any):
        self._store = store
        self._file = file
        self.name = store.name

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        try:
            data = self._file.read(len(buffer))
        except Exception as error:
            raise self._store.failure(error, "reading it") from None
        buffer[: len(data)] = data
        return len(data)

    def close(self) -> None:
        self._file.close()

    def __repr__(self) -> str:
        return f"<kestro object {self.name}>"


class ObjectSink:
    """An object written through the store's writer (multipart where the
    store has it), finished at close."""

    def __init__(self, store: Store, file: Any):
        self._store = store
        self._file = file
        self.name = store.name
        self.mode = "wb"

    def write(self, data: Any) -> int:
        try:
            return int(self._file.write(data) or len(data))
        except Exception as error:
            raise self._store.failure(error, "writing it") from None

    def close(self) -> None:
        try:
            self._file.close()
        except Exception as error:
            raise self._store.failure(error, "finishing it") from None

    def __repr__(self) -> str:
        return self.name


def _streams_ranges(fs: Any) -> bool:
    """Whether ranges of `fs` are read by streaming each response into a
    buffer of the caller's: fsspec's HTTP filesystem gives its aiohttp
    session (set_session) and request options (kwargs), so its answers are
    copied once, chunk by chunk, into a buffer that is used again, instead
    of being joined into new bytes for every request (whose fresh pages cost
    more than the copy, the more so in Dask's workers, which make the
    allocator give memory back at once)."""
    try:
        from fsspec.implementations.http import HTTPFileSystem  # type: ignore[import-untyped]
    except ImportError:
        return False
    return isinstance(fs, HTTPFileSystem) and getattr(fs, "loop", None) is not None


async def _stream_range(fs: Any, path: str, start: int, end: int, into: memoryview) -> int:
    """Bytes start..end of an HTTP object written into `into` (at least
    their size); the count written. A response that is not the range asked
    (a server that ignores ranges, a shorter or longer body) is refused."""
    options = dict(fs.kwargs)
    headers = dict(options.pop("headers", None) or {})
    headers["Range"] = f"bytes={start}-{end - 1}"
    session = await fs.set_session()
    async with session.get(fs.encode_url(path), headers=headers, **options) as response:
        if response.status == 404:
            raise FileNotFoundError(path)
        response.raise_for_status()
        if response.status != 206 and not (response.status == 200 and start == 0):
            raise OSError(errno.EIO, f"The server answered a ranged request with status {response.status}")
        got = 0
        async for chunk in response.content.iter_any():
            if got + len(chunk) > end - start:
                raise OSError(errno.EIO, f"The server sent more than bytes {start}-{end}: it ignores ranges")
            into[got: got + len(chunk)] = chunk
            got += len(chunk)
    return got


class ObjectRange:
    """An object read by ranges (``size`` and ``read_at``, as the library's
    range source asks): requests of ``RANGE_BLOCK`` up to ``expected_end``
    (the split's bytes), the next fetched while the library works on the
    last, and of ``TAIL_BLOCK`` past it; ``requests`` lists every
    ``(start, end)`` asked of the store. A short answer inside ``size`` is
    an object that changed: a failure. Memory: at most three blocks of
    ``RANGE_BLOCK`` (the object's first, kept for planning, the one read
    and the one fetched ahead), in buffers used again where the store
    streams its answers (HTTP)."""

    streams_into_buffers = True

    def __init__(self, store: Store, size: int, expected_end: Optional[int] = None):
        self.store = store
        self.size = size
        self.expected_end = size if expected_end is None else min(expected_end, size)
        self.requests: list[tuple[int, int]] = []
        self._block_start = 0
        self._block: Any = b""
        self._head: Any = b""
        self._ahead: Optional[tuple[int, int, Future[Any]]] = None
        self._pool: Optional[ThreadPoolExecutor] = None
        self._lock = threading.Lock()
        self._streams = self.streams_into_buffers and _streams_ranges(store.fs)
        self._spare: list[bytearray] = []  # buffers no block uses now

    def _buffer(self, n: int) -> memoryview:
        with self._lock:
            while self._spare:
                buffer = self._spare.pop()
                if len(buffer) >= n:
                    return memoryview(buffer)
        return memoryview(bytearray(max(n, min(RANGE_BLOCK, self.size))))

    def _release(self, block: Any) -> None:
        """A block read and left: its buffer serves a later request."""
        if isinstance(block, memoryview) and isinstance(block.obj, bytearray) and block is not self._head:
            with self._lock:
                self._spare.append(block.obj)

    def _fetch(self, start: int, end: int) -> Any:
        """Bytes start..end of the object (every request to the store passes
        here): bytes, or a view of a buffer of this range's."""
        with self._lock:
            self.requests.append((start, end))
        if self._streams:
            import asyncio

            into = self._buffer(end - start)
            running = asyncio.run_coroutine_threadsafe(
                _stream_range(self.store.fs, self.store.path, start, end, into), self.store.fs.loop)
            try:
                got = running.result()
            except BaseException as error:  # Ctrl-C too: the request stops, its buffer is left
                running.cancel()
                if not isinstance(error, Exception):
                    raise
                raise self.store.failure(error, f"reading bytes {start}-{end}") from None
            data: Any = into[:got]
        else:
            try:
                data = self.store.fs.cat_file(self.store.path, start=start, end=end)
            except Exception as error:
                raise self.store.failure(error, f"reading bytes {start}-{end}") from None
        if len(data) != end - start:
            raise OSError(errno.EIO, f"The object gave {len(data)} bytes for {start}-{end} of its {self.size}: "
                                     "it changed while read", self.store.name)
        return data

    def _span(self, start: int) -> int:
        if start < self.expected_end:
            return min(start + RANGE_BLOCK, self.expected_end)
        return min(start + TAIL_BLOCK, self.size)

    def read_at(self, offset: int, n: int) -> memoryview:
        # Planning reads the object's start more than once (its magic bytes,
        # its first record, its first block): the first block is kept.
        if offset < len(self._head):
            return memoryview(self._head)[offset: offset + n]
        within = offset - self._block_start
        if not 0 <= within < len(self._block):
            ahead, self._ahead = self._ahead, None
            left = self._block
            # The block fetched ahead serves any offset in it (the block walk
            # of planning skips from a header to the next block's).
            if ahead is not None and ahead[0] <= offset < ahead[1]:
                self._block, self._block_start = ahead[2].result(), ahead[0]
            else:
                if ahead is not None:
                    # Its buffer is not used again: the request may still be
                    # writing into it.
                    ahead[2].cancel()
                self._block, self._block_start = self._fetch(offset, self._span(offset)), offset
            self._release(left)
            if self._block_start == 0:
                self._head = self._block
            within = offset - self._block_start
            end = self._block_start + len(self._block)
            if end < self.expected_end:
                if self._pool is None:
                    self._pool = ThreadPoolExecutor(1, thread_name_prefix="kestro-range")
                self._ahead = (end, self._span(end), self._pool.submit(self._fetch, end, self._span(end)))
        # A view: the library copies the bytes once, into its own buffer,
        # before it asks again (and so before the buffer is used again).
        return memoryview(self._block)[within: within + n]

    def close(self) -> None:
        if self._pool is not None:
            self._pool.shutdown(wait=False, cancel_futures=True)
            self._pool = None

    def __del__(self) -> None:
        self.close()


class RandomRange(ObjectRange):
    """An object read at random (what an index fetches): each read one
    request of the bytes asked for, at most ``RANDOM_BLOCK``, nothing read
    ahead or kept, so that threads may read at once (each answer in bytes
    of its own)."""

    streams_into_buffers = False

    def read_at(self, offset: int, n: int) -> memoryview:
        return memoryview(self._fetch(offset, min(offset + n, offset + RANDOM_BLOCK, self.size)))
