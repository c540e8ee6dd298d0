"""Failures of the library are exceptions in the kestro package: each test
shows the exception, then that the interpreter goes on and the next file
reads fine, and that the thread's error handler is as it was for C callers."""
import ctypes
import errno
import gc
import gzip
import io
import json
import os

import pytest

import kestro
from helpers import LIBRARY, run_python

GOOD = b"".join(b"@g%d\nACGT\n+\nIIII\n" % i for i in range(100))
FIRST = b"".join(b"@a%d c\nACGTACGT\n+\nIIIIIIII\n" % i for i in range(2000))

LIBRARY.kestroGetErrorHandler.restype = ctypes.c_void_p
LIBRARY.kestroGetErrorHandler.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
LIBRARY.kestroSetErrorHandler.restype = None
LIBRARY.kestroSetErrorHandler.argtypes = [ctypes.c_void_p, ctypes.c_void_p]


def current_handler():
    context = ctypes.c_void_p()
    return LIBRARY.kestroGetErrorHandler(ctypes.byref(context)), context.value


@pytest.fixture
def good_file(tmp_path):
    path = tmp_path / "good.fq.gz"
    path.write_bytes(gzip.compress(GOOD))
    return path


@pytest.fixture
def goes_on(good_file):
    """After the test: the handler for C callers is the default again, and a
    good gzip file reads whole."""
    yield
    assert current_handler() == (None, None)
    with kestro.open(good_file) as reader:
        assert [r.name for r in reader] == [f"g{i}" for i in range(100)]


# A first member that ends inside record a2000, so that every record before
# it is whole before the damage, whatever follows; then the rest of a2000
# and GOOD in a second member.
HEAD = FIRST + b"@a2000 c\nACGT"
TAIL = b"ACGT\n+\nIIIIIIII\n" + GOOD
NAMES = [f"a{i}" for i in range(2001)] + [f"g{i}" for i in range(100)]


def cut_short(packed):
    return packed[:len(packed) // 2]


def wrong_crc(packed):
    return packed[:-8] + bytes([packed[-8] ^ 0xFF]) + packed[-7:]


def damaged_deflate(packed):
    return packed[:10] + bytes(50 * [0xFF]) + packed[60:]  # a block of a reserved type


# gzip input damaged after an intact first member: every record before the
# damage comes through (records of the damaged member that come before the
# damage may too), then GzipDataError names the file and the reason.
DAMAGE = {
    "plain text after the member": gzip.compress(HEAD) + TAIL,
    "second member cut short": gzip.compress(HEAD) + cut_short(gzip.compress(TAIL)),
    "second member's CRC wrong": gzip.compress(HEAD) + wrong_crc(gzip.compress(TAIL)),
    "second member's data damaged": gzip.compress(HEAD) + damaged_deflate(gzip.compress(TAIL)),
}


@pytest.mark.parametrize("as_stream", [False, True], ids=["path", "file object"])
@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_gzip_raises_after_the_records_before_it(tmp_path, goes_on, damage, as_stream):
    path = tmp_path / "damaged.fq.gz"
    path.write_bytes(DAMAGE[damage])
    source = open(path, "rb") if as_stream else path
    got = []
    try:
        with pytest.raises(kestro.GzipDataError) as caught:
            with kestro.open(source) as reader:
                for record in reader:
                    got.append(record.id)
    finally:
        if as_stream:
            source.close()
    assert 2000 <= len(got) < len(NAMES) and got == NAMES[:len(got)]
    assert isinstance(caught.value, OSError)
    message = str(caught.value)
    assert message.startswith(f"Failed to read {path}: ") and len(message) > len(f"Failed to read {path}: ")
    assert caught.value.filename == str(path)


@pytest.mark.parametrize("make, error, code", [
    (lambda tmp: tmp / "missing.fq", FileNotFoundError, errno.ENOENT),
    (lambda tmp: tmp, IsADirectoryError, errno.EISDIR),
    (lambda tmp: loop(tmp), OSError, errno.ELOOP),
], ids=["missing", "directory", "symbolic link loop"])
def test_unreadable_inputs_raise_the_matching_oserror(tmp_path, goes_on, make, error, code):
    path = make(tmp_path)
    with pytest.raises(error) as caught:
        kestro.open(path)
    assert caught.value.errno == code and caught.value.filename == str(path)


def loop(tmp):
    os.symlink(tmp / "b", tmp / "a")
    os.symlink(tmp / "a", tmp / "b")
    return tmp / "a"


# The failures that need a process of their own: no file access override
# (EACCES as root), a lowered open-file limit (EMFILE), an address space
# limit (MemoryError). The child prints what it caught and what it read next.
CHILD = r"""
import json, os, resource, sys, threading
import _kestro, kestro
face, case, path, good = sys.argv[1:5]

def open_one(p):
    if face == "kestroFile":
        return _kestro.kestroFile(p, _kestro.READ, False)
    return kestro.open(p)

def count(f):
    if face == "kestroFile":
        n = 0
        while f.readOne() is not None:
            n += 1
        return n
    return sum(1 for _ in f)

kept, caught = [], None
limit = resource.RLIMIT_NOFILE if case == "EMFILE" else resource.RLIMIT_AS
before = resource.getrlimit(limit)
if case == "EMFILE":
    resource.setrlimit(limit, (48, before[1]))
if case == "memory":
    # An endless sequence through a pipe: its field outgrows the address space.
    read_end, write_end = os.pipe()
    def feed():
        with os.fdopen(write_end, "wb") as pipe:
            try:
                pipe.write(b">r\n")
                block = b"A" * (1 << 20)
                while True:
                    pipe.write(block)
            except BrokenPipeError:
                pass
    threading.Thread(target=feed, daemon=True).start()
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(limit, (used + (400 << 20), before[1]))
    path = read_end
try:
    for _ in range(200):
        f = open_one(path)
        kept.append(f)
        if case == "memory":
            count(f)
        if case != "EMFILE":
            break
except (OSError, MemoryError) as e:
    caught = {"type": type(e).__name__, "errno": getattr(e, "errno", None),
              "filename": getattr(e, "filename", None), "message": str(e)}
for f in kept:
    if face != "kestroFile":
        f.close()
kept.clear()
resource.setrlimit(limit, before)
print(json.dumps({"caught": caught, "next": count(open_one(good))}))
"""


@pytest.mark.parametrize("face", ["kestro.open", "kestroFile"])
@pytest.mark.parametrize("case, error, code", [
    ("EACCES", "PermissionError", errno.EACCES),
    ("EMFILE", "OSError", errno.EMFILE),
    ("ELOOP", "OSError", errno.ELOOP),
])
def test_inputs_that_exist_but_cannot_be_opened(tmp_path, face, case, error, code):
    good = tmp_path / "good.fq"
    good.write_bytes(GOOD)
    path = {"EACCES": tmp_path / "locked.fq", "EMFILE": good, "ELOOP": tmp_path / "a"}[case]
    if case == "EACCES":
        path.write_bytes(GOOD)
        path.chmod(0)
    if case == "ELOOP":
        loop(tmp_path)
    result = run_python(CHILD, face, case, str(path), str(good), without_file_access_override=case == "EACCES")
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["caught"]["type"] == error
    assert (outcome["caught"]["errno"], outcome["caught"]["filename"]) == (code, str(path))
    assert outcome["next"] == 100


@pytest.mark.skipif(os.environ.get("KESTRO_SANITIZED") == "1", reason="ASan reserves more address space than the limit")
def test_a_field_too_large_for_memory_raises_memory_error(tmp_path):
    good = tmp_path / "good.fq"
    good.write_bytes(GOOD)
    result = run_python(CHILD, "kestro.open", "memory", "", str(good))
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["caught"]["type"] == "MemoryError"
    assert outcome["caught"]["message"].startswith("Out of memory: cannot hold a record field of ")
    assert outcome["next"] == 100


@pytest.mark.parametrize("suffix", [".fq", ".fq.gz"])
def test_a_full_disk_raises_from_write_or_close(goes_on, suffix, tmp_path):
    # /dev/full takes nothing: ENOSPC shows when the first block is written,
    # at the latest when the writer is closed.
    full = tmp_path / ("full" + suffix)
    os.symlink("/dev/full", full)
    record = kestro.SequenceRecord("r", "ACGT" * 50, "I" * 200)
    with pytest.raises(OSError) as caught:
        with kestro.open(full, mode="w") as writer:
            for _ in range(10000):
                writer.write(record)
    assert caught.value.errno == errno.ENOSPC and caught.value.filename == str(full)


def test_a_file_objects_own_exception_comes_through(goes_on):
    class Broken(Exception):
        pass

    class FailingAfter(io.RawIOBase):
        """Gives `data`, then raises once `limit` bytes have been taken."""

        def __init__(self, data, limit):
            self.inner, self.limit = io.BytesIO(data), limit

        def readable(self):
            return True

        def readinto(self, buffer):
            if self.inner.tell() >= self.limit:
                raise Broken("disk on fire")
            return self.inner.readinto(buffer)

    got = []
    with pytest.raises(Broken, match="disk on fire"):
        with kestro.open(FailingAfter(FIRST, 20000)) as reader:
            for record in reader:
                got.append(record.id)
    assert 0 < len(got) < 2000 and got == [f"a{i}" for i in range(len(got))]
    with pytest.raises(TypeError, match="binary"):
        list(kestro.open(io.StringIO("@r\nA\n+\nI\n")))


def test_a_c_callers_handler_is_back_after_each_call(tmp_path, good_file):
    # A handler a C caller installed on this thread stays in place around
    # the package's calls, failing ones included.
    handler_type = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
    handler = handler_type(lambda error, context: None)
    address = ctypes.cast(handler, ctypes.c_void_p).value
    LIBRARY.kestroSetErrorHandler(address, 1234)
    try:
        with pytest.raises(FileNotFoundError):
            kestro.open(tmp_path / "missing.fq")
        with kestro.open(good_file) as reader:
            assert len(list(reader)) == 100
        assert current_handler() == (address, 1234)
    finally:
        LIBRARY.kestroSetErrorHandler(None, None)


def test_every_failure_leaves_the_handle_closeable(tmp_path, goes_on):
    # The handle of a failed read is closed with its reader: many failures
    # in a row leave no descriptor open.
    path = tmp_path / "damaged.fq.gz"
    path.write_bytes(DAMAGE["plain text after the member"])
    gc.collect()  # readers left by earlier tests close now, not during the count
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        reader = kestro.open(path)
        with pytest.raises(kestro.GzipDataError):
            for _ in reader:
                pass
        assert list(reader) == []  # further reads give nothing
        reader.close()
    assert len(os.listdir("/proc/self/fd")) == before


@pytest.mark.parametrize("reach", ["next", "close"])
def test_a_reader_reached_again_while_it_reads_refuses(goes_on, reach):
    # A stream's read runs Python code (here) or waits without the
    # interpreter lock (a descriptor): the reader must not be re-entered or
    # closed under the library meanwhile.
    class Reentrant(io.RawIOBase):
        def __init__(self, data):
            self.inner, self.reader = io.BytesIO(data), None

        def readable(self):
            return True

        def readinto(self, buffer):
            if self.reader is not None:
                getattr(self.reader, "__next__" if reach == "next" else "close")()
            return self.inner.readinto(buffer)

    source = Reentrant(FIRST)
    reader = kestro.open(source)
    source.reader = reader
    with pytest.raises(RuntimeError, match="in use"):
        list(reader)
    reader.close()
    assert reader.closed
