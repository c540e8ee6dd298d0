"""The kestro command as a whole: the command line of every subcommand,
inputs (paths, '-', pipes, devices, paths that cannot be opened), outputs
and their failures, and the progress line."""
import gzip
import os
import re
import select
import signal
import subprocess
import threading
import time

import pytest

from clitools import KESTRO, ROOT, fails, fastq_text, many_reads, ok, parse, read, run, sample, write

SUBCOMMANDS = ["stats", "seq", "head", "sample", "grep", "split", "demux", "interleave", "deinterleave",
               "qc"]

# --- the command line ---------------------------------------------------------

USAGE_ERRORS = [
    ([], "kestro: missing command", "kestro"),
    (["bogus"], "kestro: unknown command 'bogus'", "kestro"),
    (["--bogus"], "kestro: unknown option '--bogus'", "kestro"),
    (["stats"], "kestro stats: missing FILE argument", "kestro stats"),
    (["stats", "--tsv"], "kestro stats: missing FILE argument", "kestro stats"),
    (["stats", "--foo", "x"], "kestro stats: unknown option '--foo'", "kestro stats"),
    (["stats", "-t", "x"], "kestro stats: unknown option '-t'", "kestro stats"),
    (["stats", "--tsv=yes", "x"], "kestro stats: option '--tsv' takes no value", "kestro stats"),
    (["stats", "-", "-"], "kestro stats: standard input ('-') given more than once", "kestro stats"),
    (["stats", "-", "/dev/stdin"], "kestro stats: standard input ('-') given more than once", "kestro stats"),
    (["stats", "-j", "0", "x"], "kestro stats: invalid number of threads '0': must be 1 to 256", "kestro stats"),
    (["stats", "-aj"], "kestro stats: option '-j' needs a value", "kestro stats"),
    (["seq", "-w"], "kestro seq: option '-w' needs a value", "kestro seq"),
    (["seq", "-o"], "kestro seq: option '-o' needs a value", "kestro seq"),
    (["seq", "--output="], "kestro seq: option '--output' needs a value", "kestro seq"),
    (["seq", "--width"], "kestro seq: option '--width' needs a value", "kestro seq"),
    (["seq", "-w", "x"], "kestro seq: invalid line width 'x'", "kestro seq"),
    (["seq", "-w", "-3"], "kestro seq: invalid line width '-3'", "kestro seq"),
    (["seq", "--width=1.5"], "kestro seq: invalid line width '1.5'", "kestro seq"),
    (["seq", "a", "b"], "kestro seq: unexpected argument 'b'", "kestro seq"),
    (["seq", "--upper", "--lower"], "kestro seq: options '--upper' and '--lower' exclude each other", "kestro seq"),
    (["seq", "-zk"], "kestro seq: unknown option '-k'", "kestro seq"),
    (["seq", "-kz"], "kestro seq: unknown option '-k'", "kestro seq"),
    (["seq", "--fasta=1"], "kestro seq: option '--fasta' takes no value", "kestro seq"),
    (["seq", "--nope=1"], "kestro seq: unknown option '--nope=1'", "kestro seq"),
    (["seq", "-m", "1e3"], "kestro seq: invalid minimum length '1e3'", "kestro seq"),
    (["seq", "-Q", "20.5.1"], "kestro seq: invalid minimum quality '20.5.1'", "kestro seq"),
    (["seq", "-Q", "-1"], "kestro seq: invalid minimum quality '-1'", "kestro seq"),
    (["seq", "-Q", "."], "kestro seq: invalid minimum quality '.'", "kestro seq"),
    (["seq", "-l", "3"], "kestro seq: options '-l' and '-@' apply to compressed output (-z or --zstd, or a file "
     "name ending in .gz or .zst)", "kestro seq"),
    (["seq", "-@", "2", "-o", "x.fq"], "kestro seq: options '-l' and '-@' apply to compressed output (-z or --zstd, "
     "or a file name ending in .gz or .zst)", "kestro seq"),
    (["seq", "-z", "-l", "13"], "kestro seq: gzip levels are 0 to 12, not 13", "kestro seq"),
    (["seq", "-z", "--threads=-1"], "kestro seq: invalid number of threads '-1': must be 0 to 256", "kestro seq"),
    (["head", "-n", "ten"], "kestro head: invalid number of records 'ten'", "kestro head"),
    (["head", "a", "b"], "kestro head: unexpected argument 'b'", "kestro head"),
    (["sample"], "kestro sample: give one of -p FRACTION and -n COUNT", "kestro sample"),
    (["sample", "-p", "0.1", "-n", "5"], "kestro sample: give one of -p FRACTION and -n COUNT", "kestro sample"),
    (["sample", "-p", "1.5"], "kestro sample: invalid fraction '1.5': must be 0 to 1", "kestro sample"),
    (["sample", "-p", "x"], "kestro sample: invalid fraction 'x': must be 0 to 1", "kestro sample"),
    (["sample", "-p", "nan"], "kestro sample: invalid fraction 'nan': must be 0 to 1", "kestro sample"),
    (["sample", "-n", "5", "-s", "-2"], "kestro sample: invalid seed '-2'", "kestro sample"),
    (["grep", "x.fq"], "kestro grep: give patterns with -p PATTERN or -f FILE", "kestro grep"),
    (["grep", "-p"], "kestro grep: option '-p' needs a value", "kestro grep"),
    (["split", "x.fq"], "kestro split: give one of -p PARTS and -s RECORDS", "kestro split"),
    (["split", "-p", "2", "-s", "3", "x"], "kestro split: give one of -p PARTS and -s RECORDS", "kestro split"),
    (["split", "-p", "0", "x"], "kestro split: invalid number of parts '0': must be 1 to 100000", "kestro split"),
    (["split", "-s", "0", "x"], "kestro split: invalid number of records '0': must be at least 1", "kestro split"),
    (["split", "-p", "2"], "kestro split: missing FILE argument", "kestro split"),
    (["split", "-p", "2", "a", "b", "c"], "kestro split: unexpected argument 'c'", "kestro split"),
    (["split", "-p", "2", "-o", "x", "a"], "kestro split: unknown option '-o'", "kestro split"),
    (["split", "-s", "2", "-", "-"], "kestro split: standard input ('-') given more than once", "kestro split"),
    (["interleave", "a"], "kestro interleave: give two files, R1 and R2", "kestro interleave"),
    (["interleave", "a", "b", "c"], "kestro interleave: unexpected argument 'c'", "kestro interleave"),
    (["interleave", "-", "-"], "kestro interleave: standard input ('-') given more than once", "kestro interleave"),
    (["deinterleave", "x", "-1", "a"], "kestro deinterleave: give both outputs, -1 R1 and -2 R2",
     "kestro deinterleave"),
    (["deinterleave", "x", "-1", "a", "-2", "a"], "kestro deinterleave: -1 and -2 name the same file",
     "kestro deinterleave"),
    (["deinterleave", "-o", "x"], "kestro deinterleave: unknown option '-o'", "kestro deinterleave"),
]


@pytest.mark.parametrize("args, message, hint", USAGE_ERRORS, ids=[" ".join(a) or "none" for a, _, _ in USAGE_ERRORS])
def test_usage_errors(args, message, hint):
    fails(run(args), 2, f"{message}\nTry '{hint} --help'.\n")


def test_help_and_version():
    for args, first in (
        (["--help"], "Usage: kestro COMMAND"),
        (["-h"], "Usage: kestro COMMAND"),
        (["stats", "x", "-h"], "Usage: kestro stats"),
        (["seq", "--he"], "Usage: kestro seq"),
    ):
        assert ok(run(args)).decode().startswith(first)
    # Every subcommand is listed in the main help, and has help of its own
    # that ends with an example of it.
    main_help = ok(run(["--help"])).decode()
    for command in SUBCOMMANDS:
        assert re.search(rf"^  {command} ", main_help, re.M)
        text = ok(run([command, "--help"])).decode()
        assert text.startswith(f"Usage: kestro {command} ")
        assert re.search(rf"Examples?:\n(  kestro {command} .+\n)+$", text)
        assert max(len(line) for line in text.splitlines()) <= 79, command
        # The options every writing subcommand shares say the same, aligned
        # as the subcommand's other options.
        level = re.search(r"^  -l, --level N( +)(.+\n(?: {8,}.+\n)*)", text, re.M)
        if level:
            assert " ".join(level.group(2).split()) == ("compression level: gzip 0 (stored) to 12 (smallest), zstd 1 "
                                                        "to 22; by default the library's")
            column = len("  -l, --level N") + len(level.group(1))
            assert re.search(rf"^  -q, --quiet {{{column - 13}}}\S", text, re.M), command
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        version = re.search(r"project\(kestro VERSION (\S+)", f.read()).group(1)
    for flag in ("--version", "-V"):
        assert ok(run([flag])) == f"kestro {version}\n".encode()


# --- inputs --------------------------------------------------------------------

def command_lines(path, tmp_path):
    """A run of every subcommand reading `path`, with its outputs in tmp_path."""
    out = str(tmp_path / "out.fq")
    return {
        "stats": ["stats", path],
        "seq": ["seq", path, "-o", out],
        "head": ["head", path, "-o", out],
        "sample": ["sample", "-n", "3", path, "-o", out],
        "grep": ["grep", "-p", "r1", path, "-o", out],
        "split": ["split", "-p", "2", path, "-O", str(tmp_path / "parts")],
        "demux": ["demux", path, "-O", str(tmp_path / "samples")],
        "interleave": ["interleave", path, path, "-o", out],
        "deinterleave": ["deinterleave", path, "-1", out, "-2", str(tmp_path / "out2.fq")],
        "qc": ["qc", "-o", str(tmp_path / "reports"), path],
    }


@pytest.mark.parametrize("command", SUBCOMMANDS)
def test_missing_input_leaves_no_output(tmp_path, command):
    missing = str(tmp_path / "missing.fq")
    fails(run(command_lines(missing, tmp_path)[command]), 1, f"File {missing} does not exist.\n")
    assert sorted(os.listdir(tmp_path)) == []


def test_stats_checks_every_path_before_reading():
    missing = "no/such/file.fq"
    fails(run(["stats", sample("sample.fq"), missing]), 1, f"File {missing} does not exist.\n")


# Inputs that exist but cannot be opened: (how to make one, the reason).
# Tests run as root, for whom permission bits do not stop a read, so the
# permission case drops to another user in the child when run as root.
def symlink_loop(tmp_path):
    path = tmp_path / "loop.fq"
    os.symlink("loop.fq", path)
    return str(path), None


def unreadable(tmp_path):
    path = write(tmp_path / "secret.fq", b"@a\nA\n+\nI\n")
    os.chmod(path, 0)
    if os.geteuid() != 0:
        return path, None
    os.chmod(tmp_path, 0o755)  # let the other user reach the file
    return path, lambda: (os.setgid(65534), os.setuid(65534))


@pytest.mark.parametrize("make, reason", [(symlink_loop, "Too many levels of symbolic links"),
                                          (unreadable, "Permission denied")])
@pytest.mark.parametrize("command", ["stats", "seq", "interleave"])
def test_input_that_cannot_be_opened(tmp_path, make, reason, command):
    path, as_other_user = make(tmp_path)
    fails(run(command_lines(path, tmp_path)[command], preexec_fn=as_other_user), 1,
          f"kestro: cannot open {path}: {reason}\n")
    assert not os.path.exists(tmp_path / "out.fq")


@pytest.mark.parametrize("command", SUBCOMMANDS)
def test_endless_device_is_refused_at_once(tmp_path, command):
    # /dev/zero never ends and holds no record: refused before any reading.
    fails(run(command_lines("/dev/zero", tmp_path)[command], timeout=60), 1,
          "Cannot read /dev/zero: a character device is not a regular file; give its data on standard input.\n")


def test_directory_is_a_read_error(tmp_path):
    result = run(["stats", str(tmp_path)])
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"Failed to read {tmp_path}: Is a directory\n"


GZIP_FQ = gzip.compress(fastq_text(many_reads(5000)))


@pytest.mark.parametrize("name", ["-", "/dev/stdin"])
def test_standard_input_plain_or_gzip(name):
    records = many_reads(5000)
    for data in (fastq_text(records), GZIP_FQ):
        assert parse(ok(run(["seq", name], stdin=data))) == records
        assert ok(run(["stats", "-T", name], stdin=data)).split(b"\n")[1].split(b"\t")[:3] == [
            name.encode(), b"FASTQ", b"5000"]
    assert parse(ok(run(["seq"], stdin=GZIP_FQ))) == records


def test_pipe_given_by_path(tmp_path):
    # What <(zcat reads.fq.gz) gives: a pipe behind a path, read once.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    def feed(data):
        try:
            with open(fifo, "wb") as f:
                f.write(data)
        except BrokenPipeError:  # head stops reading once it has its records
            pass

    for data in (fastq_text(many_reads(5000)), GZIP_FQ):
        writer = threading.Thread(target=feed, args=(data,))
        writer.start()
        out = ok(run(["head", "-n", "3000", fifo]))
        writer.join()
        assert parse(out) == many_reads(3000)
    # As the shell gives it, through /dev/fd.
    result = subprocess.run(["bash", "-c", f'"{KESTRO}" stats -T <(gzip -dc) "{sample("sample.fa")}"'],
                            input=GZIP_FQ, capture_output=True)
    rows = [line.split(b"\t") for line in ok(result).split(b"\n")[1:-1]]
    assert [row[1:3] for row in rows] == [[b"FASTQ", b"5000"], [b"FASTA", b"5"]]


def test_damaged_gzip_keeps_what_was_read(tmp_path):
    # The records before the damage are written, then the library's message.
    whole = gzip.compress(fastq_text(many_reads(20000)))
    damaged = write(tmp_path / "cut.fq", whole[: len(whole) * 2 // 3])
    out = tmp_path / "out.fq.gz"
    result = run(["seq", damaged, "-o", str(out)])
    assert result.returncode == 1 and result.stdout == b""
    assert re.fullmatch(rf"Failed to read {re.escape(damaged)}: [^\n]+\n", result.stderr.decode())
    written = parse(read(out))
    assert 0 < len(written) < 20000 and written == many_reads(len(written))



@pytest.mark.parametrize("command", [["stats"], ["stats", "-a", "-j", "2"], ["seq"], ["head", "-n", "3"]])
def test_bgzf_without_end_block(tmp_path, command):
    # kestro's own gzip output is BGZF; without its 28-byte end-of-file block
    # it was probably cut at a block boundary: the strict rules fail once its
    # records are read, --lenient reads it whole with one warning.
    (tmp_path / "w").mkdir()
    (tmp_path / "c").mkdir()
    whole = tmp_path / "w" / "r.fq.gz"  # names of one length: the same table
    ok(run(["seq", "-z", sample("sample.fq"), "-o", str(whole)]))
    cut = str(tmp_path / "c" / "r.fq.gz")
    with open(cut, "wb") as f:
        f.write(read(whole)[:-28])
    strict = run([*command, cut])
    if command[0] == "head":  # it stops before the cut
        assert (strict.returncode, strict.stderr) == (0, b"")
    else:
        assert strict.returncode == 1
        assert strict.stderr.decode() == f"Failed to read {cut}: no BGZF end-of-file block: the file is truncated\n"
    if command[0] != "stats":  # the records before the failure are written
        assert strict.stdout == run([*command, str(whole)]).stdout
    result = run([*command, "--lenient", cut])
    assert result.returncode == 0
    assert result.stderr.decode() == f"Warning: {cut} has no BGZF end-of-file block: the file is probably truncated.\n"
    assert result.stdout == run([*command, str(whole)]).stdout.replace(str(whole).encode(), cut.encode())

# --- outputs -------------------------------------------------------------------

@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("command", [["stats", sample("sample.fa")], ["stats", "-T", sample("sample.fa")],
                                     ["seq", sample("sample.fq")], ["seq", "-z", sample("sample.fq")],
                                     ["head", "-z", sample("sample.fq")],
                                     ["grep", "-p", "x", "-v", sample("sample.fq")]])
def test_full_output_is_reported(command):
    with open("/dev/full", "wb") as full:
        result = subprocess.run([KESTRO, *command], stdout=full, stderr=subprocess.PIPE)
    assert (result.returncode, result.stderr) == (1, b"Failed to write stdout: No space left on device\n")


@pytest.mark.parametrize("name", ["x.fa", "x.fa.gz"])
def test_output_that_cannot_be_created(tmp_path, name):
    out = str(tmp_path / "no such dir" / name)
    fails(run(["seq", sample("sample.fa"), "-o", out]), 1,
          f"kestro: cannot open {out} for writing: No such file or directory\n")


@pytest.mark.parametrize("blocked", [False, True])
def test_split_directory_that_cannot_be_made(tmp_path, blocked):
    # A file where a directory must be: at the last level, or above it.
    write(tmp_path / "file", b"")
    where = str(tmp_path / "file" / "b") if blocked else str(tmp_path / "file")
    fails(run(["split", "-p", "2", sample("sample.fa"), "-O", where]), 1,
          f"kestro: cannot make directory {tmp_path / 'file'}: File exists\n")


# Two outputs, or an output and an input, that are one file under two names,
# whether it exists yet or not: refused before anything is written. Run in a
# directory holding in.fq (mates, interleaved), r.fq, r_1.fq, a/r.fq, b/r.fq
# and sub/. (arguments, links to make first as (link, target), the status,
# the message after "kestro" or "kestro COMMAND").
SAME_OUTPUTS = ("deinterleave: -1 and -2 name the same file\n"
                "Try 'kestro deinterleave --help'.\n")
OUTPUT_COLLISIONS = {
    "new file and ./ of it": (["deinterleave", "in.fq", "-1", "out.fq", "-2", "./out.fq"], [], 2, SAME_OUTPUTS),
    "new file and sub/.. of it": (["deinterleave", "in.fq", "-1", "out.fq", "-2", "sub/../out.fq"], [], 2,
                                  SAME_OUTPUTS),
    "new file and its absolute path": (["deinterleave", "in.fq", "-1", "out.fq", "-2", "{tmp}/out.fq"], [], 2,
                                       SAME_OUTPUTS),
    "new file through a link to a new file": (["deinterleave", "in.fq", "-1", "out.fq", "-2", "sub/link.fq"],
                                              [("sub/link.fq", "../out.fq")], 2, SAME_OUTPUTS),
    "existing file and a link to it": (["deinterleave", "in.fq", "-1", "r.fq", "-2", "link.fq"],
                                       [("link.fq", "r.fq")], 2, SAME_OUTPUTS),
    "existing file and a hard link": (["deinterleave", "in.fq", "-1", "r.fq", "-2", "hard.fq"],
                                      [("hard.fq", "=r.fq")], 2, SAME_OUTPUTS),
    "standard output twice": (["deinterleave", "in.fq", "-1", "-", "-2", "/dev/stdout"], [], 2, SAME_OUTPUTS),
    "output that is the input": (["deinterleave", "in.fq", "-1", "./in.fq", "-2", "out.fq"], [], 1,
                                 ": output file ./in.fq is the input file\n"),
    "seq output that is the input by a link": (["seq", "sub/link.fq", "-o", "sub/../r.fq"],
                                               [("sub/link.fq", "../r.fq")], 1,
                                               ": output file sub/../r.fq is the input file\n"),
    "interleave output that is an input": (["interleave", "r.fq", "r_1.fq", "-o", "{tmp}/r_1.fq"], [], 1,
                                           ": output file {tmp}/r_1.fq is the input file\n"),
    "split part that is the other input": (["split", "-p", "2", "r.fq", "sub/../r.part_002.fq"],
                                           [("r.part_002.fq", "=r_1.fq")], 1,
                                           ": output file ./r.part_002.fq is the input file\n"),
    "split parts of two inputs": (["split", "-p", "2", "a/r.fq", "b/../b/r.fq"], [], 1,
                                  ": the parts of a/r.fq and b/../b/r.fq would have the same names\n"),
}


@pytest.mark.parametrize("case", OUTPUT_COLLISIONS)
def test_outputs_that_are_one_file(tmp_path, case):
    args, links, status, message = OUTPUT_COLLISIONS[case]
    pairs = [(b"p%d/%d" % (i // 2, i % 2 + 1), b"", b"ACGT", b"IIII") for i in range(6)]
    files = {"in.fq": fastq_text(pairs), "r.fq": fastq_text(many_reads(3)), "r_1.fq": fastq_text(many_reads(3)),
             "a/r.fq": fastq_text(many_reads(2)), "b/r.fq": fastq_text(many_reads(2))}
    for d in ("a", "b", "sub"):
        (tmp_path / d).mkdir()
    for name, data in files.items():
        write(tmp_path / name, data)
    for link, target in links:
        if target.startswith("="):
            os.link(tmp_path / target[1:], tmp_path / link)
        else:
            os.symlink(target, tmp_path / link)
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    args = [a.format(tmp=tmp_path) for a in args]
    command = "kestro" + (" " if status == 2 else "")
    fails(run(args, cwd=tmp_path), status, command + message.format(tmp=tmp_path))
    # Nothing written, nothing made.
    for name, data in files.items():
        assert read(tmp_path / name) == data
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == before


def test_outputs_of_one_name_in_two_directories(tmp_path):
    pairs = [(b"p%d/%d" % (i // 2, i % 2 + 1), b"", b"ACGT", b"IIII") for i in range(4)]
    (tmp_path / "sub").mkdir()
    path = write(tmp_path / "in.fq", fastq_text(pairs))
    ok(run(["deinterleave", path, "-1", "out.fq", "-2", "sub/out.fq"], cwd=tmp_path))
    assert parse(read(tmp_path / "out.fq")) == pairs[0::2] and parse(read(tmp_path / "sub/out.fq")) == pairs[1::2]


@pytest.mark.parametrize("ignore_sigpipe", [False, True])
def test_closed_pipe_ends_quietly(tmp_path, ignore_sigpipe):
    # Several MiB of output, far more than a pipe holds.
    path = write(tmp_path / "big.fq", fastq_text(many_reads(20000, 200)))

    def ignore():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    proc = subprocess.Popen([KESTRO, "seq", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=ignore if ignore_sigpipe else None, restore_signals=not ignore_sigpipe)
    assert proc.stdout.read(10) == b"@r0\nACGTAC"
    proc.stdout.close()
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait() == -signal.SIGPIPE
    assert err == b""


# --- the progress line ---------------------------------------------------------

LINE = (rb"\rkestro: [0-9.]+ k?M?G?B%s, [1-9][0-9]* records, [0-9.]+ k?M?G?B/s\x1b\[K")


def watch(args, terminal, stdin=None, slow_stdout=False, expect_line=True, quiet_for=2.5, stdout_too=False):
    """Runs kestro slowly enough for a progress line: standard output drained
    a little at a time, or standard input fed a little at a time, until a
    progress line shows, or for `quiet_for` seconds when none is expected;
    then at full speed. Standard error is a terminal or a pipe, standard
    output a pipe or (stdout_too) the same terminal, whose text then comes
    back as stderr. Returns (status, stdout, stderr)."""
    if terminal:
        err_read, err_write = os.openpty()
    else:
        err_read, err_write = os.pipe()
    proc = subprocess.Popen([KESTRO, *args], stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                            stdout=err_write if stdout_too else subprocess.PIPE, stderr=err_write)
    os.close(err_write)
    fast = threading.Event()
    if stdin:
        def feed():
            for i in range(0, len(stdin), 2048):
                proc.stdin.write(stdin[i:i + 2048])
                proc.stdin.flush()
                if not fast.is_set():
                    time.sleep(0.01)
            proc.stdin.close()
        feeder = threading.Thread(target=feed)
        feeder.start()
    out, err = b"", b""
    out_fd, start = proc.stdout.fileno() if proc.stdout else None, time.monotonic()
    open_fds = {out_fd, err_read} - {None}
    while open_fds:
        if not fast.is_set() and (re.search(LINE % rb".*", err) if expect_line else
                                  time.monotonic() - start > quiet_for):
            fast.set()
        assert time.monotonic() - start < 120, "no end in sight"
        ready, _, _ = select.select(list(open_fds), [], [], 0.01)
        for fd in ready:
            try:
                data = os.read(fd, 4096 if fd == err_read or fast.is_set() or not slow_stdout else 1024)
            except OSError:  # a terminal whose other end has closed
                data = b""
            if not data:
                open_fds.discard(fd)
            elif fd == out_fd:
                out += data
            else:
                err += data
        if slow_stdout and not fast.is_set():
            time.sleep(0.01)
    os.close(err_read)
    if stdin:
        feeder.join()
    if proc.stdout:
        proc.stdout.close()
    return proc.wait(), out, err


@pytest.fixture(scope="module")
def big_input(tmp_path_factory):
    records = many_reads(40000)
    return write(tmp_path_factory.mktemp("progress") / "big.fq.gz", fastq_text(records)), records


def test_progress_line_on_a_terminal(big_input):
    path, records = big_input
    # A file: its compressed position against its size.
    status, out, err = watch(["seq", path], terminal=True, slow_stdout=True)
    assert status == 0 and parse(out) == records
    size = os.path.getsize(path)
    shown = b"%.1f kB" % (size / 1e3) if size < 1e6 else b"%.1f MB" % (size / 1e6)
    assert re.fullmatch(rb"(%s)+\r\x1b\[K" % (LINE % rb" of %s \([0-9]+%%\)" % shown), err), err
    # A stream of unknown size: bytes and records only; with -j the inputs'
    # threads publish into one line.
    status, out, err = watch(["stats", "-T", "-j", "2", "-", path], terminal=True, stdin=fastq_text(records))
    assert status == 0 and out.split(b"\n")[1].split(b"\t")[2] == b"40000"
    assert re.fullmatch(rb"(%s)+\r\x1b\[K" % (LINE % rb""), err), err


@pytest.mark.parametrize("terminal, options", [(False, []), (True, ["-q"]), (True, ["--quiet"])])
def test_no_progress_line_off_a_terminal_or_when_quiet(big_input, terminal, options):
    path, records = big_input
    status, out, err = watch(["seq", *options, path], terminal=terminal, slow_stdout=True, expect_line=False)
    assert (status, err) == (0, b"") and parse(out) == records


def test_no_progress_line_when_records_go_to_the_same_terminal(big_input):
    path, records = big_input
    status, _, both = watch(["seq", "-"], terminal=True, stdin=read(path), expect_line=False, stdout_too=True)
    # The terminal shows each "\n" as "\r\n".
    assert status == 0 and parse(both.replace(b"\r\n", b"\n")) == records


def test_progress_line_is_cleared_before_a_failure(big_input, tmp_path):
    path, records = big_input
    whole = read(path)
    damaged = write(tmp_path / "cut.fq", whole[: len(whole) * 3 // 4])
    status, out, err = watch(["seq", damaged], terminal=True, slow_stdout=True)
    assert status == 1 and 0 < len(parse(out)) < len(records)
    # The line, cleared, then the failure on a line of its own (a terminal
    # shows "\n" as "\r\n").
    failed = rb"Failed to read %s: [^\r\n]+\r\n" % re.escape(damaged.encode())
    assert re.fullmatch(rb"(%s)+\r\x1b\[K%s" % (LINE % rb".*?", failed), err), err
