"""The module's face: names, the enumeration, constructors and their failures."""
import os
from pathlib import Path

import pytest

import _kestro
from _kestro import READ, WRITE, kestroFile, kestroRecord, seqOpenMode
from helpers import run_python


def test_names_argument_order_and_results(write_input, tmp_path):
    assert _kestro.__doc__ is None
    for name in ("seqOpenMode", "READ", "WRITE", "kestroRecord", "kestroFile"):
        assert hasattr(_kestro, name), name
    # kestroFile(filename, mode, isGzipped), by position only.
    path = write_input(b"@r1 c\nACgt\n+\nIIII\n")
    file = kestroFile(path, READ, False)
    record = file.readOne()
    assert type(record) is kestroRecord
    assert (record.name, record.comment, record.sequence, record.quality) == ("r1", "c", "ACgt", "IIII")
    assert (record.upper(), record.lower(), record.length()) == ("ACGT", "acgt", 4)
    assert file.readOne() is None
    with pytest.raises(TypeError):
        kestroFile(filename=path, mode=READ, isGzipped=False)
    with pytest.raises(TypeError):
        kestroFile(READ, path, False)
    for method in ("readOne", "readFasta", "readFastq"):
        with pytest.raises(TypeError):
            getattr(kestroFile(path, READ, False), method)(1)
    for field in ("name", "sequence", "quality", "comment"):
        with pytest.raises(AttributeError):  # read-only
            setattr(record, field, "x")


def test_enumeration():
    assert READ is seqOpenMode.READ and WRITE is seqOpenMode.WRITE
    assert READ == 0 and WRITE == 1 and int(WRITE) == 1
    assert READ != WRITE and seqOpenMode(1) == WRITE
    assert WRITE.name == "WRITE" and list(seqOpenMode.__members__) == ["READ", "WRITE"]
    assert hash(READ) == hash(seqOpenMode(0))
    for operation in (lambda: READ < WRITE, lambda: READ | WRITE, lambda: READ & WRITE,
                      lambda: READ ^ WRITE, lambda: ~READ):
        with pytest.raises(TypeError):
            operation()


@pytest.mark.parametrize("arguments", [
    (None, READ, False),    # no standard input or output from Python
    ("x.fa", 0, False),     # the mode is a seqOpenMode member, not an int
    ("x.fa", READ),         # all three are needed
], ids=["None filename", "int mode", "two arguments"])
def test_constructor_refuses_wrong_arguments(arguments, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        kestroFile(*arguments)
    assert os.listdir(tmp_path) == []


def test_filename_as_str_bytes_or_bytearray(write_input):
    path = write_input(b">r1\nAC\n")
    for filename in (path, os.fsencode(path), bytearray(os.fsencode(path))):
        assert kestroFile(filename, READ, False).readOne().sequence == "AC"


def test_record_cannot_be_constructed():
    with pytest.raises(TypeError):
        kestroRecord()
    with pytest.raises(TypeError):
        kestroRecord(None, None, None, None)


def test_no_object_is_made_half_way():
    # A record comes only from a reader; a file is opened by its constructor,
    # so __new__ alone cannot leave an object without its handle.
    for make in (lambda: kestroRecord.__new__(kestroRecord), lambda: kestroFile.__new__(kestroFile)):
        with pytest.raises(TypeError):
            make()


@pytest.mark.parametrize("gz", [False, True])
def test_unopenable_output_raises_oserror_naming_the_file(tmp_path, gz):
    cases = [(str(tmp_path / "no-such-dir" / "out.fa"), FileNotFoundError),
             (str(tmp_path), IsADirectoryError)]
    for path, error in cases:
        with pytest.raises(error) as caught:
            kestroFile(path, WRITE, gz)
        assert caught.value.filename == path
        assert path in str(caught.value)


def test_filename_with_a_nul_byte_is_refused(tmp_path, monkeypatch):
    # The library takes a C string: the name would be cut at the NUL.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="embedded null byte"):
        kestroFile("out\0.fa", WRITE, False)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("make_path, message", [
    (lambda tmp: str(tmp / "missing.fq"), "File {path} does not exist.\n"),
    (lambda tmp: str(tmp), "Failed to read {path}: Is a directory\n"),
], ids=["missing file", "directory"])
def test_unreadable_input_ends_the_process(tmp_path, make_path, message):
    path = make_path(tmp_path)
    result = run_python(
        "import sys, _kestro\n"
        "_kestro.kestroFile(sys.argv[1], _kestro.READ, False)\n"
        "print('still running')\n", path)
    assert result.returncode == 1
    assert result.stderr == message.format(path=path)
    assert result.stdout == ""


@pytest.mark.parametrize("existing", [True, False], ids=["existing file", "no file"])
def test_a_mode_other_than_read_or_write_touches_nothing(tmp_path, existing):
    path = tmp_path / "data.fq"
    if existing:
        path.write_bytes(b"@r\nA\n+\nI\n")
    for value in (2, 3, 255):
        with pytest.raises(ValueError, match="READ or WRITE"):
            kestroFile(str(path), seqOpenMode(value), False)
    assert (path.read_bytes() == b"@r\nA\n+\nI\n") if existing else not path.exists()


def test_file_names_by_path_bytes_and_surrogate_escapes(tmp_path):
    # A name that is not UTF-8, as os.listdir gives it (surrogate escapes),
    # as bytes, and as pathlib.Path: all name the same file.
    raw = os.path.join(os.fsencode(tmp_path), b"reads-\xff\xfe.fq")
    with open(raw, "wb") as f:
        f.write(b"@r1\nACGT\n+\nIIII\n")
    [listed] = os.listdir(tmp_path)
    assert "\udcff" in listed
    for name in (os.path.join(str(tmp_path), listed), raw, Path(tmp_path, listed)):
        assert kestroFile(name, READ, False).readOne().sequence == "ACGT"
    missing = os.path.join(str(tmp_path), "gone-\udcff", "out.fq")
    with pytest.raises(FileNotFoundError) as caught:
        kestroFile(missing, WRITE, False)
    assert caught.value.filename == missing
