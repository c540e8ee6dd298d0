"""The process's worker pool through the Python package: its size set and
refused, and many gzip files open at once sharing its threads, written and
read back the same for any size."""
import gc
import os
import pathlib
import time

import pytest

import kestro

RECORDS = [kestro.SequenceRecord(f"r{i}", "ACGT" * (i % 40 + 10), "I" * 4 * (i % 40 + 10)) for i in range(900)]


def library_threads():
    """The library's threads in this process now (it names them kestro-*)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:  # ended meanwhile (ENOENT, or ESRCH once opened)
            pass
    return sum(1 for name in names if name.startswith("kestro-"))


def settle(size):
    """Waits (10 s at most) until no more library threads run than `size`:
    threads beyond a lowered size end on their own time, and a handle an
    earlier test dropped keeps its threads until it is collected."""
    gc.collect()
    deadline = time.monotonic() + 10
    while library_threads() > size and time.monotonic() < deadline:
        time.sleep(0.01)


@pytest.fixture
def pool_size():
    size = kestro.worker_threads()
    yield
    kestro.set_worker_threads(size)


@pytest.mark.parametrize("wrong, error", [(-2, ValueError), (257, ValueError), (2**70, ValueError),
                                          ("2", TypeError), (2.0, TypeError), (None, TypeError)])
def test_a_size_out_of_range_is_refused_and_the_size_kept(pool_size, wrong, error):
    kestro.set_worker_threads(5)
    with pytest.raises(error):
        kestro.set_worker_threads(wrong)
    assert kestro.worker_threads() == 5


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads are counted in /proc")
def test_many_gzip_files_share_the_pool_and_give_the_same_bytes(tmp_path, pool_size):
    files = 120
    contents = None
    for size in (1, 2, 8):
        kestro.set_worker_threads(size)
        settle(size)
        paths = [str(tmp_path / f"pool{size}_{i}.fq.gz") for i in range(files)]
        writers = [kestro.open(path, mode="w") for path in paths]
        most = 0
        for n, record in enumerate(RECORDS):  # each file gets every record: several BGZF blocks
            for out in writers:
                out.write(record)
            if n % 100 == 0:
                most = max(most, library_threads())
        for out in writers:
            out.close()
        assert 1 <= most <= size
        bytes_now = [pathlib.Path(path).read_bytes() for path in paths[:3]]
        contents = contents or bytes_now
        assert bytes_now == contents, f"pool of {size}"

        readers = [kestro.open(path) for path in paths]
        names = [[] for _ in readers]
        for _ in RECORDS:  # one record from each in turn
            for got, reader in zip(names, readers):
                got.append(next(reader).name)
            most = max(most, library_threads())
        assert most <= size
        for got, reader in zip(names, readers):
            assert got == [r.name for r in RECORDS]
            assert next(reader, None) is None
            reader.close()
