"""Servers the storage tests read from, started once per test session on
localhost: moto's S3 server, and an HTTP server of a directory with Range
support, Basic authentication under /private/, under /drop/ objects whose
connection is closed after half of what a response promised, and under
/slow/ objects sent 4 KiB at a time, 20 times a second, and under /whole/
objects sent whole whatever range is asked."""
import base64
import os
import re
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HTTP_USER, HTTP_PASSWORD = "reader", "pa55-word-of-the-reader"


class _RangeHandler(BaseHTTPRequestHandler):
    root = ""

    def log_message(self, *args):  # quiet
        pass

    def _object(self):
        path = self.path.partition("?")[0]
        drop = path.startswith("/drop/")
        private = path.startswith("/private/")
        self.slow = path.startswith("/slow/")
        self.whole = path.startswith("/whole/")
        if drop or private or self.slow or self.whole:
            path = path[path.index("/", 1):]
        if private:
            expected = base64.b64encode(f"{HTTP_USER}:{HTTP_PASSWORD}".encode()).decode()
            if self.headers.get("Authorization") != f"Basic {expected}":
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="reads"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return None
        file = os.path.join(self.root, path.lstrip("/"))
        if not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        return file, drop

    def _answer(self, body: bool):
        found = self._object()
        if found is None:
            return
        file, drop = found
        size = os.path.getsize(file)
        start, end = 0, size
        ranged = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", "")) if not self.whole else None
        if ranged:
            start = int(ranged.group(1))
            end = min(int(ranged.group(2)) + 1, size) if ranged.group(2) else size
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if not body:
            return
        # Only the range is read; under /drop/, half of it, then the
        # connection goes.
        stop = start + (end - start) // 2 if drop else end
        with open(file, "rb") as f:
            f.seek(start)
            while start < stop:
                chunk = f.read(min(1 << 20 if not self.slow else 4096, stop - start))
                if self.slow:
                    time.sleep(0.05)  # a store that stalls
                if not chunk:
                    break
                self.wfile.write(chunk)
                start += len(chunk)
        if drop:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True

    def do_HEAD(self):
        self._answer(False)

    def do_GET(self):
        self._answer(True)


class RangeServer:
    """The handler above over `root`, on a port of its own (`url`)."""

    def __init__(self, root):
        handler = type("Handler", (_RangeHandler,), {"root": str(root)})
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class S3Server:
    """moto's S3 server (``moto[server]``), with the options that reach it."""

    def __init__(self):
        import logging

        from moto.server import ThreadedMotoServer

        logging.getLogger("werkzeug").setLevel(logging.ERROR)
        self.server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        self.server.start()
        host, port = self.server.get_host_and_port()
        self.endpoint = f"http://{host}:{port}"
        self.options = {"endpoint_url": self.endpoint, "key": "kestro-test-key",
                        "secret": "kestro-test-secret-value"}

    def stop(self):
        self.server.stop()


if __name__ == "__main__":
    # python servers.py ROOT: serves ROOT, prints the URL, runs until ended.
    import sys

    served = RangeServer(sys.argv[1])
    print(served.url, flush=True)
    while True:
        time.sleep(3600)
