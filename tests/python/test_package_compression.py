"""zstd, xz and bzip2 through the Python package: written as zstd by name
or compression=, read back by zstd itself and split at its frames; levels
and threads checked before anything is opened; damage is GzipDataError."""
import bz2
import io
import lzma
import pathlib
import subprocess

import pytest

import kestro

RECORDS = [kestro.SequenceRecord(f"r{i}", "ACGT" * (i % 40 + 1), "I" * 4 * (i % 40 + 1)) for i in range(30000)]


def write(path, **options):
    with kestro.open(path, mode="w", **options) as out:
        for record in RECORDS:
            out.write(record)
    return path


def names(path):
    with kestro.open(path) as reads:
        return [r.name for r in reads]


def test_zstd_by_name_and_by_argument_reads_back_everywhere(tmp_path):
    named = write(str(tmp_path / "out.fq.zst"))
    chosen = write(str(tmp_path / "out.fastq"), compression="zstd", fileformat="fastq")
    with open(named, "rb") as a, open(chosen, "rb") as b:
        data = a.read()
        assert data == b.read()
    text = subprocess.run(["zstd", "-q", "-d", "-c", named], capture_output=True, check=True).stdout
    assert text.count(b"\n") == 4 * len(RECORDS)
    assert names(named) == [r.name for r in RECORDS]
    with kestro.open(io.BytesIO(data)) as stream:
        assert sum(1 for _ in stream) == len(RECORDS)


def test_threads_and_levels_give_the_same_records(tmp_path):
    outputs = [write(str(tmp_path / f"t{threads}.fq.zst"), threads=threads) for threads in (0, 1, 3)]
    contents = [pathlib.Path(path).read_bytes() for path in outputs]
    assert contents[0] == contents[1] == contents[2]
    assert names(write(str(tmp_path / "l19.fq.zst"), compression_level=19)) == [r.name for r in RECORDS]


@pytest.mark.parametrize("options, message", [
    ({"compression": "zstd", "compression_level": 0}, "compression_level must be from 1 to 22 (zstd)"),
    ({"compression": "zstd", "compression_level": 23}, "compression_level must be from 1 to 22 (zstd)"),
    ({"compression": "gzip", "compression_level": 13}, "compression_level must be from 0 to 12 (gzip)"),
    ({"compression": "lz4"}, "compression must be 'gzip', 'zstd', 'none' or None"),
])
def test_bad_options_are_refused_before_the_file_is_touched(tmp_path, options, message):
    path = tmp_path / "keep.fq.zst"
    path.write_bytes(b"kept")
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        kestro.open(str(path), mode="w", **options)
    assert path.read_bytes() == b"kept"


def test_compression_none_writes_plain_text_whatever_the_name(tmp_path):
    path = write(str(tmp_path / "plain.fq.gz"), compression="none")
    with open(path, "rb") as f:
        assert f.read(1) == b"@"


def test_kestro_zstd_is_split_at_its_frames(tmp_path):
    pytest.importorskip("pyarrow")
    path = write(str(tmp_path / "big.fq.zst"))
    splits = kestro.plan_splits([path], target_bytes=1)
    assert {s.kind for s in splits} == {"zstd"}
    assert len(splits) >= 2
    found = []
    for split in splits:
        found += kestro.read_split(split).to_pyarrow().read_all().column("name").to_pylist()
    assert found == [r.name for r in RECORDS]
    other = tmp_path / "other.fq.xz"
    other.write_bytes(lzma.compress(b"@a\nAC\n+\nII\n"))
    assert [s.kind for s in kestro.plan_splits([str(other)], target_bytes=1)] == ["whole"]


@pytest.mark.parametrize("compress, reason", [
    (lambda text: lzma.compress(text)[:-5], "unexpected end of file"),
    (lambda text: bz2.compress(text) + b"@junk\n", "trailing data after a bzip2 stream is not bzip2"),
])
def test_damage_is_a_gzip_data_error_after_the_records_before_it(tmp_path, compress, reason):
    text = b"".join(b"@r%d\nACGT\n+\nIIII\n" % i for i in range(20000))
    path = tmp_path / "damaged.fq"
    path.write_bytes(compress(text))
    seen = []
    with pytest.raises(kestro.GzipDataError, match=reason):
        with kestro.open(str(path)) as reads:
            for record in reads:
                seen.append(record.name)
    assert seen == [f"r{i}" for i in range(len(seen))]
