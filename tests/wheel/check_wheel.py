"""Checks a repaired kestro wheel as a user on another machine meets it.

    check_wheel.py WHEEL

- auditwheel show: the wheel is consistent with the manylinux tag in its
  name and needs no shared library outside that policy;
- installed into a fresh virtual environment, from the file alone (no
  index, no dependencies), it reads the bundled gzip FASTQ sample through
  _kestro and through the kestro command, with the same records and counts
  as Python's own gzip module gives;
- the compression libraries it carries are the ones loaded, not the
  machine's.
"""
import bz2
import gzip
import json
import lzma
import subprocess
import sys
import tempfile
import venv
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample.fq.gz"

# Run inside the fresh environment: the records of the file, the module's
# location, and the shared libraries the process has mapped.
READER = """
import json, sys, _kestro
every = []
for path in sys.argv[1:]:
    reads = _kestro.kestroFile(path, _kestro.READ, False)
    records = []
    while (record := reads.readOne()) is not None:
        records.append([record.name, record.comment, record.sequence, record.quality])
    every.append(records)
with open("/proc/self/maps") as maps:
    libraries = sorted({line.split()[-1] for line in maps if ".so" in line})
print(json.dumps({"records": every, "module": _kestro.__file__, "libraries": libraries}))
"""
# The libraries the wheel must carry (zlib is the policy's): libdeflate, and
# ISA-L where the module uses it; libzstd, liblzma and libbz2.
CARRIED = ("deflate", "isal", "zstd", "lzma", "bz2")
REQUIRED = ("deflate", "zstd", "lzma", "bz2")


def fail(message):
    sys.exit("check_wheel: " + message)


def expected_records(path):
    """The sample's records, read with gzip and split into four-line records."""
    lines = gzip.decompress(path.read_bytes()).decode().splitlines()
    records = []
    for i in range(0, len(lines), 4):
        name, _, comment = lines[i][1:].partition(" ")
        records.append([name, comment, lines[i + 1], lines[i + 3]])
    return records


def check_audit(wheel):
    platform_tag = wheel.name[:-len(".whl")].split("-")[-1]
    if not platform_tag.startswith("manylinux_"):
        fail(f"{wheel.name} is not tagged manylinux")
    shown = subprocess.run([Path(sys.executable).parent / "auditwheel", "show", "--json", str(wheel)],
                           capture_output=True, text=True)
    if shown.returncode != 0:
        fail("auditwheel show failed:\n" + shown.stderr)
    audit = json.loads(shown.stdout)
    if audit["external_libs"]:
        fail(f"libraries outside the policy: {audit['external_libs']}")
    if audit["overall_tag"] != platform_tag:
        fail(f"auditwheel finds the wheel {audit['overall_tag']}, not {platform_tag} as named")


def check_installed(wheel, scratch):
    env_dir = scratch / "env"
    venv.create(env_dir, with_pip=True)
    python = env_dir / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)], check=True)

    # The sample as gzip, and as zstd, xz and bzip2 made by their own tools.
    text = gzip.decompress(SAMPLE.read_bytes())
    copies = [SAMPLE, scratch / "sample.fq.xz", scratch / "sample.fq.bz2", scratch / "sample.fq.zst"]
    copies[1].write_bytes(lzma.compress(text))
    copies[2].write_bytes(bz2.compress(text))
    copies[3].write_bytes(subprocess.run(["zstd", "-q", "-c"], input=text, capture_output=True, check=True).stdout)
    ran = subprocess.run([python, "-c", READER, *map(str, copies)], capture_output=True, text=True, cwd=scratch)
    if ran.returncode != 0:
        fail("reading through _kestro failed:\n" + ran.stderr)
    seen = json.loads(ran.stdout)
    records = expected_records(SAMPLE)
    for path, got in zip(copies, seen["records"]):
        if got != records:
            fail(f"_kestro read {len(got)} records of {path.name} unlike gzip's {len(records)}")
    if not Path(seen["module"]).is_relative_to(env_dir):
        fail(f"_kestro came from {seen['module']}, not the fresh environment")
    carried = [lib for lib in seen["libraries"] if any(name in Path(lib).name for name in CARRIED)]
    for name in REQUIRED:
        if not any(name in Path(lib).name for lib in carried):
            fail(f"no library of {name} is loaded at all")
    for lib in carried:
        if not Path(lib).is_relative_to(env_dir):
            fail(f"{lib} is the machine's, not the wheel's copy")

    stats = subprocess.run([env_dir / "bin" / "kestro", "stats", "--tsv", str(SAMPLE)], capture_output=True,
                           text=True)
    if stats.returncode != 0:
        fail("the installed kestro command failed:\n" + stats.stderr)
    header, row = stats.stdout.splitlines()
    values = dict(zip(header.split("\t"), row.split("\t")))
    if values.get("records") != str(len(records)) or values.get("bases") != str(sum(len(r[2]) for r in records)):
        fail(f"kestro stats gave {values}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    wheel = Path(sys.argv[1]).resolve()
    check_audit(wheel)
    with tempfile.TemporaryDirectory(prefix="kestro-wheel-") as scratch:
        check_installed(wheel, Path(scratch))
    print(f"check_wheel: {wheel.name} installs alone and reads gzip through its own libraries")


if __name__ == "__main__":
    main()
