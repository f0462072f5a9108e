#!/usr/bin/env python3
"""Every request the explorer refuses gets exactly one well-formed answer,
with the framing of what follows on the connection kept (or the connection
closed): the table sends each case as raw bytes followed by a second
request, and checks the status, the headers, and whether the second request
was served. Then half-closed clients, rate-limited logs and shutdown.

    conformance_test.py path/to/terragram-explore

Exits 1 on the first failed check. Under AddressSanitizer the server's exit
status 0 also means LeakSanitizer found nothing."""

import os
import re
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=1"

FOLLOW = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
H = b"Host: x"


def req(line, *fields, body=b""):
    return line + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body


# (name, bytes, status, what follows: "keep" = the next request on the
# connection is served, "close" = nothing more is served, method)
CASES = [
    # Limits.
    ("491 query parameters", req(b"GET /health?" + b"&".join([b"a"] * 491) + b" HTTP/1.1", H), 431, "keep"),
    ("65 query parameters", req(b"GET /health?" + b"&".join([b"p%d=1" % i for i in range(65)]) + b" HTTP/1.1", H), 431, "keep"),
    ("64 query parameters", req(b"GET /health?" + b"&".join([b"p%d=1" % i for i in range(64)]) + b" HTTP/1.1", H), 200, "keep"),
    ("a 9000-byte target", req(b"GET /" + b"a" * 9000 + b" HTTP/1.1", H), 414, "keep"),
    ("a target past the header limit", req(b"GET /" + b"a" * 20000 + b" HTTP/1.1", H), 414, "close"),
    ("100 header fields", req(b"GET /health HTTP/1.1", H, *[b"X-F%d: v" % i for i in range(100)]), 431, "close"),
    ("a 20000-byte header field", req(b"GET /health HTTP/1.1", H, b"X-Big: " + b"v" * 20000), 431, "close"),
    # Past the connection's buffer: the parser has dropped the request line
    # by then, and what is left of the field is not a request target.
    ("a 33 KB header field", req(b"GET /health HTTP/1.1", H, b"X-Big: " + b"v" * (33 * 1024)), 431, "close"),
    ("a body over the limit", req(b"GET /health HTTP/1.1", H, b"Content-Length: 100000"), 413, "close"),
    # Host.
    ("no Host", req(b"GET /health HTTP/1.1"), 400, "close"),
    ("two Host headers", req(b"GET /tiles/1/log.json HTTP/1.1", H, b"Host: evil.example"), 400, "close"),
    ("a space before the colon", req(b"GET /health HTTP/1.1", b"Host : x"), 400, "close"),
    ("an empty field name", req(b"GET /health HTTP/1.1", H, b": x"), 400, "close"),
    # Framing: each would let the follow-up be read as part of this request
    # or this request's body as another request.
    ("Content-Length -1", req(b"GET /health HTTP/1.1", H, b"Content-Length: -1"), 400, "close"),
    ("Content-Length +5", req(b"GET /health HTTP/1.1", H, b"Content-Length: +5"), 400, "close"),
    ("Content-Length overflow", req(b"GET /health HTTP/1.1", H, b"Content-Length: 99999999999999999999"), 400, "close"),
    ("Content-Length 3 and 5", req(b"GET /health HTTP/1.1", H, b"Content-Length: 3", b"Content-Length: 5", body=b"abc"), 400, "close"),
    ("Content-Length 3 twice", req(b"GET /health HTTP/1.1", H, b"Content-Length: 3", b"Content-Length: 3", body=b"abc"), 400, "close"),
    ("Transfer-Encoding and Content-Length",
     req(b"GET /health HTTP/1.1", H, b"Content-Length: 5", b"Transfer-Encoding: chunked", body=b"0\r\n\r\n"), 400, "close"),
    ("Transfer-Encoding gzip, chunked", req(b"GET /health HTTP/1.1", H, b"Transfer-Encoding: gzip, chunked", body=b"0\r\n\r\n"), 400, "close"),
    ("Transfer-Encoding identity", req(b"GET /health HTTP/1.1", H, b"Transfer-Encoding: identity"), 400, "close"),
    ("Transfer-Encoding xchunked", req(b"GET /health HTTP/1.1", H, b"Transfer-Encoding: xchunked"), 400, "close"),
    ("Transfer-Encoding on HTTP/1.0", req(b"GET /health HTTP/1.0", b"Transfer-Encoding: chunked", body=b"0\r\n\r\n"), 400, "close"),
    ("a bare CR in the header", req(b"GET /health HTTP/1.1", b"Host: x\rX-A: b"), 400, "close"),
    ("a bare LF in the header", req(b"GET /health HTTP/1.1", b"Host: x\nX-A: b"), 400, "close"),
    ("a bare LF after the request line", b"GET /health HTTP/1.1\nHost: x\r\n\r\n", 400, "close"),
    # A folded field is joined with a space, as HTTP/1.1 allows.
    ("a folded field", req(b"GET /health HTTP/1.1", H, b"X-A: b", b" c"), 200, "keep"),
    ("a folded Content-Length", req(b"GET /health HTTP/1.1", H, b"Content-Length: 1", b" 0", body=b"x" * 10), 400, "close"),
    ("a NUL in the target", req(b"GET /health\0junk HTTP/1.1", H), 400, "close"),
    ("a chunked body is read and dropped", req(b"GET /health HTTP/1.1", H, b"Transfer-Encoding: chunked", body=b"3\r\nabc\r\n0\r\n\r\n"), 200, "keep"),
    ("a sized body is read and dropped", req(b"GET /health HTTP/1.1", H, b"Content-Length: 5", body=b"abcde"), 200, "keep"),
    # Versions and methods.
    ("HTTP/2.0", req(b"GET /health HTTP/2.0", H), 505, "close"),
    ("HTTP/1.2", req(b"GET /health HTTP/1.2", H), 505, "close"),
    ("HTTP/0.9 with a version", req(b"GET /health HTTP/0.9", H), 505, "close"),
    ("a malformed version", req(b"GET /health HTTP/1.10", H), 400, "close"),
    ("a lower-case version", req(b"GET /health http/1.1", H), 400, "close"),
    ("HTTP/1.0 needs no Host and closes", req(b"GET /health HTTP/1.0"), 200, "close"),
    ("POST with a body", req(b"POST /health HTTP/1.1", H, b"Content-Length: 4", body=b"a=bc"), 405, "close"),
    # The query is decoded strictly.
    ("a NUL in a query value", req(b"GET /map.png?xmin=0&ymin=0&width=1&size=16%00junk HTTP/1.1", H), 400, "keep"),
    ("a repeated query name", req(b"GET /map.png?xmin=0&ymin=0&width=1&size=16&size=32 HTTP/1.1", H), 400, "keep"),
    ("a broken escape", req(b"GET /map.png?xmin=0&ymin=0&width=1&size=1%G6 HTTP/1.1", H), 400, "keep"),
    # HEAD never has a body.
    ("HEAD of a map", req(b"HEAD /map.png?xmin=0&ymin=0&width=1&size=16 HTTP/1.1", H), 200, "keep", "HEAD"),
    ("HEAD of an error", req(b"HEAD /nothing HTTP/1.1", H), 404, "keep", "HEAD"),
    ("HEAD of a tile", req(b"HEAD /tiles/1/log/3/1/1.png HTTP/1.1", H), 200, "keep", "HEAD"),
    # Whatever refuses it, the parser or the checks after it.
    ("HEAD of a 9000-byte target", req(b"HEAD /" + b"a" * 9000 + b" HTTP/1.1", H), 414, "keep", "HEAD"),
    ("HEAD of a target past the header limit", req(b"HEAD /" + b"a" * 20000 + b" HTTP/1.1", H), 414, "close", "HEAD"),
    ("HEAD with a 20000-byte header field", req(b"HEAD /health HTTP/1.1", H, b"X-Big: " + b"v" * 20000), 431, "close", "HEAD"),
    ("HEAD with a 33 KB header field", req(b"HEAD /health HTTP/1.1", H, b"X-Big: " + b"v" * (33 * 1024)), 431, "close", "HEAD"),
    ("HEAD with 100 header fields", req(b"HEAD /health HTTP/1.1", H, *[b"X-F%d: v" % i for i in range(100)]), 431, "close", "HEAD"),
    ("HEAD with a body over the limit", req(b"HEAD /health HTTP/1.1", H, b"Content-Length: 100000"), 413, "close", "HEAD"),
    ("HEAD with a bare LF", req(b"HEAD /health HTTP/1.1", b"Host: x\nX-A: b"), 400, "close", "HEAD"),
    ("HEAD with Content-Length -1", req(b"HEAD /health HTTP/1.1", H, b"Content-Length: -1"), 400, "close", "HEAD"),
    ("HEAD without Host", req(b"HEAD /health HTTP/1.1"), 400, "close", "HEAD"),
    ("HEAD HTTP/2.0", req(b"HEAD /health HTTP/2.0", H), 505, "close", "HEAD"),
    ("HEAD HTTP/1.2", req(b"HEAD /health HTTP/1.2", H), 505, "close", "HEAD"),
    ("HEAD with a malformed version", req(b"HEAD /health HTTP/1.10", H), 400, "close", "HEAD"),
    ("HEAD with a bad query", req(b"HEAD /map.png?xmin=0&ymin=0&width=1&size=1%G6 HTTP/1.1", H), 400, "keep", "HEAD"),
]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def check_error_headers(name, r, head):
    check(r.header("cache-control") == "no-store", "%s: Cache-Control %r" % (name, r.header("cache-control")))
    check(r.header("x-content-type-options") == "nosniff", "%s: no nosniff" % name)
    check(r.header("access-control-allow-origin") == "*", "%s: no CORS" % name)
    check(r.header("content-type") == "text/plain; charset=utf-8", "%s: Content-Type %r" % (name, r.header("content-type")))
    if not head:
        check(r.body.endswith(b"\n") and r.body.count(b"\n") == 1 and not re.search(rb"HTTP/\d\.\d \d\d\d", r.body),
              "%s: body is not one line: %r" % (name, r.body[:200]))


def run_table(server):
    for case in CASES:
        name, raw, status, follows = case[:4]
        method = case[4] if len(case) > 4 else "GET"
        data = wire.exchange(server.port, raw + FOLLOW)
        try:
            responses = wire.split_responses(data, [method, "GET"])
        except ValueError as e:
            check(False, "%s: %s" % (name, e))
            continue
        if not check(len(responses) >= 1, "%s: no answer" % name):
            continue
        first = responses[0]
        check(first.status == status, "%s: status %d, expected %d (%r)" % (name, first.status, status, first.body[:100]))
        for field in ("content-length", "transfer-encoding", "connection", "content-type"):
            check(first.count(field) <= 1, "%s: %s repeated" % (name, field))
        if status >= 400:
            check_error_headers(name, first, method == "HEAD")
        if method == "HEAD":
            check(first.body == b"", "%s: HEAD answered with a body" % name)
        if follows == "keep":
            check(len(responses) == 2 and responses[1].status == 200 and responses[1].body == b"ok\n",
                  "%s: the next request was not served on the connection: %r" % (name, data[-300:]))
        else:
            check(len(responses) == 1, "%s: %d responses, the connection should have closed" % (name, len(responses)))
            check((first.header("connection") or "").lower() == "close", "%s: no Connection: close" % name)


def run_half_close(server):
    # Uncached tiles (the server keeps no cache), then a cheap route, then a
    # request cut short by the half-close.
    for i in range(5):
        path = b"/tiles/1/log/12/%d/1.png" % (12345 + i)
        data = wire.exchange(server.port, req(b"GET " + path + b" HTTP/1.1", H), half_close=True)
        try:
            responses = wire.split_responses(data, ["GET"])
        except ValueError as e:
            check(False, "half-closed tile: %s" % e)
            continue
        check(len(responses) == 1 and responses[0].status == 200 and responses[0].body.startswith(b"\x89PNG"),
              "half-closed tile %s: %r" % (path, data[:100]))
    data = wire.exchange(server.port, req(b"GET /health HTTP/1.1", H), half_close=True)
    check(data.startswith(b"HTTP/1.1 200"), "half-closed /health: %r" % data[:100])
    data = wire.exchange(server.port, b"GET /health HTTP/1.1\r\nHo", half_close=True)
    responses = wire.split_responses(data, ["GET"])
    check(len(responses) == 1 and responses[0].status == 400, "request cut by a half-close: %r" % data[:200])


def run_log_flood(server):
    """A burst of bad requests writes a line per kind per second, not one each."""
    before = len(server.log().splitlines())
    start = time.monotonic()
    bursts = 300
    for _ in range(bursts):
        wire.exchange(server.port, req(b"GET /health HTTP/1.1"))
    seconds = time.monotonic() - start
    lines = len(server.log().splitlines()) - before
    check(lines <= seconds + 2, "%d log lines for %d bad requests in %.1f s" % (lines, bursts, seconds))


BIG_MAP = b"/map.png?xmin=-2000&ymin=-2000&width=4000&size=8192"
CLOSE = b"Connection: close"
LOG_LINE = re.compile(r'^(\S+) - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d \+0000\] "(.*)" (\d{3}|-) -$')


def run_access_log(binary):
    """One access-log line per request, with the status that was sent: for
    a map refused because the render slots are taken, for HEAD, for every
    refusal of the parser (the request line as far as it was read) and for
    pipelined requests."""
    log_dir = tempfile.mkdtemp(prefix="explore-access-")
    log_path = os.path.join(log_dir, "access.log")
    server = wire.Server(binary, "--threads", "1", "--map-renders", "1", "--min-rate", "0",
                         "--access-log", log_path)
    expected = []  # (client, request as logged, status)
    try:
        # A download that holds the only render slot, from another address.
        holder = wire.connect(server.port, "127.0.0.2")
        holder.sendall(req(b"GET " + BIG_MAP + b" HTTP/1.1", H))
        check(holder.recv(12).startswith(b"HTTP/1.1 200"), "the big map did not start")
        expected.append(("127.0.0.2", "GET %s HTTP/1.1" % BIG_MAP.decode(), "200"))
        long_target = b"/" + b"a" * 20000
        table = [
            (req(b"GET /map.png?xmin=0&ymin=0&width=10&size=16 HTTP/1.1", H, CLOSE),
             "GET /map.png?xmin=0&ymin=0&width=10&size=16 HTTP/1.1", 503),
            (req(b"HEAD /map.png?xmin=0&ymin=0&width=10&size=16 HTTP/1.1", H, CLOSE),
             "HEAD /map.png?xmin=0&ymin=0&width=10&size=16 HTTP/1.1", 200),
            (req(b"GET /health HTTP/1.1", H) + FOLLOW, "GET /health HTTP/1.1", 200),
            (None, "GET /health HTTP/1.1", 200),  # the pipelined follow-up
            (req(b"HEAD /nothing HTTP/1.1", H, CLOSE), "HEAD /nothing HTTP/1.1", 404),
            (req(b"GET /health HTTP/1.1", H, b"X-Big: " + b"v" * (33 * 1024)), "GET /health HTTP/1.1", 431),
            (req(b"GET /health HTTP/1.1", H, b"Content-Length: 100000"), "GET /health HTTP/1.1", 413),
            (req(b"POST /health HTTP/1.1", H, b"Content-Length: 4", body=b"a=bc"), "POST /health HTTP/1.1", 405),
            (req(b"HEAD /health HTTP/1.2", H), "HEAD /health HTTP/1.2", 505),
            # Refused before the request line was read: as much of it as arrived.
            (req(b"HEAD /health HTTP/2.0", H), "HEAD /health HTTP/2.0", 505),
            (req(b"GET " + long_target + b" HTTP/1.1", H), "GET " + long_target.decode()[:1020], 414),
        ]
        for raw, logged, status in table:
            if raw is not None:
                wire.exchange(server.port, raw)
            expected.append(("127.0.0.1", logged, str(status)))
        holder.close()
        stop_and_check(server, "access log")
    finally:
        server.close()
    with open(log_path, "r", errors="replace") as f:
        lines = f.read().splitlines()
    os.unlink(log_path)
    os.rmdir(log_dir)
    check(len(lines) == len(expected), "%d access-log lines for %d requests:\n%s" %
          (len(lines), len(expected), "\n".join(line[:200] for line in lines)))
    for line, (client, request, status) in zip(lines, expected):
        m = LOG_LINE.match(line)
        if not check(m is not None, "not a Common Log Format line: %r" % line[:200]):
            continue
        check(m.groups() == (client, request, status),
              "access log: %r, expected %r" % ((m.group(1), m.group(2)[:200], m.group(3)),
                                                (client, request[:200], status)))


def stop_and_check(server, label):
    status, seconds = server.stop()
    print("%s: exit status %s after %.3f s" % (label, status, seconds), flush=True)
    check(status == 0, "%s: exit status %s\n%s" % (label, status, server.log()[-3000:]))
    return seconds


def main():
    binary = sys.argv[1]
    server = wire.Server(binary, "--threads", "2", "--cache-mb", "0", "--max-size", "64")
    try:
        run_table(server)
        run_half_close(server)
        run_log_flood(server)
        stop_and_check(server, "after the table")
        log = server.log()
        m = re.search(r"bad request (\d+)", log)
        check(m is not None and int(m.group(1)) >= 300, "the stop line counts no bad requests: %s" % log[-500:])
    finally:
        server.close()

    run_access_log(binary)

    # Shutdown while idle: at once, not after the grace.
    server = wire.Server(binary)
    try:
        wire.exchange(server.port, req(b"GET /health HTTP/1.1", H, b"Connection: close"))
        idle = wire.connect(server.port)  # a kept-alive connection with no request
        seconds = stop_and_check(server, "idle")
        check(seconds < 5, "idle shutdown waited %.1f s" % seconds)
        check(wire.read_all(idle) == b"", "the idle connection got bytes")
        idle.close()
    finally:
        server.close()

    # A half-closed client in flight is answered; a half-open one (a partial
    # request) gets 408 a second later; the stop does not wait for the grace.
    server = wire.Server(binary, "--threads", "1", "--cache-mb", "0")
    try:
        partial = wire.connect(server.port)
        partial.sendall(b"GET /hea")
        half = wire.connect(server.port)
        half.sendall(req(b"GET /tiles/3/lin/16/777/-999@2x.png HTTP/1.1", H))
        half.shutdown(socket.SHUT_WR)
        # A third connection answered means the server has taken the first
        # two from its listen queue (it accepts in order): the stop then
        # finds both, however slow the machine.
        wire.exchange(server.port, req(b"GET /health HTTP/1.1", H, b"Connection: close"))
        time.sleep(0.05)
        seconds = stop_and_check(server, "half-closed client")
        check(seconds < 5, "shutdown with a half-closed client took %.1f s" % seconds)
        responses = wire.split_responses(wire.read_all(half), ["GET"])
        check(len(responses) == 1 and responses[0].status == 200, "half-closed client during shutdown")
        responses = wire.split_responses(wire.read_all(partial), ["GET"])
        check(len(responses) == 1 and responses[0].status == 408, "the half-open client was not answered 408")
        half.close()
        partial.close()
    finally:
        server.close()

    # During the grace, what is answered closes its connection and what
    # was pipelined behind it is not served.
    server = wire.Server(binary, "--threads", "1", "--cache-mb", "0")
    try:
        sockets = []
        for i in range(6):
            s = wire.connect(server.port)
            s.sendall(req(b"GET /tiles/2/log/16/%d/5.png HTTP/1.1" % i, H) + FOLLOW)
            sockets.append(s)
        stop_and_check(server, "pipelined clients")
        closed = 0
        for i, s in enumerate(sockets):
            responses = wire.split_responses(wire.read_all(s), ["GET"])
            s.close()
            # A request still unread in its socket when the stop comes is the
            # same as no request at all: its connection closes unanswered, and
            # a slow (sanitizer) build may not have reached the last ones yet.
            if not responses:
                continue
            if not check(responses[0].status == 200, "client %d: status %d" % (i, responses[0].status)):
                continue
            if (responses[0].header("connection") or "").lower() == "close":
                closed += 1
                check(len(responses) == 1, "client %d: served after Connection: close" % i)
        check(closed > 0, "no answer during the grace said Connection: close")
    finally:
        server.close()

    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
