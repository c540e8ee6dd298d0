#!/usr/bin/env python3
"""Differential test: the library against the model of the formats.

Seeded inputs (generate.py), the regression table (regressions.py) and,
when present, the shared sample corpus are read by the library through
kestro_dump (at each read-buffer size given, from a plain file, a gzip file,
a BGZF file and standard input, with kestroRead and with one format's
reader) and by the model (tests/model/kestro_model.py); every event must
agree. Record sets written by the library must be the model's text and read
back as the records written, where the format can carry them.

A failure prints the seed, the case and the smallest input that still shows
it, and the run fails.

    differential.py --tool BUILD/kestro_dump 16384 --tool BUILD/kestro_dump 1 \\
        [--seeds 1-12] [--part K/N] [--inputs 120] [--writes 30] [--corpus DIR]

--part K/N runs the K-th of N shares of the work (the fixed inputs and the
seeds dealt out in turn), so that N runs share the cores.
"""

import argparse
import gzip
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "model"))
sys.path.insert(0, HERE)

import generate  # noqa: E402
import kestro_model as model  # noqa: E402
import regressions  # noqa: E402

GZIP_MAGIC = b"\x1f\x8b"
CORPUS_LABEL = "corpus "
STDIN_GZIP = b"stdin is a gzip file, please use zcat or gunzip to decompress\n"


class Tool:
    def __init__(self, path, buffer_size):
        self.path = path
        self.buffer_size = buffer_size
        self.name = "%s (read buffer %d)" % (os.path.basename(path), buffer_size)


class Failure(Exception):
    pass


# ---------------------------------------------------------------------------
# Talking to kestro_dump

def run_jobs(tool, jobs, workdir):
    """Runs job lines with the tool; returns (status, stdout, stderr) each."""
    job_path = os.path.join(workdir, "jobs.txt")
    with open(job_path, "w") as f:
        f.write("".join(job + "\n" for job in jobs))
    out = subprocess.run([tool.path, job_path, str(tool.buffer_size)], stdout=subprocess.PIPE, check=True).stdout
    results, at = [], 0
    while at < len(out):
        end = out.index(b"\n", at)
        status, out_len, err_len = (int(x) for x in out[at + 1:end].split())
        at = end + 1
        results.append((status, out[at:at + out_len], out[at + out_len:at + out_len + err_len]))
        at += out_len + err_len
    if len(results) != len(jobs):
        raise Failure("kestro_dump answered %d of %d jobs" % (len(results), len(jobs)))
    return results


def take_field(out, at):
    if out[at:at + 1] == b"-":
        return None, at + 1
    colon = out.index(b":", at)
    n = int(out[at:colon])
    return out[colon + 1:colon + 1 + n], colon + 1 + n


def parse_events(out):
    events, at = [], 0
    try:
        while at < len(out):
            kind = out[at:at + 1]
            at += 1
            if kind == b"R":
                fields = []
                for _ in range(4):
                    value, at = take_field(out, at)
                    fields.append(value)
                events.append(model.Record(*fields))
            elif kind == b"N":
                events.append("null")
            elif kind == b"T":
                events.append("reset")
            elif kind == b"S":
                value, at = take_field(out, at)
                events.append(("sequence", value))
            elif kind == b"!":
                end = out.index(b"\n", at)
                events.append(("broken promise", out[at:end]))
                at = end
            else:
                raise ValueError
            if out[at:at + 1] != b"\n":
                raise ValueError
            at += 1
    except ValueError:
        events.append(("unparseable output", out[max(at - 1, 0):at + 40]))
    return events


# ---------------------------------------------------------------------------
# Reading cases

SOURCES = ("plain", "gzip", "bgzf", "stdin")

# The BGZF end-of-file block: an empty member with the BC extra field.
BGZF_END = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def gzip_bytes(data, rng=None):
    """gzip data, sometimes as two members joined end to end."""
    if rng and len(data) > 1 and rng.random() < 0.3:
        cut = rng.randint(1, len(data) - 1)
        return gzip.compress(data[:cut], mtime=0) + gzip.compress(data[cut:], mtime=0)
    return gzip.compress(data, mtime=0)


def bgzf_bytes(data, block):
    """BGZF: members of `block` bytes of text, each with the BC extra field
    holding its size, then the end-of-file block."""
    out = []
    for at in range(0, len(data), block):
        text = data[at:at + block]
        deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
        deflated = deflater.compress(text) + deflater.flush()
        out.append(b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0" + struct.pack("<H", 25 + len(deflated))
                   + deflated + struct.pack("<II", zlib.crc32(text), len(text)))
    return b"".join(out) + BGZF_END


def bgzf_block(rng, data):
    """Members of a few bytes put member ends inside headers and lines; a
    large input gets no more than about fifty members."""
    return max(rng.choice([1, 2, 3, 7, 64, 1000, 65280]), len(data) // 50)


class ReadCase:
    def __init__(self, label, data, reader, source, gz=None, block=None):
        """gz: the bytes of a gzip or BGZF file of data; block: the text
        bytes per BGZF member."""
        self.label, self.data, self.reader, self.source, self.gz = label, data, reader, source, gz
        self.block = block

    def expected(self, tool):
        if self.source == "stdin" and len(self.data) >= 3 and self.data.startswith(GZIP_MAGIC):
            return [], STDIN_GZIP, 1
        # Views are the records kestroRead gives, read another way.
        reader = "any" if self.reader == "view" else self.reader
        outcome = model.reading_session(self.data, reader, self.source == "stdin", tool.buffer_size)
        return outcome.events, outcome.stderr, outcome.status

    def job(self, workdir, index):
        """The job line; the input file is written once per case."""
        if getattr(self, "path", None) is None:
            self.path = os.path.join(workdir, "in%d-%d" % (id(self), index))
            with open(self.path, "wb") as f:
                f.write(self.gz if self.source in ("gzip", "bgzf") else self.data)
        path = self.path
        return "read %s %s %s" % (self.reader, "stdin" if self.source == "stdin" else "file", path)

    def with_data(self, data):
        gz = gzip_bytes(data) if self.source == "gzip" else None
        if self.source == "bgzf":
            gz = bgzf_bytes(data, self.block)
        return ReadCase(self.label, data, self.reader, self.source, gz, self.block)

    def forget_file(self):
        if getattr(self, "path", None):
            os.unlink(self.path)
            self.path = None


def read_cases(label, data, rng, readers=("any",), gz=None):
    """The cases of one input: every source with each reader."""
    cases = []
    for source in SOURCES:
        if source == "plain" and data.startswith(GZIP_MAGIC):
            continue  # a path with the magic is read as gzip
        for reader in readers:
            if source == "bgzf":
                block = bgzf_block(rng, data)
                cases.append(ReadCase(label, data, reader, source, bgzf_bytes(data, block), block))
            else:
                cases.append(ReadCase(label, data, reader, source,
                                      (gz or gzip_bytes(data, rng)) if source == "gzip" else None))
    return cases


def mismatch(case, tool, result):
    status, out, err = result
    events, want_err, want_status = case.expected(tool)
    got = parse_events(out)
    if got == events and err == want_err and status == want_status:
        return None
    first = next((i for i, (a, b) in enumerate(zip(got, events)) if a != b), min(len(got), len(events)))
    return ("  expected status %d, stderr %r, events from #%d: %s\n  got      status %d, stderr %r, events from #%d: %s"
            % (want_status, want_err, first, short(events[first:first + 3]),
               status, err[:300], first, short(got[first:first + 3])))


def short(value, limit=400):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def show_bytes(data):
    """A short, exact Python expression for data: long runs are folded."""
    parts, at = [], 0
    while at < len(data):
        end = at
        while end < len(data) and data[end] == data[at]:
            end += 1
        if end - at >= 8:
            parts.append("%r * %d" % (data[at:at + 1], end - at))
            at = end
        else:
            nxt = at
            while nxt < len(data):
                run = nxt
                while run < len(data) and data[run] == data[nxt]:
                    run += 1
                if run - nxt >= 8:
                    break
                nxt = run
            parts.append(repr(data[at:nxt]))
            at = nxt
    return " + ".join(parts) or "b''"


def shrink(case, tool, workdir, budget=1500):
    """Removes ever smaller chunks of the input while the case still fails,
    then simplifies bytes to 'A' where it can."""
    checks = [0]

    def fails(data):
        if checks[0] >= budget:
            return False
        checks[0] += 1
        candidate = case.with_data(data)
        result = run_jobs(tool, [candidate.job(workdir, 0)], workdir)[0]
        candidate.forget_file()
        return mismatch(candidate, tool, result) is not None

    data = case.data
    chunk = max(len(data) // 2, 1)
    while chunk >= 1 and checks[0] < budget:
        at, progress = 0, False
        while at < len(data):
            candidate = data[:at] + data[at + chunk:]
            if fails(candidate):
                data, progress = candidate, True
            else:
                at += chunk
        if not progress:
            chunk //= 2
    for at in range(len(data)):
        if data[at] != ord("A") and fails(data[:at] + b"A" + data[at + 1:]):
            data = data[:at] + b"A" + data[at + 1:]
    return data


def check_read_cases(cases, tools, workdir, report, sanitized=False):
    for tool in tools:
        chosen = cases
        if sanitized and tool.buffer_size < generate.READ_BUFFER:
            # Standard input grows a few bytes at a time in these builds, and
            # under AddressSanitizer every growth copies: large inputs are
            # left to the normal build there. So are the corpus's files of
            # megabytes, read a byte or three at a time (a minute of the
            # sanitized run; the seeds' inputs straddle every fill there).
            chosen = [case for case in cases if (case.source != "stdin" or len(case.data) <= 4096)
                      and not (case.label.startswith(CORPUS_LABEL) and len(case.data) > 256 * 1024)]
        jobs = [case.job(workdir, i) for i, case in enumerate(chosen)]
        for case, result in zip(chosen, run_jobs(tool, jobs, workdir)):
            problem = mismatch(case, tool, result)
            if problem:
                report(case, tool, problem)
    for case in cases:
        case.forget_file()


# ---------------------------------------------------------------------------
# Writing cases

def serialize(records):
    out = b""
    for record in records:
        for value in record:
            out += b"-" if value is None else b"%d:%s" % (len(value), value)
    return out


def normalized(record):
    name, comment, sequence, quality = record
    return model.Record(name or b"", comment or b"", sequence or b"", quality)


def check_writes(rng, count, tool, workdir, fail):
    sets = [(generate.make_records(rng), generate.make_write_options(rng)) for _ in range(count)]
    sets += regressions.WRITES
    jobs = []
    for i, (records, opts) in enumerate(sets):
        records_path = os.path.join(workdir, "records%d" % i)
        with open(records_path, "wb") as f:
            f.write(serialize(records))
        out = "-" if opts.get("stdout") else os.path.join(workdir, "written%d" % i)
        jobs.append("write %s %s %d %d %d %d %s" % (opts["format"], out, opts.get("gzip", False),
                                                    opts.get("line_width", 0), opts.get("include_comment", 1),
                                                    opts.get("case_mode", 2), records_path))
    readbacks = []
    for (records, opts), job, (status, out, err) in zip(sets, jobs, run_jobs(tool, jobs, workdir)):
        include = opts.get("include_comment", 1) != 0
        case_mode = opts.get("case_mode", 2)
        plain = [normalized(r) for r in records]
        if opts["format"] == "fasta":
            text = model.write_fasta(plain, opts.get("line_width", 0), include, case_mode)
        else:
            text = model.write_fastq(plain, include, case_mode)
        where = "write job %r, %d records %s" % (job, len(records), short(records, 300))
        if status != 0 or err:
            fail("%s: status %d, stderr %r" % (where, status, err))
            continue
        gz = None
        if opts.get("stdout"):
            written = out  # plain even when gzip was asked for
        else:
            path = job.split()[2]
            with open(path, "rb") as f:
                written = f.read()
            if opts.get("gzip"):
                if not written.startswith(GZIP_MAGIC):
                    fail("%s: gzip output without the gzip magic" % where)
                    continue
                gz, written = written, gzip.decompress(written)
            converted = [("sequence", None if r[2] is None else model.convert_case(r[2], case_mode))
                         for r in records]
            if parse_events(out) != converted:
                fail("%s: sequences after writing %s, expected %s" % (where, short(parse_events(out)),
                                                                      short(converted)))
        if written != text:
            fail("%s: wrote %s\n  expected %s" % (where, short(written), short(text)))
            continue
        # The library reads its own output back as the model reads the text;
        # where the format can carry every record of the set, the model reads
        # exactly the records written, and so must the library.
        fmt = opts["format"]
        carried = all(model.fasta_round_trips(r, opts.get("line_width", 0), include, case_mode)
                      if fmt == "fasta" else
                      model.fastq_round_trips(r, include, case_mode, i == len(plain) - 1)
                      for i, r in enumerate(plain))
        if carried and model.read_records(text) != [model.as_written(r, fmt, include, case_mode) for r in plain]:
            fail("%s: the model does not read back the records written" % where)
        readbacks.append(ReadCase("written by %s" % job, text, "any", "gzip" if gz else "plain", gz))
    return readbacks


# ---------------------------------------------------------------------------

def corpus_cases(directory, rng):
    cases = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name == "README.md" or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            raw = f.read()
        gz = None
        if raw.startswith(GZIP_MAGIC):
            try:
                data, gz = gzip.decompress(raw), raw
            except (OSError, EOFError):
                continue  # a broken gzip file ends the process; the native tests cover that
        else:
            data = raw
        cases += read_cases(CORPUS_LABEL + name, data, rng, gz=gz)
    return cases


def default_corpus():
    """Where the shared sample corpus lies: $KESTRO_CORPUS, or shared/ beside
    the repository."""
    for directory in (os.environ.get("KESTRO_CORPUS", ""), os.path.join(HERE, "..", "..", "..", "shared", "corpus"),
                      "/work/shared/corpus"):
        if directory and os.path.isfile(os.path.join(directory, "README.md")):
            return os.path.abspath(directory)
    return ""


def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        seeds += range(int(low), int(high or low) + 1)
    return seeds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", nargs=2, action="append", metavar=("PATH", "READ_BUFFER"), required=True)
    parser.add_argument("--seeds", default="1-12")
    parser.add_argument("--part", default="1/1", help="K/N: the K-th of N shares of the work")
    parser.add_argument("--inputs", type=int, default=120, help="inputs per seed")
    parser.add_argument("--writes", type=int, default=30, help="record sets written per seed")
    parser.add_argument("--corpus", default=default_corpus(), help="the shared sample corpus, if present")
    parser.add_argument("--sanitized", action="store_true",
                        help="the tools run under AddressSanitizer: spare the small-buffer builds large standard input")
    args = parser.parse_args()
    if not args.corpus and os.environ.get("KESTRO_REQUIRE_CORPUS"):
        parser.error("the sample corpus is required (KESTRO_REQUIRE_CORPUS) but not found: give --corpus or KESTRO_CORPUS")
    tools = [Tool(os.path.abspath(path), int(size)) for path, size in args.tool]
    try:
        part, parts = (int(n) for n in args.part.split("/"))
        if not 1 <= part <= parts:
            raise ValueError
    except ValueError:
        parser.error("--part takes K/N with 1 <= K <= N, not %r" % args.part)
    seeds = parse_seeds(args.seeds)[part - 1::parts]

    failures = []
    started = time.time()
    with tempfile.TemporaryDirectory(prefix="kestro-differential-") as workdir:
        shrunk = set()

        def report(case, tool, problem):
            text = "MISMATCH %s, %s reader, %s, %s:\n%s" % (case.label, case.reader, case.source, tool.name, problem)
            key = (case.label, tool.name)
            if key not in shrunk and len(shrunk) < 3:
                shrunk.add(key)
                small = shrink(case, tool, workdir)
                text += "\n  smallest input showing it: %s" % show_bytes(small)
            if len(failures) < 12:
                print(text, flush=True)
            failures.append(text)

        def fail(text):
            if len(failures) < 12:
                print("WRITE MISMATCH " + text, flush=True)
            failures.append(text)

        fixed = []
        for title, data in regressions.READS:
            fixed += read_cases("regression %r" % title, data, random.Random(title),
                                readers=("any", "fasta", "fastq", "view"))
        if args.corpus and os.path.isdir(args.corpus):
            fixed += corpus_cases(args.corpus, random.Random(0))
        check_read_cases(fixed[part - 1::parts], tools, workdir, report, args.sanitized)

        for seed in seeds:
            rng = random.Random(seed)
            cases = []
            for i in range(args.inputs):
                data = generate.make_input(rng)
                label = "seed %d input %d" % (seed, i)
                cases += read_cases(label, data, rng)
                # and once with one format's reader, which may refuse the input
                cases.append(ReadCase(label, data, rng.choice(["fasta", "fastq"]), rng.choice(["plain", "stdin"])))
                # and once read as views, from one source
                cases.append(rng.choice(read_cases(label, data, rng, readers=("view",))))
            cases += check_writes(rng, args.writes, tools[0], workdir, lambda text, s=seed: fail("seed %d %s" % (s, text)))
            check_read_cases(cases, tools, workdir, report, args.sanitized)

    elapsed = time.time() - started
    if failures:
        print("differential: %d mismatches (%.0f s)" % (len(failures), elapsed))
        return 1
    print("differential: library and model agree on seeds %s, %s of %d regression inputs%s (%.0f s)"
          % (", ".join(map(str, seeds)) or "none", "all" if parts == 1 else "part %d/%d" % (part, parts),
             len(regressions.READS), " and the corpus" if args.corpus else "", elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
