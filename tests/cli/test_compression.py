"""zstd, xz and bzip2 through the command: read by content, damage reported
after the records before it, zstd written by name or --zstd at the levels
zstd numbers, read back by zstd itself, and split into zstd parts."""
import bz2
import lzma
import os
import subprocess

import pytest

from clitools import FASTQ_RECORDS, fails, fastq_text, ok, parse, read, run, write


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


def unzstd(data):
    return subprocess.run(["zstd", "-q", "-d", "-c"], input=data, capture_output=True, check=True).stdout


COMPRESSORS = {"zstd": zstd, "xz": lzma.compress, "bzip2": bz2.compress}
TRAILING = {"zstd": "trailing data after a zstd frame is not zstd",
            "xz": "trailing data after an xz stream is not xz",
            "bzip2": "trailing data after a bzip2 stream is not bzip2"}


@pytest.mark.parametrize("codec", COMPRESSORS)
def test_read_by_content_from_paths_and_pipes(tmp_path, codec):
    text = fastq_text(FASTQ_RECORDS)
    data = COMPRESSORS[codec](text[:40]) + COMPRESSORS[codec](text[40:])  # two frames or streams
    path = write(tmp_path / "reads.data", data)  # no telling name
    assert ok(run(["seq", "-q", path])) == text
    assert ok(run(["seq", "-q", "-"], stdin=data)) == text


@pytest.mark.parametrize("codec", COMPRESSORS)
def test_damage_fails_after_the_records_before_it(tmp_path, codec):
    text = fastq_text(FASTQ_RECORDS)
    whole = COMPRESSORS[codec](text)
    for title, data, reason in [("cut", whole[:-3], "unexpected end of file"),
                                ("trailing text", whole + b"@x\nA\n+\n!\n", TRAILING[codec])]:
        path = write(tmp_path / f"{title}.fq", data)
        result = run(["seq", "-q", path])
        assert result.returncode == 1, title
        assert result.stderr.decode() == f"Failed to read {path}: {reason}\n", title
        assert text.startswith(result.stdout), title


def test_zstd_output_by_name_flag_and_level(tmp_path):
    text = fastq_text(FASTQ_RECORDS)
    source = write(tmp_path / "in.fq", text)
    named = tmp_path / "out.fq.zst"
    ok(run(["seq", "-q", source, "-o", str(named)]))
    assert unzstd(read(named)) == text
    assert unzstd(ok(run(["seq", "-q", "--zstd", "-l", "19", "-@", "0", source]))) == text
    # The same bytes whatever the threads.
    assert ok(run(["seq", "-q", "--zstd", "-@", "3", source])) == ok(run(["seq", "-q", "--zstd", "-@", "0", source]))


@pytest.mark.parametrize("args, message", [
    (["--zstd", "-l", "0"], "zstd levels are 1 to 22, not 0"),
    (["-l", "23", "--zstd"], "invalid compression level '23': must be 0 to 22"),
    (["-z", "--zstd"], "options '-z' and '--zstd' exclude each other"),
])
def test_compression_options_out_of_range_are_refused(tmp_path, args, message):
    source = write(tmp_path / "in.fq", fastq_text(FASTQ_RECORDS))
    fails(run(["seq", source, *args]), 2, f"kestro seq: {message}\nTry 'kestro seq --help'.\n")


def test_split_writes_zstd_parts_of_zstd_input(tmp_path):
    text = fastq_text(FASTQ_RECORDS)
    path = write(tmp_path / "reads.fq.zst", zstd(text))
    ok(run(["split", "-q", "-p", "2", "-O", str(tmp_path / "parts"), path]))
    parts = sorted(os.listdir(tmp_path / "parts"))
    assert parts == ["reads.part_001.fq.zst", "reads.part_002.fq.zst"]
    records = [parse(unzstd(read(tmp_path / "parts" / p))) for p in parts]
    assert sorted(records[0] + records[1]) == sorted(parse(text))


def test_faidx_refuses_what_cannot_be_read_at_random(tmp_path):
    path = write(tmp_path / "genome.fa.xz", lzma.compress(b">s\nACGT\n"))
    fails(run(["faidx", path]), 1, f"Cannot index {path}: xz data cannot be read at random: rewrite it with "
                                   f"`kestro seq -o {path}.bgz {path}` (BGZF)\n")
