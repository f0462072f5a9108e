#!/usr/bin/env python3
"""A bounded fuzz run against the explorer: requests made from a fixed seed
by mutating valid ones (bytes flipped, inserted and cut, control bytes,
duplicated and conflicting framing fields, odd versions, long runs), each
sent on its own connection and then half-closed. Every answer must parse as
well-formed HTTP responses and nothing else, a request is never met with
silence, errors carry no-store and nosniff, the server stays up, /health
answers from another loopback address afterwards, the log stays short, and
the server exits 0 on SIGTERM (under AddressSanitizer: no leak).

    fuzz_test.py path/to/terragram-explore [--seed N] [--count N]"""

import argparse
import collections
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=1"

SEEDS = [
    b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /config.json HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
    b"GET /tiles/1/log.json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
    b"GET /tiles/2/lin/3/1/-2.png HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"abc\"\r\n\r\n",
    b"GET /map.png?palette=3&spiral=lin&xmin=0&ymin=0&width=4&size=16 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"HEAD /map.png?xmin=0&ymin=0&width=1&size=16 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
    b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    b"GET /health HTTP/1.0\r\n\r\n",
    b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
]

FIELDS = [
    b"Content-Length: 5", b"Content-Length: -1", b"Content-Length: +5", b"Content-Length: 0x10",
    b"Content-Length: 99999999999999999999", b"Content-Length: 3, 4", b"Content-Length:",
    b"Transfer-Encoding: chunked", b"Transfer-Encoding: gzip, chunked", b"Transfer-Encoding: identity",
    b"Transfer-Encoding: xchunked", b"Transfer-Encoding:\tchunked", b"Transfer-Encoding : chunked",
    b"Host: evil", b"Host:", b"Host : x", b": empty", b"X-A: \x00", b"X-A: \x7f\xff", b"Expect: 100-continue",
    b"Connection: close", b"Connection: keep-alive, Upgrade", b"Upgrade: h2c", b" folded",
    b"If-None-Match: *", b"Range: bytes=0-1",
]

INTERESTING = b"\r\n\0 \t:%?#/\\\x7f\x80\xff;=&,\"'"


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(9)
        at = rng.randrange(len(data) + 1)
        if kind == 0 and data:  # flip a byte
            data[min(at, len(data) - 1)] ^= 1 << rng.randrange(8)
        elif kind == 1:  # insert an interesting byte
            data[at:at] = bytes([rng.choice(INTERESTING)])
        elif kind == 2 and data:  # cut a range
            data[at:at + rng.randint(1, 12)] = b""
        elif kind == 3:  # add a framing or odd field after the request line
            line_end = data.find(b"\r\n")
            if line_end >= 0:
                data[line_end + 2:line_end + 2] = rng.choice(FIELDS) + b"\r\n"
        elif kind == 4:  # change the version
            data = bytearray(re.sub(rb"HTTP/\d\.\d", rng.choice(
                [b"HTTP/2.0", b"HTTP/1.2", b"HTTP/0.9", b"HTTP/1.10", b"HTTP/1", b"http/1.1", b"HTTP/1.1 x", b""]),
                bytes(data), count=1))
        elif kind == 5:  # a long run
            data[at:at] = bytes([rng.choice(b"a&/=%X\r\n ")]) * rng.choice([100, 1000, 9000, 20000])
        elif kind == 6:  # many parameters or fields
            if rng.random() < 0.5:
                q = data.find(b" HTTP")
                if q > 0:
                    data[q:q] = b"?" + b"&".join([b"a"] * rng.choice([60, 70, 500]))
            else:
                data[at:at] = b"".join(b"X-%d: v\r\n" % i for i in range(rng.choice([50, 70, 300])))
        elif kind == 7:  # a second request behind this one
            data += rng.choice(SEEDS[:5])
        elif kind == 8:  # a line ending made bare
            crlf = [m.start() for m in re.finditer(rb"\r\n", bytes(data))]
            if crlf:
                i = rng.choice(crlf)
                data[i:i + 2] = rng.choice([b"\r", b"\n", b"\n\r", b"\r\r\n"])
    return bytes(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seed", type=int, default=21)
    parser.add_argument("--count", type=int, default=3000)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    failures = []
    statuses = collections.Counter()
    server = wire.Server(args.binary, "--threads", "2", "--max-size", "64", "--cache-mb", "16")
    start = time.monotonic()
    try:
        for n in range(args.count):
            raw = mutate(rng, rng.choice(SEEDS))
            data = wire.exchange(server.port, raw, half_close=True, timeout=40)
            # A HEAD request answered as such has no body; one too broken to
            # be read as HEAD is answered with a body and a close.
            candidates = [["HEAD", "GET"], ["GET"]] if raw.startswith(b"HEAD ") else [["GET"]]
            responses, error = None, None
            for methods in candidates:
                try:
                    responses = wire.split_responses(data, methods)
                    break
                except ValueError as e:
                    error = e
            if responses is None:
                failures.append("request %d %r: %s" % (n, raw[:200], error))
                continue
            if raw.strip() and not responses:
                failures.append("request %d %r: no answer" % (n, raw[:200]))
            for r in responses:
                statuses[r.status] += 1
                if r.status >= 400 and (r.header("cache-control") != "no-store"
                                        or r.header("x-content-type-options") != "nosniff"):
                    failures.append("request %d %r: error %d without no-store/nosniff" % (n, raw[:200], r.status))
            if server.proc.poll() is not None:
                failures.append("the server died at request %d %r" % (n, raw[:200]))
                break
        seconds = time.monotonic() - start
        print("%d requests in %.1f s; statuses %s" % (args.count, seconds, dict(sorted(statuses.items()))))
        if server.proc.poll() is None:
            data = wire.exchange(server.port, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                 source="127.0.0.2")
            if not data.startswith(b"HTTP/1.1 200"):
                failures.append("/health from 127.0.0.2 after the run: %r" % data[:200])
        lines = len(server.log().splitlines())
        # At most one line per kind of refusal per second, plus start and stop.
        if lines > 8 * (seconds + 1) + 3:
            failures.append("%d log lines in %.1f s" % (lines, seconds))
        status, stop_seconds = server.stop()
        print("exit status %s after %.3f s; %d log lines" % (status, stop_seconds, lines))
        print(server.log().splitlines()[-1])
        if status != 0:
            failures.append("exit status %s:\n%s" % (status, server.log()[-3000:]))
    finally:
        server.close()
    for f in failures[:30]:
        print("FAIL: " + f)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
