#!/usr/bin/env python3
"""Memory check of terragram-explore's request handling (a measurement, not
a test): sends requests that are refused (500 query parameters each, 431)
and prints the server's resident memory before, during and after, so a
per-request leak shows as growth.

    bench/explore_leak.py [binary] [--requests 2000] [--parameters 500]

Half the requests come on fresh connections, half on one kept-alive
connection."""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "http"))
import wire  # noqa: E402


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary", nargs="?", default="build/terragram-explore")
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--parameters", type=int, default=500)
    args = p.parse_args()
    request = (b"GET /health?" + b"&".join([b"a"] * args.parameters) +
               b" HTTP/1.1\r\nHost: x\r\n\r\n")
    server = wire.Server(args.binary, "--threads", "1")
    statuses = {}
    try:
        start = rss_kb(server.proc.pid)
        series = [start]
        kept = wire.connect(server.port)
        for i in range(args.requests):
            if i % 2 == 0:
                data = wire.exchange(server.port, request, half_close=True)
            else:
                kept.sendall(request)
                data = b""
                while not data.endswith(b"\n") or b"\r\n\r\n" not in data:
                    data += kept.recv(65536)
            status = int(data[9:12])
            statuses[status] = statuses.get(status, 0) + 1
            if (i + 1) % (args.requests // 4) == 0:
                series.append(rss_kb(server.proc.pid))
        kept.close()
        end = rss_kb(server.proc.pid)
        exit_status, seconds = server.stop()
    finally:
        server.close()
    print("%d requests of %d parameters each, statuses %s" % (args.requests, args.parameters, statuses))
    print("RSS kB: start %d, every quarter %s, end %d; growth %+d kB" %
          (start, " ".join(str(x) for x in series[1:]), end, end - start))
    print("exit status %s after %.3f s" % (exit_status, seconds))
    return 0 if exit_status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
