"""Arrow record batches: the same records as reading record by record, for
single files, pairs and interleaved files; the columns and their types; batch
caps; strict checks and failures; the PyCapsule interface as pyarrow, Polars
and DuckDB consume it; writing Arrow data back as FASTA or FASTQ."""
import gzip
import io
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _kestro
import kestro
from helpers import page_examples, run_python

pa = pytest.importorskip("pyarrow")

FASTQ = (b"@r1 first read\nACGTN\n+\nIIII#\n"
         b"@r2\nacgt\n+r2\n@@@@\n"                # a quality line that starts with '@'
         b"@r3 \n\n+\n\n"                         # empty comment and sequence
         b"@r4\tx y\r\nGGCC\r\n+\r\n+III\r\n")    # TAB in the name, CR LF, '+' leading the quality
FASTA = b"\n>chr1 human\nACGT\nacgt\nNN\n>chr2\nGG\n>empty\n>last one\nA"

MATES_1 = b"@p1/1\nAAAA\n+\nIIII\n@p2/1 x\nCC\n+\nII\n@p3\nG\n+\nI\n"
MATES_2 = b"@p1/2\nTTTT\n+\nJJJJ\n@p2/2 y\nGG\n+\nJJ\n@p3\nC\n+\nJ\n"


def rows(records):
    """Records read one by one by kestro.open, as rows of the batches: the
    header split at its first space, as the library splits it."""
    out = []
    for record in records:
        name, _, description = record.name.partition(" ")
        out.append({"name": name, "description": description or None, "sequence": record.sequence,
                    "quality_scores": record.qualities})
    return out


def reference(path, strict=True):
    with kestro.open(path, strict=strict) as reader:
        return rows(reader)


def paired(first, second):
    return [{**{k + "_1": v for k, v in a.items()}, **{k + "_2": v for k, v in b.items()}}
            for a, b in zip(first, second)]


@pytest.mark.parametrize("data, gz", [(FASTQ, False), (FASTQ, True), (FASTA, False), (FASTA, True)],
                         ids=["fastq", "fastq.gz", "fasta", "fasta.gz"])
@pytest.mark.parametrize("batch_records, batch_bytes", [(65536, 64 << 20), (1, 64 << 20), (3, 64 << 20),
                                                        (65536, 1), (65536, 9)])
def test_batches_hold_the_records_read_one_by_one(write_input, data, gz, batch_records, batch_bytes):
    path = write_input(data, gz=gz)
    expected = reference(path)
    batches = list(kestro.read_arrow(path, batch_records=batch_records, batch_bytes=batch_bytes))
    assert [row for b in batches for row in b.to_pylist()] == expected
    for batch in batches:
        assert 0 < batch.num_rows <= batch_records
        # A batch stops growing at the first record that takes it to the cap.
        text = sum(len(v or "") for row in batch.to_pylist()[:-1] for v in row.values())
        assert text < batch_bytes


@pytest.mark.parametrize("interleaved", [False, True], ids=["two files", "interleaved"])
@pytest.mark.parametrize("batch_records", [1, 2, 65536])
def test_pairs_are_one_row_each(write_input, interleaved, batch_records):
    first, second = write_input(MATES_1), write_input(MATES_2)
    expected = paired(reference(first), reference(second))
    if interleaved:
        lines1, lines2 = MATES_1.splitlines(True), MATES_2.splitlines(True)
        both = b"".join(b"".join(lines1[i:i + 4] + lines2[i:i + 4]) for i in range(0, len(lines1), 4))
        stream = kestro.read_arrow(write_input(both), interleaved=True, batch_records=batch_records)
    else:
        stream = kestro.read_arrow(first, second, batch_records=batch_records)
    table = stream.read_all()
    assert table.column_names == [f"{c}_{m}" for m in (1, 2)
                                  for c in ("name", "description", "sequence", "quality_scores")]
    assert table.to_pylist() == expected


@pytest.mark.parametrize("large, phred, text_type, quality_type", [
    (False, False, "string", "string"),
    (True, False, "large_string", "large_string"),
    (False, True, "string", "list<item: uint8>"),
    (True, True, "large_string", "large_list<item: uint8>"),
])
def test_column_types(write_input, large, phred, text_type, quality_type):
    table = kestro.read_arrow(write_input(FASTQ), large=large, phred=phred).read_all()
    assert [str(f.type) for f in table.schema] == [text_type] * 3 + [quality_type]
    qualities = table.column("quality_scores").to_pylist()
    if phred:  # Phred+33: the byte less 33
        assert qualities == [[ord(c) - 33 for c in row["quality_scores"]] for row in reference(write_input(FASTQ))]
    # A batch_bytes beyond 32-bit offsets takes large_string by itself.
    huge = kestro.read_arrow(write_input(FASTQ), batch_bytes=1 << 32)
    assert str(huge.schema.field("name").type) == "large_string"


def test_fasta_has_null_qualities_and_formats_are_named(write_input):
    stream = kestro.read_arrow(write_input(FASTA))
    assert stream.schema.names == ["name", "description", "sequence", "quality_scores"]
    table = pa.table(stream)
    assert table.column("quality_scores").null_count == table.num_rows == 4
    with pytest.raises(kestro.FastaFormatError, match="holds FASTQ records, not FASTA"):
        kestro.read_arrow(write_input(FASTQ), fileformat="fasta")


@pytest.mark.parametrize("data, second, options, error, message", [
    (MATES_1, MATES_2.replace(b"p2/2", b"p9/2"), {}, "FormatError",
     r"record 2 of {0} \(p2/1\) and of {1} \(p9/2\) are not mates"),
    (MATES_1, MATES_2[:MATES_2.index(b"@p3")], {}, "FormatError", r"{1} ends after record 2 while {0} goes on"),
    (MATES_1[:MATES_1.index(b"@p3")], MATES_2, {}, "FormatError", r"{0} ends after record 2 while {1} goes on"),
    (b"@a/1\nAC\n+\nII\n@a/2\nAA\n+\nII\n@b/1\nA\n+\nI\n", "interleaved", {}, "FormatError",
     r"{0} ends after record 3, which has no mate"),
    (b"@r\xff1\nAC\n+\nII\n", None, {}, "FormatError",
     r"record 1 \(r\\xff1\) in {0}: the name is not UTF-8 text"),
    (b"@r1\nAC\n+\nI\x1f\n", None, {"phred": True}, "FastqFormatError", r"record 1 \(r1\) in {0}: .* below '!'"),
], ids=["mates differ", "second ends first", "first ends first", "unpaired interleaved", "not UTF-8", "not Phred"])
def test_malformed_input_raises(write_input, data, second, options, error, message):
    paths = [write_input(data)]
    if second == "interleaved":
        options = {**options, "interleaved": True}
    elif second is not None:
        paths.append(write_input(second))
    message = message.format(*[re.escape(p) for p in paths])
    # The records before the failure come first, then kestro's exception.
    with pytest.raises(getattr(kestro, error), match=message):
        for threads in (1, 2):
            list(kestro.read_arrow(*paths, threads=threads, **options))
    # Through the C stream, the consumer raises with kestro's message.
    with pytest.raises(pa.ArrowInvalid, match=message):
        pa.table(kestro.read_arrow(*paths, **options))


def test_without_strict_the_records_are_the_readers(write_input):
    path = write_input(b"@r1\nACGT\n+\nIII\n@r2\nA\n+\nI")
    assert kestro.read_arrow(path, strict=False).read_all().to_pylist() == reference(path, strict=False)


@pytest.mark.parametrize("make, error, message", [
    (lambda w: w(b"") + "-missing", FileNotFoundError, r"No such file or directory"),
    (lambda w: w(gzip.compress(FASTQ * 50)[:-30], name="cut.fq.gz"), kestro.GzipDataError,
     r"cut.fq.gz: unexpected end of file"),
], ids=["missing", "damaged gzip"])
def test_io_failures_raise_and_the_interpreter_goes_on(write_input, make, error, message):
    path = make(write_input)
    with pytest.raises(error, match=message):
        list(kestro.read_arrow(path))
    assert kestro.read_arrow(write_input(FASTQ)).read_all().num_rows == 4


def test_readers_hand_their_records_on(write_input):
    """A reader's read_arrow() takes the records it has left, from any input
    kestro.open takes; the reader is the stream's until the stream ends."""
    with kestro.open(io.BytesIO(FASTQ)) as reader:
        first = next(reader)
        stream = reader.read_arrow(batch_records=1)
        with pytest.raises(RuntimeError, match="in use"):
            next(reader)
        rest = [f"{r['name']} {r['description'] or ''}".rstrip() for r in stream.read_all().to_pylist()]
        assert [first.name] + rest == [r.name for r in kestro.open(io.BytesIO(FASTQ))]
        assert list(reader) == []  # free again, and at its end
    with kestro.open(write_input(MATES_1), write_input(MATES_2)) as pairs:
        assert pairs.read_arrow().read_all().to_pylist() == paired(reference(write_input(MATES_1)),
                                                                    reference(write_input(MATES_2)))
    closed = kestro.open(write_input(FASTQ))
    closed.close()
    with pytest.raises(ValueError, match="closed"):
        closed.read_arrow()


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_standard_input_streams(write_input, gz):
    code = "import kestro; print(kestro.read_arrow('-', batch_records=2).read_all().to_pylist())"
    with open(write_input(FASTQ, gz=gz), "rb") as stdin:
        result = subprocess.run([sys.executable, "-c", code], stdin=stdin, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(reference(write_input(FASTQ)))


def test_stream_is_one_use_and_closes(write_input):
    stream = kestro.read_arrow(write_input(FASTQ))
    capsule = stream.__arrow_c_stream__()
    with pytest.raises(ValueError, match="already been exported"):
        stream.__arrow_c_stream__()
    class Exported:  # the capsule taken first, imported later
        def __arrow_c_stream__(self, requested_schema=None):
            return capsule

    assert pa.RecordBatchReader.from_stream(Exported()).read_all().num_rows == 4
    with kestro.read_arrow(write_input(FASTQ), batch_records=1) as stream:
        next(iter(stream))
    assert list(stream) == []  # closed: nothing more


def test_pyarrow_takes_the_buffers_without_a_copy(write_input):
    path = write_input(FASTQ * 2000)
    before = pa.total_allocated_bytes()
    table = pa.table(kestro.read_arrow(path))
    assert table.num_rows == 8000
    assert pa.total_allocated_bytes() - before < 4096  # the text stays in kestro's buffers


def test_polars_and_duckdb_read_the_stream(write_input):
    polars = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    path = write_input(FASTQ * 3)
    expected = reference(path)
    assert polars.DataFrame(kestro.read_arrow(path)).to_dicts() == expected
    stream = kestro.read_arrow(path)
    counted = duckdb.sql("select count(*), sum(length(sequence)) from stream").fetchall()[0]
    assert counted == (len(expected), sum(len(r["sequence"]) for r in expected))


def test_errors_through_to_pyarrow_are_kestros(write_input):
    stream = kestro.read_arrow(write_input(b"@r1\nAC\n+\nI\n"))
    with pytest.raises(kestro.FastqFormatError):
        stream.to_pyarrow().read_all()


# ---------------------------------------------------------------------------
# Writing


@pytest.mark.parametrize("data, name, options", [
    (b"@r1 first read\nACGTN\n+\nIIII#\n@r2\nacgt\n+\n@@@@\n@r3\n\n+\n\n", "out.fq", {}),
    (b"@r1 first read\nACGTN\n+\nIIII#\n", "out.fq", {"phred": True}),
    (b"@r1 first read\nACGTN\n+\nIIII#\n", "out.fq", {"large": True}),
    (b">c1 x\nACGTACGTAC\nGT\n>c2\n>c3\nA\n", "out.fa", {"line_length": 10}),
    (b">c1 x\nACGTACGTACGT\n>c2\n>c3\nA\n", "out.fa", {}),
], ids=["fastq", "fastq phred", "fastq large", "fasta wrapped", "fasta"])
@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_file_to_frame_to_file_is_identical(tmp_path, write_input, data, name, options, gz):
    read_options = {k: v for k, v in options.items() if k in ("phred", "large")}
    write_options = {k: v for k, v in options.items() if k == "line_length"}
    out = tmp_path / (name + (".gz" if gz else ""))
    kestro.write_arrow(kestro.read_arrow(write_input(data), **read_options), out, **write_options)
    written = out.read_bytes()
    assert (gzip.decompress(written) if gz else written) == data
    if gz:
        assert written[12:14] == b"BC"  # BGZF, as the library writes gzip


def test_pairs_write_to_two_files_or_interleaved(tmp_path, write_input):
    table = kestro.read_arrow(write_input(MATES_1), write_input(MATES_2)).read_all()
    kestro.write_arrow(table, tmp_path / "1.fq", tmp_path / "2.fq")
    assert (tmp_path / "1.fq").read_bytes() == MATES_1
    assert (tmp_path / "2.fq").read_bytes() == MATES_2
    kestro.write_arrow(table, tmp_path / "both.fq", interleaved=True)
    again = kestro.read_arrow(tmp_path / "both.fq", interleaved=True).read_all()
    assert again.equals(table)


def test_writes_polars_frames_and_views(tmp_path, write_input):
    polars = pytest.importorskip("polars")
    frame = polars.DataFrame(kestro.read_arrow(write_input(FASTQ)))
    frame = frame.with_columns(polars.col("sequence").str.to_lowercase())
    kestro.write_arrow(frame, tmp_path / "lower.fq")
    assert kestro.read_arrow(tmp_path / "lower.fq").read_all().column("sequence").to_pylist() == \
        [r["sequence"].lower() for r in reference(write_input(FASTQ))]
    # string_view columns, and a table sliced so that its arrays start at an offset.
    view = pa.table(kestro.read_arrow(write_input(FASTQ))).slice(1, 2)
    view = view.cast(pa.schema([pa.field(f.name, pa.string_view()) for f in view.schema]))
    kestro.write_arrow(view, tmp_path / "view.fq")
    assert (tmp_path / "view.fq").read_bytes() == b"@r2\nacgt\n+\n@@@@\n@r3\n\n+\n\n"


@pytest.mark.parametrize("table, paths, options, message", [
    ({"name": ["a"]}, ["x.fq"], {}, "no column 'sequence'"),
    ({"name": ["a"], "sequence": ["AC"]}, ["x.fq"], {}, "no column 'quality_scores': FASTQ needs qualities"),
    ({"name": ["a"], "sequence": ["AC"], "quality_scores": ["I"]}, ["x.fq"], {},
     "row 1: the quality is 1 bytes long, the sequence 2"),
    ({"name": ["a"], "sequence": ["AC"], "quality_scores": [None]}, ["x.fq"], {}, "row 1 has no quality_scores"),
    ({"name": [None], "sequence": ["AC"]}, ["x.fa"], {}, "row 1 has no name"),
    ({"name": [1], "sequence": ["AC"]}, ["x.fa"], {}, "'name' is of Arrow type 'l', not text"),
    ({"name_1": ["a"], "sequence_1": ["A"], "name_2": ["a"], "sequence_2": ["A"]}, ["x.fa"], {}, "holds pairs"),
    ({"name": ["a"], "sequence": ["AC"], "quality_scores": pa.array([[40, 223]], pa.list_(pa.uint8()))}, ["x.fq"],
     {}, "row 1: Phred value 223 is beyond 222"),
    ({"name": ["a", "b"], "sequence": ["AC", "AÉ"], "quality_scores": ["II", "III"]}, ["x.fq"], {},
     "record 2 \\(b\\) to .*: its sequence holds byte 0xc3, which is not ASCII at byte 2"),
    ({"name": ["a"], "sequence": ["AC"], "quality_scores": pa.array([[40, 100]], pa.list_(pa.uint8()))}, ["x.fq"],
     {}, "record 1 .* to .*: its quality holds byte 0x85, which is not ASCII at byte 2"),
], ids=["no sequence", "no qualities", "quality short", "null quality", "null name", "number", "pairs to one file",
        "Phred beyond a byte", "sequence not ASCII", "Phred beyond ASCII"])
def test_write_refuses_what_cannot_be_written(tmp_path, table, paths, options, message):
    with pytest.raises(ValueError, match=message):
        kestro.write_arrow(pa.table(table), *[tmp_path / p for p in paths], **options)


def test_write_to_file_objects_and_appends(tmp_path, write_input):
    """write_arrow writes where kestro.open writes: a file object takes
    the text (the format from the columns), mode "a" appends."""
    data = b"@r1 first read\nACGTN\n+\nIIII#\n@r2\nacgt\n+\n@@@@\n"
    table = kestro.read_arrow(write_input(data)).read_all()
    out = io.BytesIO()
    kestro.write_arrow(table, out)
    assert out.getvalue() == data
    path = tmp_path / "twice.fa"
    for mode in ("w", "a"):
        kestro.write_arrow(table, path, mode=mode, line_length=2)
    assert path.read_bytes() == b">r1 first read\nAC\nGT\nN\n>r2\nac\ngt\n" * 2


def test_write_failure_is_an_oserror(tmp_path):
    with pytest.raises(OSError):
        kestro.write_arrow(pa.table({"name": ["a"], "sequence": ["A"]}), tmp_path / "missing" / "x.fa")


def test_kestro_imports_without_pyarrow(tmp_path, write_input):
    """pyarrow is optional: with it unimportable, kestro still imports, reads
    batches and hands them to a consumer through the capsule interface."""
    path = write_input(FASTQ)
    code = textwrap.dedent(f"""
        import sys
        sys.modules["pyarrow"] = None  # import pyarrow now fails
        import kestro
        stream = kestro.read_arrow({path!r})
        capsule = stream.__arrow_c_stream__()
        print(type(capsule).__name__)
        try:
            kestro.read_arrow({path!r}).to_pyarrow()
        except ImportError:
            print("to_pyarrow needs pyarrow")
        """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["PyCapsule", "to_pyarrow needs pyarrow"]


def test_readme_example_runs(tmp_path):
    pytest.importorskip("polars")
    pytest.importorskip("duckdb")
    sample = Path(__file__).resolve().parents[2] / "data" / "sample.fq.gz"
    for name in ("reads.fq.gz", "r1.fq.gz", "r2.fq.gz"):
        shutil.copy(sample, tmp_path / name)
    example = page_examples("docs/arrow.md")[0]
    result = run_python("import os; os.chdir(os.sys.argv[1])\n" + example, str(tmp_path))
    assert result.returncode == 0, result.stderr
    records = reference(sample)
    lengths = [len(r["sequence"]) for r in records]
    assert result.stdout.strip() == str([(len(records), sum(lengths) / len(lengths))])
    assert reference(tmp_path / "long.fq.gz") == [r for r in records if len(r["sequence"]) >= 100]


def test_writer_refuses_calls_while_arrow_data_goes_through_it():
    # The file object's write runs while the stream is written (the lock is
    # released for library outputs): the writer refuses to write or close
    # meanwhile, and the output holds the stream's records alone.
    count = 20000
    table = pa.table({"name": [f"r{i}" for i in range(count)], "description": [None] * count,
                      "sequence": ["ACGT" * 10] * count, "quality_scores": ["I" * 40] * count})
    refused, streaming = [], [True]

    class Sink(io.BytesIO):
        def write(self, data):
            for call in (lambda: writer.write(kestro.SequenceRecord("x", "A", "I")), writer.close):
                if streaming[0]:
                    with pytest.raises(RuntimeError, match="is in use") as error:
                        call()
                    refused.append(error)
            return super().write(data)

    sink = Sink()
    writer = kestro.open(sink, mode="w", fileformat="fastq")
    _kestro._arrow_write(table.__arrow_c_stream__(), writer)
    streaming[0] = False
    assert refused  # the text reached the file object while the stream was written
    writer.close()
    assert sink.getvalue() == b"".join(b"@r%d\n%s\n+\n%s\n" % (i, b"ACGT" * 10, b"I" * 40) for i in range(count))


def test_pairs_of_two_formats_are_refused(tmp_path):
    table = pa.table({f"{column}_{mate}": [value] for mate in (1, 2)
                      for column, value in (("name", "p"), ("description", None), ("sequence", "A"),
                                            ("quality_scores", "I"))})
    with pytest.raises(ValueError, match="the writers of the pair write FASTQ and FASTA"):
        kestro.write_arrow(table, tmp_path / "r1.fq", tmp_path / "r2.fa")


def test_a_consumed_stream_capsule_is_refused(tmp_path):
    capsule = pa.table({"name": ["x"], "sequence": ["A"]}).__arrow_c_stream__()
    with kestro.open(tmp_path / "x.fa", mode="w") as writer:
        _kestro._arrow_write(capsule, writer)
        for use in (lambda: _kestro._arrow_columns(capsule), lambda: _kestro._arrow_write(capsule, writer)):
            with pytest.raises(ValueError, match="already been consumed"):
                use()
    assert (tmp_path / "x.fa").read_bytes() == b">x\nA\n"


@pytest.mark.parametrize("face", ["reader", "split", "parallel"])
def test_strict_batches_refuse_fastq_text_that_is_not_ascii(tmp_path, face):
    path = tmp_path / "in.fq"
    path.write_bytes(b"@r1\nACGT\n+\nIIII\n" * 3000 + b"@r3001 x\nAC\xc3\xa9T\n+\nIIIII\n")
    message = r"FASTQ record 3001 \(r3001\) at line 12001 of .*in.fq: its sequence holds byte 0xc3, which is not ASCII"
    with pytest.raises(kestro.FastqFormatError, match=message):
        if face == "split":
            for split in kestro.plan_splits(path):
                kestro.read_split(split).read_all()
        elif face == "parallel":
            _kestro._arrow_read_parallel(path, threads=2, part_bytes=5000, batch_records=100).read_all()
        else:
            kestro.read_arrow(path, threads=1, batch_records=100).read_all()
    # strict=False reads it as the C API does.
    assert kestro.read_arrow(path, strict=False).read_all().num_rows == 3001
