#!/usr/bin/python3
"""Dask throughput of terragram.dask.heights on a LocalCluster of 1 and of
2 worker processes (one thread each) on 127.0.0.1, in samples per second.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python/dask_throughput.py [SIZE] [ROUNDS]

Each round computes the sum of a SIZE x SIZE array (default 16384, chunks
of 4096) so the result, not the array, comes back; medians per worker count.
"""

import statistics
import sys
import time

from distributed import Client, LocalCluster

import terragram.dask


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 16384
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          host="127.0.0.1", dashboard_address=None) as cluster, \
                Client(cluster):
            times = []
            for k in range(rounds):
                # Another window each round: the same keys could come back
                # from the cluster's memory without rendering.
                lazy = terragram.dask.heights(-8000.0 - k, -8000.0, 16000.0, size, chunks=4096)
                start = time.perf_counter()
                lazy.sum(dtype="float64").compute()
                times.append(time.perf_counter() - start)
            median = statistics.median(times)
            print(f"{workers} worker(s): {size}x{size} in median {median:.2f} s "
                  f"= {size * size / median / 1e6:.1f} M samples/s "
                  f"(all: {', '.join(f'{t:.2f}' for t in times)})")


if __name__ == "__main__":
    main()
