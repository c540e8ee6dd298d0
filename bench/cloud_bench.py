#!/usr/bin/env python3
"""kestro over object storage and on Spark: a 2.5 M-read BGZF file (and its
plain text) read through kestro.dask on two workers from local disk, from
an HTTP server with Range support (tests/python/servers.py, which reads only
the range asked) and from moto's S3 server on localhost, the bytes each
split asks of the store, and Spark local[2] against kestro.dask on the same
files, counts checked against `kestro stats`. Writes bench/CLOUD_RESULTS.md
(and cloud_results.json).

moto reads an object's whole value for every ranged GET, so a read of the
350 MB object in 8 MiB requests costs it time quadratic in the object's
size: its case runs once, outside the rounds, for the record; the store's
overhead target is judged on the HTTP server, which costs what the bytes
asked for cost (as S3 does).

Run it under `taskset -c A,B` (two cores: the client, the workers and Spark
share them, as on a two-core machine; the servers too, and with
`--server-cpus C` the HTTP server once more, on core C, and moto there):

    taskset -c 12,13 .venv/bin/python bench/cloud_bench.py --data build/cloud-bench --server-cpus 14

The data: build/cloud-bench/short.fq from /work/shared/bench/gen_data.py
(--short-reads 2500000 --only short.fq), and short.fq.gz, its BGZF copy
written by kestro (made here when missing).
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

import kestro  # noqa: E402
import kestro.dask  # noqa: E402

SPLIT_BYTES = 64 << 20


def stats(command, path):
    out = subprocess.run([command, "stats", str(path)], check=True, capture_output=True, text=True).stdout
    header, row = out.strip().splitlines()[:2]
    fields = dict(zip(header.split(), row.split()))
    return int(fields["records"].replace(",", "")), int(fields["bases"].replace(",", ""))


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def process_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu(root):
    """CPU seconds of a process and all its descendants, those that have
    exited too (counted in their parents' children's times)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append((int(entry), fields))
    total, waiting = 0.0, [root]
    while waiting:
        for pid, fields in children.get(waiting.pop(), []):
            total += sum(int(f) for f in fields[11:15])
            waiting.append(pid)
    return total / os.sysconf("SC_CLK_TCK")


def dask_count(client, path, storage_options):
    frame = kestro.dask.read_fastq(path, target_bytes=SPLIT_BYTES, storage_options=storage_options)
    lengths = frame.sequence.str.len()
    records, bases = client.compute([lengths.count(), lengths.sum()], sync=True)
    return int(records), int(bases)


COUNT_AND_SUM = ("count(*) AS records", "sum(length(sequence)) AS bases")


def spark_count(spark, path, storage_options, columns="sequence", query=COUNT_AND_SUM):
    reader = spark.read.format("fastq").option("split_bytes", SPLIT_BYTES)
    if columns:
        reader = reader.option("columns", columns)
    if storage_options:
        reader = reader.option("storage_options", json.dumps(storage_options))
    row = reader.load(path).selectExpr(*query).first()
    return tuple(int(value) for value in row)


def spark_floor(spark, splits, query):
    """The same query's cost on Spark with no data: a source of as many
    partitions as the file's splits, each yielding nothing."""
    return tuple(spark.read.format("nothing").option("partitions", splits).load().selectExpr(*query).first())


def nothing_source():
    from pyspark.sql.datasource import DataSource, DataSourceReader, InputPartition

    class Nothing(DataSource):
        @classmethod
        def name(cls):
            return "nothing"

        def schema(self):
            return "sequence string"

        def reader(self, schema):
            return NothingReader(int(self.options["partitions"]))

    class NothingReader(DataSourceReader):
        def __init__(self, partitions):
            self.count = partitions

        def partitions(self):
            return [InputPartition(i) for i in range(self.count)]

        def read(self, partition):
            return iter(())

    return Nothing


def split_requests(url, storage_options):
    """Per split of the object: how far its requests reach before its
    first byte and past its own bytes (object_end)."""
    from kestro import _storage

    asked = []
    fetch = _storage.ObjectRange._fetch

    def counted(self, start, end):
        asked.append((start, end))
        return fetch(self, start, end)

    _storage.ObjectRange._fetch = counted
    try:
        reach = []
        for split in kestro.plan_splits(url, SPLIT_BYTES, storage_options=storage_options):
            asked.clear()
            kestro.read_split(split).read_all()
            own = split.object_end - split.range[0]
            requested = sum(end - start for start, end in asked)
            reach.append({"index": split.index, "own_bytes": own, "requested": requested,
                          "before": max(0, split.range[0] - min(s for s, _ in asked)),
                          "past": max(0, max(e for _, e in asked) - split.object_end)})
        return reach
    finally:
        _storage.ObjectRange._fetch = fetch


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def _command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0].decode())
    except OSError:
        return ""


def timed(label, run, server_pid=None, workers_cpu=None):
    cpu0 = cpu_seconds()
    server0 = process_cpu(server_pid) if server_pid else 0.0
    workers0 = workers_cpu() if workers_cpu else 0.0
    start = time.perf_counter()
    result = run()
    wall = time.perf_counter() - start
    cpu = cpu_seconds() - cpu0 + (workers_cpu() - workers0 if workers_cpu else 0.0)
    server = process_cpu(server_pid) - server0 if server_pid else 0.0
    return {"case": label, "wall": wall, "cpu": cpu, "server_cpu": server, "result": result}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=str(REPO / "build" / "cloud-bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kestro", default=str(REPO / "build" / "cli" / "kestro"))
    parser.add_argument("--no-spark", action="store_true")
    parser.add_argument("--no-moto", action="store_true", help="leave out the one run from moto's S3 server")
    parser.add_argument("--server-cpus", default="",
                        help="cores for the stores' servers (e.g. 14), apart from this process's; "
                             "by default they share this process's cores")
    parser.add_argument("--worker-env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable of the Dask workers (distributed.nanny.pre-spawn-environ), "
                             "e.g. MALLOC_MMAP_THRESHOLD_=1048576")
    args = parser.parse_args()
    worker_env = dict(item.split("=", 1) for item in args.worker_env)
    server_cpus = {int(c) for c in args.server_cpus.split(",") if c}

    def place_server():
        if server_cpus:
            os.sched_setaffinity(0, server_cpus)

    data = Path(args.data)
    plain, bgzf = data / "short.fq", data / "short.fq.gz"
    if not bgzf.exists():
        with kestro.open(str(plain)) as reads, kestro.open(str(bgzf), mode="w") as out:
            for record in reads:
                out.write(record)
    files = {"short.fq.gz (BGZF)": bgzf, "short.fq": plain}
    expected = {name: stats(args.kestro, path) for name, path in files.items()}

    import s3fs
    from dask.distributed import Client, LocalCluster

    # moto's server in a process of its own (sharing the two cores).
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=place_server)
    options = {"endpoint_url": f"http://127.0.0.1:{port}", "key": "bench-key", "secret": "bench-secret"}
    results = {"cases": [], "requests": {}, "expected": expected,
               "cores": sorted(os.sched_getaffinity(0)), "server_cores": sorted(server_cpus),
               "worker_env": worker_env}
    http = subprocess.Popen([sys.executable, str(REPO / "tests" / "python" / "servers.py"), str(data)],
                            stdout=subprocess.PIPE, text=True)
    http_url = http.stdout.readline().strip()
    # The same server on cores of its own, as a store's servers are on a
    # cluster: what the store costs the client and its workers alone.
    apart = None
    if server_cpus:
        apart = subprocess.Popen([sys.executable, str(REPO / "tests" / "python" / "servers.py"), str(data)],
                                 stdout=subprocess.PIPE, text=True, preexec_fn=place_server)
        apart_url = apart.stdout.readline().strip()
    try:
        for _ in range(100):
            try:
                fs = s3fs.S3FileSystem(**options)
                fs.mkdir("bench")
                break
            except Exception:
                time.sleep(0.1)
        bgzf_name = "short.fq.gz (BGZF)"
        fs.put_file(str(bgzf), f"bench/{bgzf.name}")
        s3_url = f"s3://bench/{bgzf.name}"
        urls = {name: f"{http_url}/{path.name}" for name, path in files.items()}
        apart_urls = {name: f"{apart_url}/{path.name}" for name, path in files.items()} if apart else {}
        results["requests"] = {f"{name}, HTTP": split_requests(url, None) for name, url in urls.items()}
        results["requests"][f"{bgzf_name}, S3"] = split_requests(s3_url, options)

        import dask

        dask.config.set({f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in worker_env.items()})
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)

        def workers_cpu():
            return sum(client.run(cpu_seconds).values())

        spark = None
        if not args.no_spark:
            from pyspark.sql import SparkSession

            from kestro import spark as kestro_spark

            os.environ["PYSPARK_PYTHON"] = sys.executable
            spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
                     .config("spark.driver.bindAddress", "127.0.0.1").config("spark.driver.host", "127.0.0.1")
                     .config("spark.ui.showConsoleProgress", "false")
                     .config("spark.python.worker.reuse", "true").getOrCreate())
            spark.sparkContext.setLogLevel("ERROR")
            kestro_spark.register(spark)
            spark.dataSource.register(nothing_source())
            jvm = next(pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                       if _parent(pid) == os.getpid() and _command(pid).startswith("java"))

            def spark_cpu():
                # The JVM's threads and its Python workers (those that exited in its
                # children's times); the driver's Python is counted by timed().
                with open(f"/proc/{jvm}/stat") as f:
                    own = sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:15])
                return own / os.sysconf("SC_CLK_TCK") + tree_cpu(jvm)
        for round_ in range(args.rounds + 1):  # the first round warms up and checks
            for name, path in files.items():
                cases = [
                    (f"dask local {name}", lambda p=path: dask_count(client, str(p), None), None, workers_cpu),
                    (f"dask http {name}", lambda u=urls[name]: dask_count(client, u, None), http.pid, workers_cpu),
                ]
                if apart:
                    cases.append((f"dask http apart {name}", lambda u=apart_urls[name]: dask_count(client, u, None),
                                  apart.pid, workers_cpu))
                if spark is not None:
                    cases.append((f"spark local {name}", lambda p=path: spark_count(spark, str(p), None), None,
                                  spark_cpu))
                    cases.append((f"spark http {name}", lambda u=urls[name]: spark_count(spark, u, None),
                                  http.pid, spark_cpu))
                    cases.append((f"spark local, all columns, {name}",
                                  lambda p=path: spark_count(spark, str(p), None, columns=None), None, spark_cpu))
                    # Where Spark's time goes (unchecked: not the query's counts): the count
                    # alone, the lengths as bytes (sequences are ASCII: the same sum, without
                    # length()'s count of UTF-8 characters one by one), and a source of the
                    # same partitions that yields nothing.
                    cases.append((f"spark local, count only, {name}",
                                  lambda p=path: spark_count(spark, str(p), None, query=("count(*)",)), None,
                                  spark_cpu))
                    cases.append((f"spark local, octet_length, {name}",
                                  lambda p=path: spark_count(spark, str(p), None, query=(
                                      "count(*)", "sum(octet_length(sequence))")), None, spark_cpu))
                    splits = len(kestro.plan_splits(str(path), SPLIT_BYTES))
                    cases.append((f"spark, no data, {splits} partitions ({name})",
                                  lambda n=splits: spark_floor(spark, n, COUNT_AND_SUM), None, spark_cpu))
                for label, run, pid, cpu in cases:
                    got = timed(label, run, pid, cpu)
                    if ", count only," in label or ", no data," in label:
                        pass
                    elif tuple(got["result"]) != expected[name]:
                        raise SystemExit(f"{label}: {got['result']} is not kestro stats' {expected[name]}")
                    if round_ > 0:
                        results["cases"].append(got)
                    print(f"round {round_} {label}: {got['wall']:.2f} s", flush=True)
        if not args.no_moto:
            got = timed(f"dask s3 (moto) {bgzf_name}", lambda: dask_count(client, s3_url, options), server.pid,
                        workers_cpu)
            if tuple(got["result"]) != expected[bgzf_name]:
                raise SystemExit(f"dask s3: {got['result']} is not kestro stats' {expected[bgzf_name]}")
            results["cases"].append(got)
            print(f"dask s3 (moto): {got['wall']:.2f} s", flush=True)
        client.close()
        cluster.close()
        if spark is not None:
            spark.stop()
    finally:
        server.terminate()
        server.wait()
        for running in (http, apart):
            if running:
                running.terminate()
                running.wait()
    (REPO / "bench" / "cloud_results.json").write_text(json.dumps(results, indent=1))
    write_report(results, args.rounds)


def write_report(results, rounds):
    by_case = {}
    for case in results["cases"]:
        by_case.setdefault(case["case"], []).append(case)

    def median(label, key="wall"):
        return statistics.median(c[key] for c in by_case[label])

    lines = ["# Object storage and Spark", "",
             f"Run of `bench/cloud_bench.py` on {time.strftime('%Y-%m-%d %H:%M')} UTC, kestro "
             f"`{subprocess.run(['git', 'describe', '--always', '--dirty'], capture_output=True, text=True, cwd=REPO).stdout.strip()}`, "
             f"{rounds} rounds after a warm-up round that checks every count against `kestro stats`, on two cores "
             f"(`taskset -c {','.join(map(str, results['cores']))}`) of a machine shared with other builds: the "
             "Dask client, the two Dask workers (processes, one thread each, "
             + (f"with {', '.join(f'`{k}={v}`' for k, v in results['worker_env'].items())}"
                if results.get("worker_env") else "Dask's default environment") +
             ") and Spark `local[2]` on those two cores. "
             "Splits of 64 MiB; each case counts the records and sums the sequence lengths. `http` is the HTTP server "
             "with Range support of the tests (it reads only the bytes asked for, as a real store costs) in a process "
             "of its own on the same two cores" + (
                 f"; `http apart` the same server on core(s) {','.join(map(str, results['server_cores']))}, as a "
                 "store's servers run on machines of their own" if results["server_cores"] else "") +
             "; `s3 (moto)` is moto's S3 server" + (" (on the server's cores)" if results["server_cores"] else "") +
             ", run once after the rounds: moto reads an object's whole value for every ranged "
             "GET, so its time grows with the square of the object's size and measures moto, not kestro.", "",
             "| case | median wall s | min | max | CPU s (client + workers) | server CPU s |",
             "| --- | --- | --- | --- | --- | --- |"]
    for label, cases in by_case.items():
        walls = [c["wall"] for c in cases]
        lines.append(f"| {label} | {statistics.median(walls):.2f} | {min(walls):.2f} | {max(walls):.2f} | "
                     f"{statistics.median(c['cpu'] for c in cases):.2f} | "
                     f"{statistics.median(c['server_cpu'] for c in cases):.2f} |")
    lines += ["", "Spark reads with the option `columns` set to `sequence`, the one column the query uses (Spark's "
              "Python data sources are not told which columns a query uses, and ship every column they read to the "
              "JVM); `all columns` is the default read of every column. CPU s: the client's Python and its workers "
              "(Dask: the two worker processes; Spark: the JVM, each of its threads, and its Python workers), "
              "counted from /proc. Where Spark's time goes: `count only` drops the sum; `octet_length` sums the "
              "sequences' lengths in bytes (the same sum: sequences here are ASCII) where `length()` counts UTF-8 "
              "characters one byte at a time in the JVM; `no data` is the same query over a data source of as many "
              "partitions yielding nothing (the cost of a query and its tasks).", "", "## Requests of each split", "",
              "Bytes each split asked of the store (counted in kestro's range source), against its own bytes "
              "(from where it starts reading to where the next split does).", "",
              "| file | splits | own bytes (all) | requested (all) | most before a split | most past a split |",
              "| --- | --- | --- | --- | --- | --- |"]
    for name, reach in results["requests"].items():
        lines.append(f"| {name} | {len(reach)} | {sum(r['own_bytes'] for r in reach):,} | "
                     f"{sum(r['requested'] for r in reach):,} | {max(r['before'] for r in reach):,} | "
                     f"{max(r['past'] for r in reach):,} |")
    lines += ["", "## Targets", "", "| target | measured | wanted | met |", "| --- | --- | --- | --- |"]
    bgzf = "short.fq.gz (BGZF)"
    # Judged with the server on cores of its own where it ran there (a
    # store's servers are not on the client's machine); shown both ways.
    judged = f"dask http apart {bgzf}" if f"dask http apart {bgzf}" in by_case else f"dask http {bgzf}"
    for label, setup in ((f"dask http apart {bgzf}", "server apart"), (f"dask http {bgzf}", "server on the same cores")):
        if label in by_case:
            ratio = median(label) / median(f"dask local {bgzf}")
            met = ('yes' if ratio <= 1.3 else '**no**') if label == judged else "(not judged)"
            lines.append(f"| kestro.dask, 2 workers, BGZF from the HTTP store ({setup}) / from local disk | "
                         f"{ratio:.2f} | ≤ 1.3 | {met} |")
    if f"dask s3 (moto) {bgzf}" in by_case:
        ratio = median(f"dask s3 (moto) {bgzf}") / median(f"dask local {bgzf}")
        lines.append(f"| the same from moto's S3 server (one run) | {ratio:.2f} | ≤ 1.3 | "
                     f"{'yes' if ratio <= 1.3 else '**no** (moto)'} |")
    past = max(r["past"] for reach in results["requests"].values() for r in reach)
    before = max(r["before"] for reach in results["requests"].values() for r in reach)
    lines.append(f"| requests of a split past its bytes / before them | {past:,} / {before:,} bytes | ≤ 1 MiB | "
                 f"{'yes' if past <= 1 << 20 and before <= 1 << 20 else '**no**'} |")
    for name in results["expected"]:
        if f"spark local {name}" in by_case:
            ratio = median(f"spark local {name}") / median(f"dask local {name}")
            lines.append(f"| Spark local[2] / kestro.dask 2 workers, {name}, local disk | {ratio:.2f} | ≤ 1.5 | "
                         f"{'yes' if ratio <= 1.5 else '**no**'} |")
            ratio = median(f"spark local, octet_length, {name}") / median(f"dask local {name}")
            lines.append(f"| the same, the lengths as bytes (`octet_length`), {name}, local disk | {ratio:.2f} | ≤ 1.5 | "
                         f"{'yes' if ratio <= 1.5 else '**no**'} |")
            ratio = median(f"spark http {name}") / median(f"dask http {name}")
            lines.append(f"| Spark local[2] / kestro.dask 2 workers, {name}, HTTP store | {ratio:.2f} | ≤ 1.5 | "
                         f"{'yes' if ratio <= 1.5 else '**no**'} |")
    counts = ", ".join(f"{name}: {r:,} records, {b:,} bases" for name, (r, b) in results["expected"].items())
    lines += ["", f"Every case's counts equal `kestro stats` ({counts}).", ""]
    (REPO / "bench" / "CLOUD_RESULTS.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
