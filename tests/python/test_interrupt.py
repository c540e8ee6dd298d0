"""Ctrl-C while a stream is read: a pipe fed faster than it is read never
makes a read wait (so no EINTR), yet SIGINT must stop the reading with
KeyboardInterrupt, from every reading face. Each case runs in a child
process whose standard input is an endless pipe; the records are consumed
in C (a deque of no length), so only kestro's own checks can see the
signal."""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import _kestro

# The child handles SIGINT as an interactive Python does whatever it
# inherited: a shell's background job starts with SIGINT ignored, and
# Python then installs no handler of its own.
CHILD = r"""
import collections, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import kestro

face = sys.argv[1]
print("ready", flush=True)
if face == "records":
    source = kestro.open("-")
elif face == "records of a file object":
    source = kestro.open(sys.stdin.buffer)
elif face == "interleaved pairs":
    source = kestro.open("-", interleaved=True)
elif face == "arrow":
    source = kestro.read_arrow("-", batch_records=1024)
elif face == "arrow of a file object":
    source = kestro.read_arrow(sys.stdin.buffer, batch_records=1024)
collections.deque(source, maxlen=0)
print("the input ended", flush=True)
"""

FACES = ["records", "records of a file object", "interleaved pairs", "arrow", "arrow of a file object"]


@pytest.mark.skipif(shutil.which("yes") is None, reason="needs yes(1) to feed the pipe")
@pytest.mark.parametrize("face", FACES)
def test_ctrl_c_stops_reading_an_endless_stream(face):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_kestro.__file__) + os.pathsep +
               os.environ.get("PYTHONPATH", ""))
    with subprocess.Popen(["yes", "@r\nACGTACGTAC\n+\nIIIIIIIIII"], stdout=subprocess.PIPE) as feeder, \
            subprocess.Popen([sys.executable, "-c", CHILD, face], stdin=feeder.stdout, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env) as child:
        feeder.stdout.close()  # the child's now
        try:
            assert child.stdout.readline() == b"ready\n"
            time.sleep(1)
            child.send_signal(signal.SIGINT)
            try:
                out, err = child.communicate(timeout=60)  # generous: only a read that goes on forever fails it
            except subprocess.TimeoutExpired:
                pytest.fail(f"{face}: still reading a minute after SIGINT")
        finally:
            for process in (child, feeder):
                if process.poll() is None:
                    process.kill()
    assert b"KeyboardInterrupt" in err, err.decode(errors="replace")[-2000:]
    assert b"the input ended" not in out
