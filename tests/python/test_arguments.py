"""Arguments of the package's functions, each refused before any file is
touched: an existing output keeps its bytes (no file is emptied and only
then found wrong), an input is not read. One table of cases."""
import gzip

import pytest

import kestro

pa = pytest.importorskip("pyarrow")

FASTQ = b"@r1 c\nACGT\n+\nIIII\n@r2\nGG\n+\n##\n"
SINGLES = {"name": ["r1"], "description": [None], "sequence": ["ACGT"], "quality_scores": ["IIII"]}
PAIRS = {f"{column}_{mate}": values for mate in (1, 2) for column, values in SINGLES.items()}


def table(columns):
    return pa.table(columns)


def read_all(stream):
    with stream:
        return stream.read_all()


def reader_read_arrow(tmp, **options):
    with kestro.open(tmp / "in.fq") as reader:
        return read_all(reader.read_arrow(**options))


def pair_of(pair, opened, second=None):
    """A PairedReader or PairedWriter of a mate and itself, or of a mate and `second`."""
    with opened as mate:
        return pair(mate, mate if second is None else second)


# (id, call(tmp), exception, message)
CASES = [
    ("read_arrow batch_records=-1", lambda tmp: kestro.read_arrow(tmp / "in.fq", batch_records=-1),
     ValueError, "batch_records and batch_bytes must be positive"),
    ("read_arrow batch_bytes=-5", lambda tmp: kestro.read_arrow(tmp / "in.fq", batch_bytes=-5),
     ValueError, "batch_records and batch_bytes must be positive"),
    ("read_arrow batch_records=0", lambda tmp: kestro.read_arrow(tmp / "in.fq", batch_records=0),
     ValueError, "batch_records and batch_bytes must be positive"),
    ("read_arrow one thread, batch_bytes=-1",
     lambda tmp: kestro.read_arrow(tmp / "in.fq", batch_bytes=-1, threads=1),
     ValueError, "batch_records and batch_bytes must be positive"),
    ("Reader.read_arrow batch_records=-1", lambda tmp: reader_read_arrow(tmp, batch_records=-1),
     ValueError, "batch_records and batch_bytes must be positive"),
    ("read_split batch_bytes=-5",
     lambda tmp: kestro.read_split(kestro.plan_splits(tmp / "in.fq")[0], batch_bytes=-5),
     ValueError, "batch_records and batch_bytes must be positive"),
    ("read_arrow threads=100000", lambda tmp: kestro.read_arrow(tmp / "in.fq", threads=100000),
     ValueError, "threads must be from 1 to 256"),
    ("read_arrow threads=0", lambda tmp: kestro.read_arrow(tmp / "in.fq", threads=0),
     ValueError, "threads must be from 1 to 256"),
    ("open threads=100000", lambda tmp: kestro.open(tmp / "out.fq.gz", mode="w", threads=100000),
     ValueError, "threads from 0 to 256"),
    ("open append threads=100000", lambda tmp: kestro.open(tmp / "out.fq.gz", mode="a", threads=100000),
     ValueError, "threads from 0 to 256"),
    ("open pair threads=257",
     lambda tmp: kestro.open(tmp / "out.fq.gz", tmp / "out.fa", mode="w", threads=257),
     ValueError, "threads from 0 to 256"),
    ("open compression_level=13", lambda tmp: kestro.open(tmp / "out.fq.gz", mode="w", compression_level=13),
     ValueError, "compression_level must be from 0 to 12"),
    ("open compression_level=-2", lambda tmp: kestro.open(tmp / "out.fq.gz", mode="w", compression_level=-2),
     ValueError, "compression_level must be from 0 to 12"),
    ("open line_length=-1", lambda tmp: kestro.open(tmp / "out.fa", mode="w", line_length=-1),
     ValueError, "line_length"),
    ("write_arrow threads=100000", lambda tmp: kestro.write_arrow(table(SINGLES), tmp / "out.fq.gz", threads=100000),
     ValueError, "threads from 0 to 256"),
    ("write_arrow compression_level=13",
     lambda tmp: kestro.write_arrow(table(SINGLES), tmp / "out.fq.gz", compression_level=13),
     ValueError, "compression_level"),
    ("write_arrow line_length=-3", lambda tmp: kestro.write_arrow(table(SINGLES), tmp / "out.fa", line_length=-3),
     ValueError, "line_length"),
    ("write_arrow mode='x'", lambda tmp: kestro.write_arrow(table(SINGLES), tmp / "out.fq", mode="x"),
     ValueError, "mode"),
    ("write_arrow fileformat='fastx'", lambda tmp: kestro.write_arrow(table(SINGLES), tmp / "out.fq",
                                                                       fileformat="fastx"),
     ValueError, "fileformat"),
    ("write_arrow without name", lambda tmp: kestro.write_arrow(table({"sequence": ["A"]}), tmp / "out.fa"),
     ValueError, "no column 'name'"),
    ("write_arrow FASTQ without qualities",
     lambda tmp: kestro.write_arrow(table({"name": ["r"], "sequence": ["A"]}), tmp / "out.fq.gz"),
     ValueError, "FASTQ needs qualities"),
    ("write_arrow number column",
     lambda tmp: kestro.write_arrow(table({"name": ["r"], "sequence": [7]}), tmp / "out.fa"),
     ValueError, "'sequence' is of Arrow type 'l', not text"),
    ("write_arrow Phred list as sequence",
     lambda tmp: kestro.write_arrow(table({"name": ["r"], "sequence": pa.array([[1]], pa.list_(pa.uint8()))}),
                                    tmp / "out.fa"),
     ValueError, "'sequence' is of Arrow type '\\+l', not text"),
    ("write_arrow pairs to one file", lambda tmp: kestro.write_arrow(table(PAIRS), tmp / "out.fq"),
     ValueError, "holds pairs"),
    ("write_arrow singles to two files",
     lambda tmp: kestro.write_arrow(table(SINGLES), tmp / "out.fq", tmp / "out2.fq"),
     ValueError, "single records"),
    ("write_arrow pairs to FASTQ and FASTA",
     lambda tmp: kestro.write_arrow(table(PAIRS), tmp / "out.fq", tmp / "out.fa"),
     ValueError, "FASTQ and FASTA"),
    ("write_arrow not Arrow", lambda tmp: kestro.write_arrow([("r", "A")], tmp / "out.fa"),
     TypeError, "__arrow_c_stream__"),
    ("PairedReader of one reader twice", lambda tmp: pair_of(kestro.PairedReader, kestro.open(tmp / "in.fq")),
     ValueError, "^a pair of readers needs two different readers$"),
    ("PairedReader of a reader and a number",
     lambda tmp: pair_of(kestro.PairedReader, kestro.open(tmp / "in.fq"), 3),
     TypeError, r"^PairedReader takes two Reader objects, or one \(interleaved\)$"),
    ("PairedWriter of one writer twice",
     lambda tmp: pair_of(kestro.PairedWriter, kestro.open(tmp / "out.fq", mode="a")),
     ValueError, "^a pair of writers needs two different writers$"),
    ("PairedWriter of a writer and a reader",
     lambda tmp: pair_of(kestro.PairedWriter, kestro.open(tmp / "out.fq", mode="a"), kestro.open(tmp / "in.fq")),
     TypeError, r"^PairedWriter takes two Writer objects, or one \(interleaved\)$"),
    ("PairedWriter of a reader", lambda tmp: kestro.PairedWriter(3), TypeError, r"PairedWriter\(\) argument 1 must be"),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_arguments_are_refused_before_any_file_is_touched(tmp_path, call, error, message):
    existing = {"in.fq": FASTQ, "out.fq": FASTQ, "out2.fq": FASTQ, "out.fa": b">kept\nACGT\n",
                "out.fq.gz": gzip.compress(FASTQ)}
    for name, data in existing.items():
        (tmp_path / name).write_bytes(data)
    with pytest.raises(error, match=message):
        call(tmp_path)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == existing
