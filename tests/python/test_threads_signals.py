"""Python threads render at once; Ctrl-C stops a long render."""

import _thread
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import terragram


def test_two_python_threads_render_different_windows_at_once():
    windows = [(-2000.0, -2000.0, 4000.0, 1200), (500.0, -90.0, 300.0, 1100)]
    expected = [terragram.heights(*w, threads=1) for w in windows]
    results = [None, None]
    errors = []
    start = threading.Barrier(2)

    def render(k):
        try:
            start.wait()
            # Several rounds, so that the two renders truly overlap.
            results[k] = [terragram.heights(*windows[k], threads=2) for _ in range(3)]
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=render, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors, errors
    for k in range(2):
        for r in results[k]:
            np.testing.assert_array_equal(r.view(np.uint32), expected[k].view(np.uint32))


def test_the_gil_is_released_while_rendering():
    # A Python thread keeps counting while the main thread renders.
    counts = []
    stop = threading.Event()

    def count():
        n = 0
        while not stop.is_set():
            n += 1
            if n % 1000 == 0:
                counts.append(time.monotonic())

    counter = threading.Thread(target=count)
    counter.start()
    try:
        began = time.monotonic()
        terragram.heights(-2000.0, -2000.0, 4000.0, 2500, threads=1)
        ended = time.monotonic()
    finally:
        stop.set()
        counter.join()
    during = [t for t in counts if began < t < ended]
    assert len(during) > 10, (len(during), ended - began)


@pytest.mark.parametrize("call", ["heights", "indices", "write_map"])
def test_keyboard_interrupt_stops_a_large_render_soon(call, tmp_path):
    # Renders that take several seconds here (8000 x 30000 samples; the
    # PNG 30000 x 30000). A band of rows takes milliseconds; the bound on
    # the stop leaves room for a machine loaded many times over.
    window = (-30000.0, -30000.0, 60000.0, 30000)
    render = {
        "heights": lambda: terragram.heights(*window, rows=(0, 8000)),
        "indices": lambda: terragram.indices(*window, rows=(0, 8000)),
        "write_map": lambda: terragram.write_map(tmp_path / "big.png", *window),
    }[call]
    raised_at = []

    def interrupt():
        raised_at.append(time.monotonic())
        _thread.interrupt_main()

    timer = threading.Timer(0.5, interrupt)
    began = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        render()
    returned = time.monotonic()
    timer.join()
    assert raised_at, "the render ended before the interrupt"
    assert returned - raised_at[0] < 2.5, returned - raised_at[0]
    assert returned - began < 5.0
    assert not list(tmp_path.iterdir()), "an interrupted write_map left a file"
    # The module works on after an interrupt.
    small = terragram.heights(-100.0, -10.0, 25.0, 64)
    assert small.shape == (64, 64)


def test_threads_the_system_will_not_start_raise_runtime_error():
    # A child whose address space takes a few more 8 MiB thread stacks, not
    # the 256 a region of 256 bands asks for.
    script = textwrap.dedent("""
        import resource
        import terragram
        with open("/proc/self/status") as status:
            vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = (vm + 64 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            terragram.indices(-2000.0, -2000.0, 4000.0, 8192, rows=(0, 8192), cols=(0, 16),
                              threads=256)
        except RuntimeError as e:
            print(str(e))
        """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "threads: cannot start 256 threads: Resource temporarily unavailable\n"
