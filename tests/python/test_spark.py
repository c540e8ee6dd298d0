"""kestro.spark on a local[2] session (one per test session: a JVM starts
in about ten seconds), reading from local disk and from moto's S3 server:
the rows, in order, of a local read, the options, kestro's errors, and
writing back."""
import json
import os
import shutil
import sys

import pytest

import kestro

pytest.importorskip("pyspark.sql.datasource", reason="PySpark 4 is not installed: pip install 'kestro[spark]'")
pa = pytest.importorskip("pyarrow")
if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
    pytest.skip("Spark needs Java (scripts/setup.sh --tests installs openjdk-17-jre-headless)",
                allow_module_level=True)

import kestro.spark  # noqa: E402

# One xdist worker runs them all (with --dist loadgroup): one JVM, not one per worker.
pytestmark = pytest.mark.xdist_group("spark")


@pytest.fixture(scope="session")
def spark():
    from pyspark.sql import SparkSession

    # The tasks' Python is this one, with kestro in it.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (SparkSession.builder.master("local[2]").appName("kestro-tests")
               .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2")
               .config("spark.driver.bindAddress", "127.0.0.1").config("spark.driver.host", "127.0.0.1")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    kestro.spark.register(session)
    yield session
    session.stop()


def _rows(table):
    return [tuple(row.values()) for row in table.to_pylist()]


def test_spark_reads_local_and_s3_files_as_kestro_does(spark, s3, objects):
    storage = json.dumps(s3.options)
    for name in ("reads.fq", "reads_bgzf.fq.gz", "reads_members.fq.gz"):
        expected = kestro.read_arrow(str(objects / name)).read_all()
        local = spark.read.format("fastq").option("split_bytes", 65536).load(str(objects / name))
        remote = (spark.read.format("fastq").option("split_bytes", 65536).option("storage_options", storage)
                  .load(f"s3://reads/run1/{name}"))
        planned = len(kestro.plan_splits(str(objects / name), 65536))
        assert local.rdd.getNumPartitions() == planned
        assert local.columns == expected.column_names
        # collect() keeps the partitions' order: the file's order.
        assert [tuple(r) for r in local.collect()] == _rows(expected)
        assert [tuple(r) for r in remote.collect()] == _rows(expected)
    fasta = spark.read.format("fasta").load(str(objects / "contigs.fa"))
    assert fasta.count() == kestro.read_arrow(str(objects / "contigs.fa")).read_all().num_rows
    # Options: Phred values, pairs (of two files and interleaved), strict.
    phred = spark.read.format("fastq").option("phred", "true").load(str(objects / "reads.fq")).first()
    first = next(iter(kestro.open(str(objects / "reads.fq"))))
    assert list(phred.quality_scores) == [ord(c) - 33 for c in first.qualities]
    pairs = spark.read.format("fastq").option("pairs", str(objects / "pair_2.fq")).load(str(objects / "pair_1.fq"))
    assert pairs.columns[:2] == ["name_1", "description_1"] and pairs.count() == 500
    assert pairs.collect()[-1].name_2 == "pair499/2"


@pytest.mark.parametrize("fileformat, name, options, columns", [
    ("fastq", "reads_bgzf.fq.gz", {}, "sequence"),
    ("fastq", "reads.fq", {}, " quality_scores , name"),
    ("fastq", "reads.fq", {"phred": "true"}, "quality_scores,sequence"),
    ("fastq", "pair_1.fq", {"pairs": "pair_2.fq"}, "sequence_2,name_1"),
    ("fasta", "contigs.fa", {}, "name,description,sequence,quality_scores"),
    ("fastq", "s3://reads/run1/reads_bgzf.fq.gz", {}, "name,sequence"),
])
def test_spark_reads_only_the_columns_named(spark, s3, objects, fileformat, name, options, columns):
    named = [c.strip() for c in columns.split(",")]
    read = {"split_bytes": 65536, **options, "columns": columns}
    if "pairs" in read:
        read["pairs"] = str(objects / read["pairs"])
    path = name if name.startswith("s3://") else str(objects / name)
    if name.startswith("s3://"):
        read["storage_options"] = json.dumps(s3.options)
    frame = spark.read.format(fileformat).options(**read).load(path)
    everything = spark.read.format(fileformat).options(**{k: v for k, v in read.items() if k != "columns"})
    full = everything.load(path)
    assert frame.columns == named
    assert dict(frame.dtypes) == {c: t for c, t in full.dtypes if c in named}
    assert frame.rdd.getNumPartitions() == full.rdd.getNumPartitions()
    # The rows of the columns named, in the file's order, as a read of all.
    assert [tuple(r) for r in frame.collect()] == [tuple(r) for r in full.select(*named).collect()]
    assert frame.count() == full.count() > 0


@pytest.mark.parametrize("options, schema, message", [
    ({}, "sequence string", None),
    ({"phred": "true"}, "quality_scores array<tinyint>, name string", None),
    ({"columns": "name"}, "sequence string", None),   # the schema given decides
    ({}, "seq string", r"the schema names 'seq': the columns are name, description, sequence, quality_scores"),
    ({}, "sequence binary", "the schema gives sequence the type binary: it is string"),
    ({}, "quality_scores array<tinyint>", "the schema gives quality_scores the type array<tinyint>: it is string"),
    ({"phred": "true"}, "name string, description string, sequence string, quality_scores string",
     "the schema gives quality_scores the type string: it is array<tinyint>"),
])
def test_spark_reads_the_columns_of_a_schema_given(spark, objects, options, schema, message):
    path = str(objects / "reads.fq")
    read = spark.read.format("fastq").options(**options).schema(schema)
    if message is not None:
        with pytest.raises(Exception, match=message):
            read.load(path).count()
        return
    frame = read.load(path)
    full = spark.read.format("fastq").options(**{k: v for k, v in options.items() if k != "columns"}).load(path)
    named = [field.strip().split()[0] for field in schema.split(",")]
    assert frame.columns == named
    assert [tuple(r) for r in frame.collect()] == [tuple(r) for r in full.select(*named).collect()]


@pytest.mark.parametrize("options, message", [
    ({"columns": "seq"}, r"columns names 'seq': the columns are name, description, sequence, quality_scores"),
    ({"columns": "name,,sequence"}, "comma-separated list of column names"),
    ({"columns": ""}, "comma-separated list of column names"),
    ({"columns": "name,sequence,name"}, "names 'name' more than once"),
    ({"columns": "sequence", "pairs": "interleaved"}, r"names 'sequence': the columns are name_1, .*quality_scores_2"),
])
def test_spark_columns_option_names_its_mistakes(spark, objects, options, message):
    with pytest.raises(Exception, match=message):
        spark.read.format("fastq").options(**options).load(str(objects / "reads.fq")).count()


def test_spark_raises_kestros_errors_and_writes_what_it_read(spark, s3, objects, tmp_path):
    bad = tmp_path / "bad.fq"
    bad.write_bytes((objects / "reads.fq").read_bytes() + b"@cut\nACGT\n+\nII\n")
    with pytest.raises(Exception, match="quality"):
        spark.read.format("fastq").load(str(bad)).count()
    # A fault is found where the columns read do not hold it.
    with pytest.raises(Exception, match="quality"):
        spark.read.format("fastq").option("columns", "name").load(str(bad)).count()
    assert spark.read.format("fastq").option("strict", "false").load(str(bad)).count() > 0
    with pytest.raises(Exception, match="No such file|does not exist"):
        spark.read.format("fastq").load(str(tmp_path / "missing.fq")).count()
    reads = spark.read.format("fastq").option("split_bytes", 65536).load(str(objects / "reads_bgzf.fq.gz"))
    expected = kestro.read_arrow(str(objects / "reads_bgzf.fq.gz")).read_all()
    out = tmp_path / "out"
    reads.write.format("fastq").mode("append").option("compression", "gzip").save(str(out))
    parts = sorted(p.name for p in out.iterdir())
    assert parts and all(p.startswith("part-") and p.endswith(".fq.gz") for p in parts)
    back = pa.concat_tables([kestro.read_arrow(str(out / p)).read_all() for p in parts])
    assert _rows(back) == _rows(expected)
    # Again over it, and to S3: overwrite leaves only the new parts.
    reads.write.format("fastq").mode("overwrite").save(str(out))
    assert len(list(out.iterdir())) == len(parts) and all(p.name.endswith(".fq") for p in out.iterdir())
    storage = json.dumps(s3.options)
    reads.write.format("fastq").mode("append").option("storage_options", storage).save("s3://reads/spark-out")
    again = spark.read.format("fastq").option("storage_options", storage).load("s3://reads/spark-out/")
    assert sorted(_rows_of(again)) == sorted(_rows(expected))


def _rows_of(frame):
    return [tuple(r) for r in frame.collect()]


def test_readme_spark_example_runs(spark, s3, objects):
    from helpers import page_examples

    example = page_examples("README.md", ("python",))[3]
    storage = f'.option("storage_options", {json.dumps(json.dumps(s3.options))})'
    code = (example.replace('.load("s3://my-bucket/run1/*.fq.gz")', f'{storage}.load("s3://reads/run1/reads*.fq*")')
            .replace('.save("s3://my-bucket/long")', f'{storage}.save("s3://reads/readme-long")'))
    assert code.count("storage_options") == 2
    exec(compile(code, "README.md", "exec"), {})   # getOrCreate() is this session
    written = s3.fs.find("reads/readme-long")
    assert written and all(p.endswith(".fq.gz") for p in written)
    expected = sum(1 for name in ("reads.fq", "reads_members.fq.gz", "reads_bgzf.fq.gz", "reads.fq.zst")
                   for r in kestro.open(str(objects / name)) if len(r) >= 100)
    assert sum(1 for p in written for _ in kestro.open(f"s3://{p}", storage_options=s3.options)) == expected
