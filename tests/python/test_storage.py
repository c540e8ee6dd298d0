"""URLs through fsspec, against servers started once per session on
localhost (tests/python/servers.py, the fixtures s3 and http of conftest.py): moto's S3 server holding plain, gzip,
BGZF, zstd, FASTA and paired files, and an HTTP server with Range support,
Basic authentication and connections that drop mid-object. Every door
(kestro.open, read_arrow, plan_splits/read_split, kestro.dask, writing) gives
what the same file gives from local disk, fails where it cannot, and never
names a secret."""
import dataclasses
import errno
import os
import pickle
import traceback
import warnings

import pytest

import kestro
import kestro.dask
from servers import HTTP_PASSWORD, HTTP_USER

pytest.importorskip("fsspec", reason="the cloud extra (fsspec) is not installed: pip install 'kestro[cloud]'")
pa = pytest.importorskip("pyarrow")

TARGET = 64 << 10


SINGLE = ["reads.fq", "reads_members.fq.gz", "reads_bgzf.fq.gz", "reads.fq.zst", "contigs.fa"]


def _requests(monkeypatch):
    """Every (start, end) asked of a store by a range source, in a list."""
    from kestro import _storage

    asked = []
    fetch = _storage.ObjectRange._fetch

    def counted(self, start, end):
        asked.append((start, end))
        return fetch(self, start, end)

    monkeypatch.setattr(_storage.ObjectRange, "_fetch", counted)
    return asked


@pytest.mark.parametrize("name", SINGLE)
def test_every_door_of_s3_reads_what_local_disk_does(s3, objects, name, monkeypatch):
    local = str(objects / name)
    url = f"s3://reads/run1/{name}"
    options = s3.options
    expected = kestro.read_arrow(local, threads=1).read_all()
    with kestro.open(url, storage_options=options) as reads:
        assert [r.id for r in reads] == expected.column("name").to_pylist()
    assert kestro.read_arrow(url, storage_options=options).read_all().equals(expected)
    # Splits: the same plan, each split the same rows in the same order,
    # each asking only for its own bytes and less than 1 MiB past them. In
    # small requests (many per split, the block walk's headers straddling
    # them, but more than finding the first record reads), planning asks for
    # no byte twice.
    from kestro import _storage

    monkeypatch.setattr(_storage, "RANGE_BLOCK", 80 << 10)
    monkeypatch.setattr(_storage, "TAIL_BLOCK", 4096)
    asked = _requests(monkeypatch)
    local_splits = kestro.plan_splits(local, TARGET)
    splits = kestro.plan_splits(url, TARGET, storage_options=options)
    planned = sorted(asked)
    assert all(a[1] <= b[0] for a, b in zip(planned, planned[1:])), planned
    assert sum(end - start for start, end in planned) <= (objects / name).stat().st_size
    assert [(s.kind, s.range) for s in splits] == [(s.kind, s.range) for s in local_splits]
    # (kestro's zstd frames hold 4 MiB of text: this file is one.)
    assert len(splits) > 1 or splits[0].kind in ("gzip", "whole", "zstd")
    for local_split, split in zip(local_splits, splits):
        asked.clear()
        pickled = pickle.loads(pickle.dumps(split))
        assert kestro.read_split(pickled).read_all().equals(kestro.read_split(local_split).read_all())
        if split.kind in ("plain", "bgzf", "zstd"):
            assert asked and min(start for start, _ in asked) >= split.range[0]
            assert max(end for _, end in asked) <= split.object_end + (1 << 20), (split.index, asked)


def test_dask_reads_globs_directories_and_pairs_of_a_store(s3, objects):
    pytest.importorskip("dask.dataframe")
    options = s3.options
    expected = sum(kestro.read_arrow(str(objects / n)).read_all().num_rows for n in SINGLE[:4])
    by_glob = kestro.dask.read_fastq("s3://reads/run1/reads*.fq*", target_bytes=TARGET, storage_options=options,
                                     include_path=True).compute(scheduler="threads")
    assert len(by_glob) == expected
    assert set(by_glob.path) == {f"s3://reads/run1/{n}" for n in SINGLE[:4]}
    # A directory's FASTQ files: the four above and the pair's two.
    by_directory = kestro.dask.read_fastq("s3://reads/run1/", target_bytes=TARGET, storage_options=options)
    assert len(by_directory.compute(scheduler="sync")) == expected + 1000
    pairs = kestro.dask.read_fastq([("s3://reads/run1/pair_1.fq", "s3://reads/run1/pair_2.fq")],
                                   storage_options=options).compute(scheduler="sync")
    assert len(pairs) == 500 and pairs.name_2.iloc[-1] == "pair499/2"
    with pytest.raises(FileNotFoundError, match=r"no object matches s3://reads/run1/\*\.fastq"):
        kestro.dask.read_fastq("s3://reads/run1/*.fastq", storage_options=options)
    with pytest.raises(FileNotFoundError, match="no FASTA object in s3://reads/empty"):
        s3.fs.pipe_file("reads/empty/reads.fq", b"@r\nA\n+\nI\n")
        kestro.dask.read_fasta("s3://reads/empty/", storage_options=options)


@pytest.mark.parametrize("name", ["out.fq", "out.fq.gz", "out.fq.zst", "out.fa.gz"])
def test_writing_to_s3_gives_the_bytes_of_a_local_write(s3, objects, tmp_path, name):
    table = kestro.read_arrow(str(objects / "reads.fq")).read_all()
    local = tmp_path / name
    kestro.write_arrow(table, str(local))
    url = f"s3://reads/written/{name}"
    kestro.write_arrow(table, url, storage_options=s3.options)
    assert s3.fs.cat_file(f"reads/written/{name}") == local.read_bytes()
    # Through a writer, the object appears whole at close, as a multipart
    # upload of 5 MiB parts.
    big = dict(s3.options, default_block_size=5 << 20)
    with kestro.open(str(tmp_path / f"big-{name}"), mode="w") as copy, \
            kestro.open(f"s3://reads/written/big-{name}", mode="w", storage_options=big) as out:
        for _ in range(12 if name == "out.fq" else 1):
            for record in kestro.open(str(objects / "reads.fq")):
                out.write(record)
                copy.write(record)
        assert not s3.fs.exists(f"reads/written/big-{name}")
    assert s3.fs.cat_file(f"reads/written/big-{name}") == (tmp_path / f"big-{name}").read_bytes()


def test_missing_objects_and_objects_changed_after_planning(s3, objects):
    options = s3.options
    for door in (lambda url: kestro.open(url, storage_options=options),
                 lambda url: kestro.read_arrow(url, storage_options=options),
                 lambda url: kestro.plan_splits(url, storage_options=options),
                 lambda url: kestro.dask.read_fastq(url, storage_options=options)):
        with pytest.raises(FileNotFoundError) as caught:
            door("s3://reads/run1/missing.fq")
        assert caught.value.errno == errno.ENOENT and caught.value.filename == "s3://reads/run1/missing.fq"
    s3.fs.put_file(str(objects / "reads.fq"), "reads/changing/reads.fq")
    splits = kestro.plan_splits("s3://reads/changing/reads.fq", TARGET, storage_options=options)
    s3.fs.pipe_file("reads/changing/reads.fq", (objects / "reads.fq").read_bytes()[:-500])
    with pytest.raises(kestro.SplitError, match=r"s3://reads/changing/reads.fq has changed since its splits were "
                                                r"planned \(\d+ bytes then, \d+ now\): plan its splits again"):
        kestro.read_split(splits[-1])
    with pytest.raises(ValueError, match="nosuchprotocol://bucket/reads.fq: Protocol not known"):
        kestro.open("nosuchprotocol://bucket/reads.fq")


def _text_of(error):
    return "".join(traceback.format_exception(error)) + repr(error)


def test_http_ranges_credentials_and_secrets(http, objects):
    local = str(objects / "reads_bgzf.fq.gz")
    expected = kestro.read_arrow(local).read_all()
    private = f"http://{HTTP_USER}:{HTTP_PASSWORD}@{http.url[7:]}/private/reads_bgzf.fq.gz?token=sig-0123456789"
    splits = kestro.plan_splits(private, TARGET)
    assert [s.range for s in splits] == [s.range for s in kestro.plan_splits(local, TARGET)]
    rows = pa.concat_tables([kestro.read_split(s).read_all() for s in splits])
    assert rows.equals(expected)
    shown = repr(splits[0])
    assert HTTP_PASSWORD not in shown and "sig-0123456789" not in shown and "/private/reads_bgzf.fq.gz?..." in shown
    secret_options = {"headers": {"Authorization": "Bearer token-that-must-not-show"}}
    planned = kestro.plan_splits(f"{http.url}/reads.fq", TARGET, storage_options=secret_options)
    assert "token-that-must-not-show" not in repr(planned[0]) and "storage_options=<hidden>" in repr(planned[0])
    assert pickle.loads(pickle.dumps(planned[0])).storage_options == secret_options
    # Wrong credentials and a missing object: errors that name the URL
    # without its secrets, through every door.
    wrong = f"http://{HTTP_USER}:not-{HTTP_PASSWORD}@{http.url[7:]}/private/reads.fq?token=sig-0123456789"
    missing = f"{http.url}/reads-missing.fq?X-Amz-Signature=presigned-secret-value"
    for url in (wrong, missing):
        for door in (lambda: kestro.open(url).read(), lambda: kestro.read_arrow(url).read_all(),
                     lambda: kestro.plan_splits(url)):
            with pytest.raises(OSError) as caught:
                door()
            text = _text_of(caught.value)
            for secret in (HTTP_PASSWORD, "sig-0123456789", "presigned-secret-value"):
                assert secret not in text
            assert "?..." in text
    with pytest.raises(OSError) as caught:
        kestro.open(f"{http.url}/reads.fq", storage_options=secret_options, mode="w")
    assert "token-that-must-not-show" not in _text_of(caught.value)


@pytest.mark.parametrize("name", ["reads.fq", "reads_bgzf.fq.gz"])
def test_a_connection_dropped_mid_object_fails_after_the_records_before_it(http, objects, name):
    url = f"{http.url}/drop/{name}"
    expected = kestro.read_arrow(str(objects / name)).read_all().column("name").to_pylist()
    got = []
    with pytest.raises(OSError) as caught:
        with kestro.open(url) as reads:
            for record in reads:
                got.append(record.id)
    assert f"{http.url}/drop/{name}" in str(caught.value)
    assert got == expected[:len(got)] and len(got) < len(expected)
    for door in (lambda: kestro.read_arrow(url).read_all(),
                 lambda: [kestro.read_split(dataclasses.replace(s, path=url)).read_all()
                          for s in kestro.plan_splits(f"{http.url}/{name}", TARGET)]):
        with pytest.raises(OSError):
            door()


def test_readme_dask_on_s3_example_runs(s3, objects):
    pytest.importorskip("distributed")
    import os

    from helpers import page_examples, run_python

    example = page_examples("README.md", ("python",))[2]
    assert '"s3://my-bucket/run1/*.fq.gz"' in example
    code = example.replace('"s3://my-bucket/run1/*.fq.gz"', '"s3://reads/run1/reads*.fq*"')
    # The credentials come from the environment, as the example says.
    env = dict(os.environ, AWS_ACCESS_KEY_ID=s3.options["key"], AWS_SECRET_ACCESS_KEY=s3.options["secret"],
               AWS_ENDPOINT_URL=s3.endpoint)
    result = run_python(code, env=env)
    assert result.returncode == 0, result.stderr
    lengths = [len(sequence) for name in SINGLE[:4]
               for sequence in kestro.read_arrow(str(objects / name)).read_all().column("sequence").to_pylist()]
    count, mean = result.stdout.split()
    assert int(count) == len(lengths) and float(mean) == pytest.approx(sum(lengths) / len(lengths))


@pytest.fixture(scope="module")
def indexed(objects, tmp_path_factory):
    """FASTA plain and BGZF, and BGZF FASTQ, each with its index, in a
    directory the HTTP server serves (faidx/) and under s3://reads/faidx/;
    beside them genome.fa without an index, genome.fa.gz without its .gzi,
    and zstd FASTQ with an index."""
    root = objects / "faidx"
    root.mkdir(exist_ok=True)
    (root / "genome.fa").write_bytes((objects / "contigs.fa").read_bytes())
    (root / "reads.fq.gz").write_bytes((objects / "reads_bgzf.fq.gz").read_bytes())
    with kestro.open(str(root / "genome.fa")) as reads, kestro.open(str(root / "genome.fa.gz"), mode="w") as out:
        for record in reads:
            out.write(record)
    for name in ("genome.fa", "genome.fa.gz", "reads.fq.gz"):
        kestro.Fasta(str(root / name)).close()  # writes the index beside it
    local = tmp_path_factory.mktemp("unindexed")
    for name in ("genome.fa", "genome.fa.gz", "genome.fa.gz.fai"):
        (local / name.replace("genome", "unindexed")).write_bytes((root / name).read_bytes())
    (local / "reads.fq.zst").write_bytes((objects / "reads.fq.zst").read_bytes())
    (local / "reads.fq.zst.fai").write_bytes((root / "reads.fq.gz.fai").read_bytes())
    return root, local


def _indexes_last(paths):
    """Files in the order that leaves no index older than its data."""
    return sorted(paths, key=lambda path: path.suffix in (".fai", ".gzi"))


def _store_url(store, s3, http, indexed, name):
    """The URL of a file of `indexed` in the store, and its storage_options."""
    root, local = indexed
    if store == "s3":
        if not s3.fs.exists(f"reads/faidx/{name}"):
            for path in _indexes_last([*root.iterdir(), *local.iterdir()]):
                s3.fs.put_file(str(path), f"reads/faidx/{path.name}")
        return f"s3://reads/faidx/{name}", s3.options
    for path in _indexes_last(local.iterdir()):
        (root / path.name).write_bytes(path.read_bytes())
    return f"{http.url}/faidx/{name}", None


@pytest.mark.parametrize("store", ["s3", "http"])
@pytest.mark.parametrize("name", ["genome.fa", "genome.fa.gz", "reads.fq.gz"])
def test_an_index_of_a_url_answers_as_the_local_one_by_small_ranged_requests(
        store, name, s3, http, indexed, monkeypatch):
    url, options = _store_url(store, s3, http, indexed, name)
    cls = kestro.Fastq if name.startswith("reads") else kestro.Fasta
    local = cls(str(indexed[0] / name))
    asked = _requests(monkeypatch)
    remote = cls(url, storage_options=options)
    # Opening reads the index whole (not counted here) and a few bytes of the object.
    assert sum(end - start for start, end in asked) <= 64
    assert list(remote) == list(local) and remote.lengths() == local.lengths()
    assert remote.is_bgzf == local.is_bgzf == name.endswith(".gz")
    names = list(local)
    if cls is kestro.Fastq:
        for read in names[::300]:
            got, expected = remote[read], local[read]
            assert (got.id, got.comment, got.sequence, got.qualities) == \
                   (expected.id, expected.comment, expected.sequence, expected.qualities)
        read = max(names, key=lambda r: len(local[r]))
        assert remote.fetch(f"{read}:3-20") == local.fetch(f"{read}:3-20")
    else:
        for contig in names[::40]:
            n = len(local[contig])
            assert str(remote[contig]) == str(local[contig])
            for key in (slice(0, 1), slice(n // 3, n // 2), slice(-7, None), slice(None, None, -3)):
                assert remote[contig][key] == local[contig][key]
            assert remote[contig].reverse_complement() == local[contig].reverse_complement()
            with pytest.warns(UserWarning, match="reaches past the end"):
                assert remote.fetch(f"{contig}:{max(n - 5, 1)}-{n + 50}") == local[contig][max(n - 6, 0):]
                assert remote.fetch(contig, n + 3, n + 9) == ""
        # A few bases: one request, of about their bytes (the blocks that hold them for BGZF).
        contig = max(names, key=lambda c: len(local[c]))
        remote.set_cache_size(0)
        asked.clear()
        assert remote[contig][400:450] == local[contig][400:450]
        assert len(asked) == 1 and asked[0][1] - asked[0][0] <= (2 << 16 if remote.is_bgzf else 60)
    # Threads fetch from one object at once.
    from concurrent.futures import ThreadPoolExecutor

    def sequence_of(mapping, key):
        return mapping[key].sequence if cls is kestro.Fastq else str(mapping[key])

    with ThreadPoolExecutor(4) as pool:
        fetched = list(pool.map(lambda key: sequence_of(remote, key), names[::25]))
    assert fetched == [sequence_of(local, key) for key in names[::25]]
    # A worker opens the URL again, with the same options.
    again = pickle.loads(pickle.dumps(remote))
    assert list(again) == names and again.lengths() == local.lengths()
    assert repr(remote) == f"<{cls.__name__} {url!r}, {len(names)} sequences>"


def test_a_url_without_its_index_or_of_other_compression_is_refused(s3, http, indexed, tmp_path):
    for store in ("s3", "http"):
        url, options = _store_url(store, s3, http, indexed, "unindexed.fa")
        with pytest.raises(FileNotFoundError, match=r"No index .*unindexed\.fa\.fai for .*: .*`kestro faidx`"):
            kestro.Fasta(url, storage_options=options)
        gz, _ = _store_url(store, s3, http, indexed, "unindexed.fa.gz")
        with pytest.raises(FileNotFoundError, match=r"No index .*unindexed\.fa\.gz\.gzi for .*\.gzi file"):
            kestro.Fasta(gz, storage_options=options)
        zst, _ = _store_url(store, s3, http, indexed, "reads.fq.zst")
        with pytest.raises(OSError, match="zstd data cannot be read at random"):
            kestro.Fastq(zst, storage_options=options)
    # An index named elsewhere: another URL, or a local file.
    url, options = _store_url("s3", s3, http, indexed, "unindexed.fa")
    # The local one is dated before the object was put in the store.
    local_fai = str(tmp_path / "genome.fa.fai")
    (tmp_path / "genome.fa.fai").write_bytes((indexed[0] / "genome.fa.fai").read_bytes())
    os.utime(local_fai, (0, 0))
    for fai, warned in (("s3://reads/faidx/genome.fa.fai", False), (local_fai, True)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with kestro.Fasta(url, fai_path=fai, storage_options=options) as genome:
                assert genome.lengths() == kestro.Fasta(str(indexed[0] / "genome.fa")).lengths()
        assert [str(w.message).startswith(f"The index {local_fai} is older") for w in caught] == ([True] if warned else [])
    # An empty object, and its empty index: no sequences.
    s3.fs.pipe_file("reads/faidx/empty.fa", b"")
    s3.fs.pipe_file("reads/faidx/empty.fa.fai", b"")
    with kestro.Fasta("s3://reads/faidx/empty.fa", storage_options=options) as empty:
        assert len(empty) == 0 and "x" not in empty
    with pytest.raises(ValueError, match="the index of a local file is a local file"):
        kestro.Fasta(str(indexed[0] / "genome.fa"), fai_path="s3://reads/faidx/genome.fa.fai")


def test_an_index_older_than_its_object_is_used_with_a_warning(indexed, tmp_path):
    import fsspec

    root, _ = indexed
    memory = fsspec.filesystem("memory")
    text = (root / "genome.fa").read_bytes()
    lengths = kestro.Fasta(str(root / "genome.fa")).lengths()
    index = (root / "genome.fa.fai").read_bytes()
    local_index = tmp_path / "old.fai"
    local_index.write_bytes(index)
    os.utime(local_index, (0, 0))
    memory.pipe_file("/stale/genome.fa", text)
    memory.pipe_file("/stale/genome.fa.fai", index)
    with kestro.Fasta("memory://stale/genome.fa") as genome:  # made after its data: no warning
        assert genome.lengths() == lengths
    memory.pipe_file("/stale/genome.fa", text)  # written again since
    for fai in (None, "memory://stale/genome.fa.fai", str(local_index)):
        with pytest.warns(UserWarning, match=r"The index .*\.fai is older than memory://stale/genome\.fa"
                                             r": if the object changed .* wrong bases"):
            with kestro.Fasta("memory://stale/genome.fa", fai_path=fai) as genome:
                assert genome.lengths() == lengths
    memory.rm("/stale", recursive=True)


def test_an_index_of_a_url_never_shows_its_secrets(http, indexed):
    _store_url("http", None, http, indexed, "genome.fa.gz")
    secret = "sig-0123456789"
    for name in ("genome.fa.gz", "unindexed.fa"):
        url = f"http://{HTTP_USER}:{HTTP_PASSWORD}@{http.url[7:]}/private/faidx/{name}?token={secret}"
        shown = f"{http.url}/private/faidx/{name}?..."
        try:
            with kestro.Fasta(url) as genome:
                text = repr(genome) + genome.path + str(genome[list(genome)[0]])[:0]
                assert shown in repr(genome)
        except OSError as error:
            text = _text_of(error)
            assert name == "unindexed.fa" and "No index" in text and shown.replace("?...", ".fai?...") in text
        assert HTTP_PASSWORD not in text and secret not in text
    # Wrong credentials: refused, naming the URL without them.
    wrong = f"http://{HTTP_USER}:not-{HTTP_PASSWORD}@{http.url[7:]}/private/faidx/genome.fa?token={secret}"
    with pytest.raises(OSError) as caught:
        kestro.Fasta(wrong)
    assert HTTP_PASSWORD not in _text_of(caught.value) and secret not in _text_of(caught.value)


@pytest.mark.parametrize("name", ["genome.fa", "genome.fa.gz"])
def test_a_connection_dropped_during_a_fetch_raises(http, indexed, name, monkeypatch):
    from kestro import _storage

    _store_url("http", None, http, indexed, name)
    genome = kestro.Fasta(f"{http.url}/faidx/{name}")
    genome.set_cache_size(0)
    contig = max(genome, key=lambda c: len(genome[c]))
    expected = str(genome[contig])
    # From here on the store closes every connection halfway through its answer.
    dropping = _storage.Store(f"{http.url}/drop/faidx/{name}", None)
    monkeypatch.setattr(_storage.RandomRange, "store", property(lambda self: dropping), raising=False)
    with pytest.raises(OSError, match=f"{http.url}/faidx/{name}") as caught:
        str(genome[contig])
    assert not isinstance(caught.value, FileNotFoundError)
    monkeypatch.undo()
    assert str(genome[contig]) == expected


def test_ctrl_c_stops_a_ranged_read_of_a_stalling_store(http):
    # In a child: SIGINT a second into reading a split from a store that
    # sends 80 KiB a second. The interrupt is raised, not a read error.
    from helpers import run_python

    code = f"""
import dataclasses, os, signal, threading
signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with SIGINT ignored
import kestro
split = kestro.plan_splits("{http.url}/reads_bgzf.fq.gz", 1 << 40)[0]
split = dataclasses.replace(split, path="{http.url}/slow/reads_bgzf.fq.gz")
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    kestro.read_split(split).read_all()
except KeyboardInterrupt:
    print("interrupted")
"""
    result = run_python(code)
    assert result.stdout.strip() == "interrupted", result.stderr


def _buffers_used(monkeypatch):
    """The buffers range sources stream answers into (a list that grows:
    each buffer once)."""
    from kestro import _storage

    used = []
    take = _storage.ObjectRange._buffer

    def counted(self, n):
        view = take(self, n)
        if not any(view.obj is b for b in used):
            used.append(view.obj)
        return view

    monkeypatch.setattr(_storage.ObjectRange, "_buffer", counted)
    return used


@pytest.mark.parametrize("name", ["reads.fq", "reads_bgzf.fq.gz"])
def test_http_splits_read_in_large_requests_into_buffers_used_again(http, objects, name, monkeypatch):
    # Requests of RANGE_BLOCK inside a split's bytes (the next fetched
    # ahead), of TAIL_BLOCK past them, none before them and less than 1 MiB
    # past them; each answer streamed into one of at most three buffers (the
    # object's first block, the one read, the one fetched ahead), however
    # many requests the split makes.
    from kestro import _storage

    monkeypatch.setattr(_storage, "RANGE_BLOCK", 12 << 10)
    monkeypatch.setattr(_storage, "TAIL_BLOCK", 4096)
    local = str(objects / name)
    splits = kestro.plan_splits(f"{http.url}/{name}", TARGET)
    assert [s.range for s in splits] == [s.range for s in kestro.plan_splits(local, TARGET)]
    assert len(splits) >= 3
    asked = _requests(monkeypatch)
    used = _buffers_used(monkeypatch)
    most = 0
    for local_split, split in zip(kestro.plan_splits(local, TARGET), splits):
        asked.clear()
        used.clear()
        assert kestro.read_split(split).read_all().equals(kestro.read_split(local_split).read_all())
        within = [(s, e) for s, e in asked if s < split.object_end]
        first = min(s for s, _ in asked)
        assert len(within) == -(-(split.object_end - first) // (12 << 10)), asked
        most = max(most, len(within))
        assert all(e - s == 12 << 10 for s, e in within[:-1]), asked
        assert all(e - s <= 4096 for s, e in asked if s >= split.object_end), asked
        assert min(s for s, _ in asked) >= split.range[0]
        assert max(e for _, e in asked) <= split.object_end + (1 << 20)
        assert 1 <= len(used) <= 3 and max(len(b) for b in used) <= 12 << 10, [len(b) for b in used]
    assert most >= 5


def test_a_connection_dropped_mid_request_fails_after_the_requests_before_it(http, objects, monkeypatch):
    # Large requests: the store answers the first three of a split whole,
    # then drops the connection halfway through the fourth. The split's read
    # fails naming the object; its records up to the dropped request came
    # first, in order, and the batch holding the break never comes short.
    from kestro import _storage

    monkeypatch.setattr(_storage, "RANGE_BLOCK", 64 << 10)
    name = "reads.fq"
    split = kestro.plan_splits(f"{http.url}/{name}", 1 << 40)[0]
    expected = kestro.read_split(split).read_all().column("name").to_pylist()
    dropping = _storage.Store(f"{http.url}/drop/{name}", None)
    fetch = _storage.ObjectRange._fetch

    def drops_from_the_fourth(self, start, end):
        if start >= 3 * (64 << 10):
            self.store = dropping
        return fetch(self, start, end)

    monkeypatch.setattr(_storage.ObjectRange, "_fetch", drops_from_the_fourth)
    got = []
    with pytest.raises(OSError) as caught:
        for batch in kestro.read_split(split, batch_records=50):
            got.extend(batch.column("name").to_pylist())
    assert f"{http.url}/{name}" in str(caught.value)
    assert not isinstance(caught.value, FileNotFoundError)
    assert got == expected[:len(got)] and 0 < len(got) < len(expected)
    # The records of the three whole answers came (less a record cut at the
    # third's end, and a batch not yet full).
    assert len(got) >= len(expected) * (3 * (64 << 10)) // split.object_end - 100


def test_a_stream_and_a_split_of_a_large_object_hold_bounded_memory(tmp_path, monkeypatch):
    # 24 MB of FASTQ from a server of its own: reading it whole, as a stream
    # or as one split, holds a few blocks of the request size at a time,
    # never the object.
    import random
    import tracemalloc

    import generated
    from servers import RangeServer

    from kestro import _storage

    monkeypatch.setattr(_storage, "RANGE_BLOCK", 256 << 10)
    text = generated.fastq(random.Random(5), 2000, longest=150)
    (tmp_path / "big.fq").write_bytes(text * (24_000_000 // len(text) + 1))
    server = RangeServer(tmp_path)
    try:
        url = f"{server.url}/big.fq"
        expected = kestro.read_arrow(str(tmp_path / "big.fq")).read_all().num_rows
        split = kestro.plan_splits(url, 1 << 40)[0]
        for door in (lambda: kestro.read_arrow(url, batch_records=2000), lambda: kestro.read_split(split, batch_records=2000)):
            tracemalloc.start()
            try:
                rows = sum(batch.num_rows for batch in door())
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            assert rows == expected
            assert peak < 6 << 20, peak
    finally:
        server.stop()


def test_a_server_that_ignores_ranges_is_refused_by_splits(http, objects, monkeypatch):
    # A server answering every ranged request with the whole object: each
    # split fails naming the URL, none reads past the bytes it asked for.
    from kestro import _storage

    monkeypatch.setattr(_storage, "RANGE_BLOCK", 16 << 10)
    splits = kestro.plan_splits(f"{http.url}/reads.fq", TARGET)
    for split in (splits[0], splits[1]):
        whole = dataclasses.replace(split, path=f"{http.url}/whole/reads.fq")
        with pytest.raises(OSError, match=f"{http.url}/whole/reads.fq") as caught:
            kestro.read_split(whole).read_all()
        assert not isinstance(caught.value, FileNotFoundError)
