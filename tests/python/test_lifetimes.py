"""Objects of both faces still alive when the interpreter ends: records,
readers stopped mid-way (a gzip worker thread running, a stream, a reader in
a reference cycle), writers never closed. The process ends cleanly, and the
writers' output is complete. Under the sanitizers (scripts/robustness.sh)
this also shows that nothing leaks or is freed twice on the way out."""
import gzip

import kestro
from helpers import fields, run_python

SCRIPT = r"""
import gzip, io, sys
import _kestro, kestro

source, out_gz, out_fa = sys.argv[1:4]
low = _kestro.kestroFile(source, _kestro.READ, False)
kept_low = [low.readOne(), low.readOne()]
reader = kestro.open(source)
kept = [next(reader), next(reader)]
stream = kestro.open(io.BytesIO(gzip.compress(b"@s\nA\n+\nI\n" * 5000)))
next(stream)
pairs = kestro.open(source, source)
kept_pair = next(pairs)
writer = kestro.open(out_gz, mode="w", threads=2)
paired_writer = kestro.open(out_fa, out_fa.replace(".fa", "2.fa"), mode="w")
for record in kept:
    writer.write(record)
    paired_writer.write(record, record)


class Holder(io.BytesIO):
    pass


holder = Holder(b"@c\nA\n+\nI\n" * 3)
holder.reader = kestro.open(holder)  # holder -> reader -> holder.readinto -> holder
next(holder.reader)
print("done")
"""


def test_objects_alive_at_exit(tmp_path):
    source = tmp_path / "in.fq.gz"
    source.write_bytes(gzip.compress(b"".join(b"@r%d c\nACGT\n+\nIIII\n" % i for i in range(50000))))
    out_gz, out_fa = tmp_path / "out.fq.gz", tmp_path / "out.fa"
    result = run_python(SCRIPT, str(source), str(out_gz), str(out_fa))
    assert (result.returncode, result.stdout, result.stderr) == (0, "done\n", "")
    expected = [("r0 c", "ACGT", "IIII"), ("r1 c", "ACGT", "IIII")]
    with kestro.open(out_gz) as reader:
        assert [fields(r) for r in reader] == expected
    for path in (out_fa, tmp_path / "out2.fa"):
        assert path.read_bytes() == b">r0 c\nACGT\n>r1 c\nACGT\n"
