"""Raw-socket helpers for the explorer's HTTP tests: start the real binary,
send exact bytes, and split what comes back into responses with the
standard library's own HTTP client parser (which fails on anything that is
not a well-formed response)."""

import http.client
import io
import os
import signal
import socket
import subprocess
import tempfile
import time


class Server:
    """terragram-explore on a free loopback port, its standard error in a file."""

    def __init__(self, binary, *args):
        self.log_file = tempfile.NamedTemporaryFile(prefix="explore-log-", delete=False)
        self.proc = subprocess.Popen([binary, "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=self.log_file)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("http://127.0.0.1:"):
            raise RuntimeError("the server did not start: " + self.log())
        self.port = int(line.strip().rstrip("/").rsplit(":", 1)[1])

    def log(self):
        with open(self.log_file.name, "r", errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Sends `sig`; returns (exit status, seconds until exit)."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        return status, time.monotonic() - start

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.unlink(self.log_file.name)


def connect(port, source="127.0.0.1", timeout=30):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_all(s):
    """Everything the server sends until it closes (or the socket times out)."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def exchange(port, raw, half_close=False, source="127.0.0.1", timeout=30):
    s = connect(port, source, timeout)
    try:
        s.sendall(raw)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)
    finally:
        s.close()


class _Unclosable(io.BytesIO):
    def close(self):  # the parser closes its file after each response
        pass


class _Bytes:
    def __init__(self, data):
        self.file = _Unclosable(data)

    def makefile(self, *args, **kwargs):
        return self.file


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n == name]
        return values[0] if len(values) == 1 else None

    def count(self, name):
        return sum(1 for n, _ in self.headers if n == name)


def split_responses(data, methods):
    """Parses `data` as consecutive responses to requests of `methods` (the
    last method repeats). Raises ValueError unless every byte belongs to a
    complete, well-formed response."""
    source = _Bytes(data)
    out = []
    while source.file.tell() < len(data):
        method = methods[min(len(out), len(methods) - 1)]
        r = http.client.HTTPResponse(source, method=method)
        try:
            r.begin()
            body = r.read()
        except (http.client.HTTPException, ValueError) as e:
            raise ValueError("response %d does not parse (%r) in %r" % (len(out) + 1, e, data[:300]))
        if r.version not in (10, 11):
            raise ValueError("response %d has version %r" % (len(out) + 1, r.version))
        out.append(Response(r.status, [(n.lower(), v) for n, v in r.getheaders()], body))
    return out
