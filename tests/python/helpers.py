"""What several test files share: the C API through ctypes (the module is
also the native library), the records it reads, and Python run in a child
process."""
import ctypes
import os
import shutil
import subprocess
import sys

import _kestro


class KString(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint64), ("capacity", ctypes.c_uint64), ("data", ctypes.c_void_p)]


class KRecord(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("name", ctypes.POINTER(KString)),
                ("comment", ctypes.POINTER(KString)), ("sequence", ctypes.POINTER(KString)),
                ("quality", ctypes.POINTER(KString))]


class KOpenOptions(ctypes.Structure):
    _fields_ = [("filename", ctypes.c_char_p), ("isGzipped", ctypes.c_bool), ("mode", ctypes.c_uint)]


class KWriteOptions(ctypes.Structure):
    _fields_ = [("lineWidth", ctypes.c_uint64), ("includeComment", ctypes.c_bool), ("caseMode", ctypes.c_int)]


def load_library():
    lib = ctypes.CDLL(_kestro.__file__)
    lib.kestroOpen.restype = ctypes.c_void_p
    lib.kestroOpen.argtypes = [ctypes.POINTER(KOpenOptions)]
    for reader in (lib.kestroRead, lib.kestroReadFasta, lib.kestroReadFastq):
        reader.restype = ctypes.POINTER(KRecord)
        reader.argtypes = [ctypes.c_void_p, ctypes.POINTER(KRecord)]
    for writer in (lib.kestroWriteFasta, lib.kestroWriteFastq):
        writer.restype = None
        writer.argtypes = [ctypes.c_void_p, ctypes.POINTER(KRecord), ctypes.POINTER(KWriteOptions)]
    lib.kestroClose.argtypes = [ctypes.c_void_p]
    lib.kestroReset.argtypes = [ctypes.c_void_p]
    lib.kestroGuessType.argtypes = [ctypes.c_void_p]
    return lib


LIBRARY = load_library()


def bytes_of(string):
    return ctypes.string_at(string.contents.data, string.contents.length) if string else b""


def native_records(path):
    """(name, comment, sequence, quality) bytes of every record of a file,
    read by the C API's kestroRead; quality None for FASTA records."""
    options = KOpenOptions(os.fsencode(path), False, 0)
    handle = LIBRARY.kestroOpen(ctypes.byref(options))
    assert handle
    records, record = [], None
    while record := LIBRARY.kestroRead(handle, record):
        r = record.contents
        quality = bytes_of(r.quality) if r.type == 1 else None
        records.append((bytes_of(r.name), bytes_of(r.comment), bytes_of(r.sequence), quality))
    LIBRARY.kestroClose(handle)
    return records


def package_fields(records):
    """The C API's records as the kestro package gives them: (name, sequence,
    qualities), the name joining name and comment with a space, bytes that
    are not UTF-8 as surrogate escapes."""
    def text(b):
        return b.decode("utf-8", "surrogateescape")

    return [(text(n + b" " + c if c else n), text(s), None if q is None else text(q)) for n, c, s, q in records]


def fields(record):
    return (record.name, record.sequence, record.qualities)


def run_python(code, *args, stdin=None, input=None, without_file_access_override=False, env=None):
    """Runs `code` in a child interpreter that imports this _kestro and the
    kestro package installed with it; its output as text (input, if given,
    is text too). without_file_access_override: as root,
    the child runs without the capabilities that let root read and write
    any file, so that file permissions apply to it."""
    module_dir = os.path.dirname(_kestro.__file__)
    child_env = dict(os.environ if env is None else env)
    child_env["PYTHONPATH"] = module_dir + os.pathsep + child_env.get("PYTHONPATH", "")
    command = [sys.executable, "-c", code, *args]
    if without_file_access_override and os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        assert setpriv, "setpriv (util-linux) is needed to drop root's file access override"
        command = [setpriv, "--bounding-set=-dac_override,-dac_read_search", *command]
    return subprocess.run(command, capture_output=True, stdin=stdin, input=input, env=child_env, timeout=120,
                          text=True, errors="surrogateescape")


REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def page_examples(page, kinds=("{testcode}",)):
    """The code of the fenced blocks of a Markdown page of the repository
    (README.md, docs/*.md) whose info string is one of `kinds` ("python",
    "{testcode}": the documentation's examples, which its doctest build runs
    too), in order. A page without one fails: examples that move must take
    their tests along."""
    import re

    with open(os.path.join(REPOSITORY, page)) as file:
        text = file.read()
    blocks = re.findall(r"^```(\S+)\n(.*?)^```\n", text, re.S | re.M)
    found = [code for kind, code in blocks if kind in kinds]
    assert found, f"no {' or '.join(kinds)} example in {page}"
    return found
