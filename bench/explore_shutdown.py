#!/usr/bin/env python3
"""How long terragram-explore takes to stop on SIGTERM, and with what exit
status (a measurement, not a test): idle with a kept-alive connection, with
a half-closed client whose tile is rendering and a half-open one, under wrk
load, and with a client that stalls a whole map (which is in flight, so it
gets the whole 10 s grace).

    bench/explore_shutdown.py [binary] [--runs 5]

Prints the median and the range of each case's time to exit."""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "http"))
import wire  # noqa: E402


def idle(binary):
    server = wire.Server(binary)
    wire.exchange(server.port, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    kept = wire.connect(server.port)
    kept.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    kept.recv(4096)
    try:
        return server.stop()
    finally:
        kept.close()
        server.close()


def half_closed(binary):
    server = wire.Server(binary, "--threads", "1", "--cache-mb", "0")
    half = wire.connect(server.port)
    half.sendall(b"GET /tiles/3/lin/16/777/-999@2x.png HTTP/1.1\r\nHost: x\r\n\r\n")
    half.shutdown(socket.SHUT_WR)
    partial = wire.connect(server.port)
    partial.sendall(b"GET /tiles/3/lin/16/")
    time.sleep(0.01)
    try:
        result = server.stop()
        answer = wire.read_all(half)
        if not answer.startswith(b"HTTP/1.1 200"):
            return None, 0.0
        return result
    finally:
        half.close()
        partial.close()
        server.close()


def under_load(binary):
    server = wire.Server(binary, "--cache-mb", "64")
    url = "http://127.0.0.1:%d/" % server.port
    load = subprocess.Popen(["wrk", "-t", "2", "-c", "64", "-d", "20s", "-s",
                             os.path.join(here, "explore_load.lua"), url, "--", "mixed"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(3)
    try:
        return server.stop()
    finally:
        load.send_signal(signal.SIGINT)
        load.wait()
        server.close()


def stalled_map(binary):
    server = wire.Server(binary)
    s = wire.connect(server.port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /map.png?xmin=-4000&ymin=-4000&width=8000&size=8192 HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(1)
    try:
        return server.stop()
    finally:
        s.close()
        server.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary", nargs="?", default="build/terragram-explore")
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    failed = False
    cases = [("idle, one kept-alive connection", idle, args.runs),
             ("a half-closed client rendering, a half-open one", half_closed, args.runs),
             ("wrk, 64 connections, half cached half new tiles", under_load, args.runs),
             ("a client stalling a whole map (in flight: the grace)", stalled_map, 1)]
    print("%-52s %8s %10s %s" % ("case", "status", "median_s", "range_s"))
    for name, case, runs in cases:
        results = [case(args.binary) for _ in range(runs)]
        statuses = sorted(set(r[0] for r in results), key=str)
        times = [r[1] for r in results]
        print("%-52s %8s %10.3f %.3f-%.3f" % (name, ",".join(map(str, statuses)), statistics.median(times),
                                              min(times), max(times)), flush=True)
        failed = failed or statuses != [0]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
