"""The module's face: names, the enumeration, constructors and their failures."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _kestro
from _kestro import READ, WRITE, kestroFile, kestroRecord, seqOpenMode


def test_registered_names_and_generated_signatures():
    assert _kestro.__doc__ is None
    for name in ("seqOpenMode", "READ", "WRITE", "kestroRecord", "kestroFile"):
        assert hasattr(_kestro, name), name
    # pybind11's generated signatures, kept on the members rebound for speed.
    expected = [
        (kestroFile.__init__,
         "__init__(self: _kestro.kestroFile, arg0: str, arg1: _kestro.seqOpenMode, arg2: bool) -> None"),
        (kestroFile.readOne, "readOne(self: _kestro.kestroFile) -> _kestro.kestroRecord"),
        (kestroFile.readFasta, "readFasta(self: _kestro.kestroFile) -> _kestro.kestroRecord"),
        (kestroFile.readFastq, "readFastq(self: _kestro.kestroFile) -> _kestro.kestroRecord"),
        (kestroRecord.upper, "upper(self: _kestro.kestroRecord) -> str"),
        (kestroRecord.lower, "lower(self: _kestro.kestroRecord) -> str"),
        (kestroRecord.length, "length(self: _kestro.kestroRecord) -> int"),
    ]
    for member, signature in expected:
        assert member.__doc__.strip() == signature
    for field in ("name", "sequence", "quality", "comment"):
        with pytest.raises(AttributeError):  # read-only
            setattr(kestroRecord.__new__(kestroRecord), field, "x")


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


def test_objects_made_by_new_alone_refuse_every_member():
    record = kestroRecord.__new__(kestroRecord)
    file = kestroFile.__new__(kestroFile)
    for call in (lambda: record.name, lambda: record.comment, lambda: record.sequence,
                 lambda: record.quality, record.upper, record.lower, record.length,
                 file.readOne, file.readFasta, file.readFastq):
        with pytest.raises(TypeError, match="not initialised"):
            call()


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


def run_python(code, *args):
    module_dir = os.path.dirname(_kestro.__file__)
    env = dict(os.environ, PYTHONPATH=module_dir + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=env, timeout=60)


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


def test_readme_example_runs():
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme[readme.index("## Using from Python"):]
    example = section[section.index("```python\n") + len("```python\n"):section.index("```\n\n`read")]
    sample = Path(__file__).resolve().parents[2] / "data" / "sample.fq.gz"
    result = run_python(example.replace('"reads.fq.gz"', repr(str(sample))))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) > 0 and len(lines) % 2 == 0
    records = kestroFile(str(sample), READ, False)
    first = records.readOne()
    assert lines[:2] == [f"{first.name} {first.comment} {first.length()}", first.upper()[:20]]
