"""The extension module is also the native library: it exports the C API,
and records read through that API match those read through the Python
classes, sample file by sample file."""
import ctypes
import subprocess
from pathlib import Path

import pytest

import _kestro
from _kestro import READ, kestroFile
from helpers import KOpenOptions, LIBRARY, native_records

REPO = Path(__file__).resolve().parents[2]


def test_module_exports_the_c_api():
    script = REPO / "tests" / "native" / "check_exports.sh"
    result = subprocess.run(["sh", str(script), _kestro.__file__], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    exported = subprocess.run(["nm", "-D", "--defined-only", _kestro.__file__], capture_output=True,
                              text=True, check=True).stdout.split()
    assert "PyInit__kestro" in exported


def test_default_options_are_exported_data():
    stdin_options = KOpenOptions.in_dll(LIBRARY, "__defaultStdinOptions")
    stdout_options = KOpenOptions.in_dll(LIBRARY, "__defaultStdoutOptions")
    assert (stdin_options.filename, stdin_options.mode) == (None, 0)
    assert (stdout_options.filename, stdout_options.mode) == (None, 1)


def python_records(path):
    """The same through kestroFile, each field as its UTF-8 bytes, or None
    where the field does not decode."""
    def encoded(record, field):
        try:
            return getattr(record, field).encode()
        except UnicodeDecodeError:
            return None

    file = kestroFile(str(path), READ, False)
    records = []
    while (record := file.readOne()) is not None:
        records.append((tuple(encoded(record, f) for f in ("name", "comment", "sequence", "quality")),
                        record.length()))
    return records


SAMPLES = ["example.fastq", "tricky.fastq.gz", "longreads_original_sanger.fastq", "dos.fastq",
           "zero_length.fastq", "concat_example_tricky.fastq.gz", "28S.fasta.gz", "MT-human.fa",
           "aster.pro", "P60904.txt", "output016.m10", "simple.unaligned.bam"]


@pytest.mark.parametrize("sample", SAMPLES)
def test_both_faces_read_the_same_records(corpus, sample):
    native = [(n, c, s, q or b"") for n, c, s, q in native_records(corpus / sample)]
    python = python_records(corpus / sample)
    assert len(python) == len(native)
    for (fields, length), expected in zip(python, native):
        assert length == len(expected[2])
        for got, want in zip(fields, expected):
            if got is None:  # not UTF-8: the bytes must really not decode
                with pytest.raises(UnicodeDecodeError):
                    want.decode()
            else:
                assert got == want


def test_records_written_natively_read_back_in_python(corpus, tmp_path):
    source = corpus / "tricky.fastq"
    options = KOpenOptions(str(source).encode(), False, 0)
    out_path = tmp_path / "copy.fq.gz"
    out_options = KOpenOptions(str(out_path).encode(), True, 1)
    handle, out = LIBRARY.kestroOpen(ctypes.byref(options)), LIBRARY.kestroOpen(ctypes.byref(out_options))
    record = None
    while record := LIBRARY.kestroRead(handle, record):
        LIBRARY.kestroWriteFastq(out, record, None)
    LIBRARY.kestroClose(handle)
    LIBRARY.kestroClose(out)
    assert out_path.read_bytes()[:2] == b"\x1f\x8b"
    assert python_records(out_path) == python_records(source)
    assert len(python_records(source)) > 0
