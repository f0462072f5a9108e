#!/usr/bin/python3
"""terragram.heights of a 4096 window from Python against the library's C++
interface, in turns within one run, so both see the same machine.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python/heights_vs_api.py \\
        build-bench/python/api_heights_timer [ROUNDS] [THREADS]

Prints the median of each side and their ratio (Python / C++).
"""

import statistics
import subprocess
import sys
import time

import terragram

WINDOW = (-2000.0, -2000.0, 4000.0, 4096)


def main():
    timer = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    py_threads = threads or None
    cpp, py = [], []
    terragram.heights(*WINDOW, threads=py_threads)  # warm: pages, code
    for _ in range(rounds):
        out = subprocess.run([timer, *(str(v) for v in WINDOW), "2", str(threads)],
                             check=True, capture_output=True, text=True).stdout.split()
        cpp.append(int(out[-1]) / 1e9)  # the second render: the first warms the process
        start = time.perf_counter()
        terragram.heights(*WINDOW, threads=py_threads)
        py.append(time.perf_counter() - start)
    c, p = statistics.median(cpp), statistics.median(py)
    print(f"4096 x 4096 heights, {rounds} rounds in turns, threads {threads or 'all'}")
    print(f"C++ renderHeights  median {c:.3f} s  (all: {', '.join(f'{v:.3f}' for v in cpp)})")
    print(f"Python heights     median {p:.3f} s  (all: {', '.join(f'{v:.3f}' for v in py)})")
    print(f"ratio Python / C++ {p / c:.3f}")


if __name__ == "__main__":
    main()
