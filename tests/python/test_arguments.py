"""Bad arguments raise ValueError or TypeError naming the argument, for
every function, before anything renders."""

import math
import pathlib

import numpy as np
import pytest

import terragram
import terragram.dask

W = (0.0, 0.0, 10.0, 8)  # a small good window

# (function, args, kwargs, exception, the argument the message names)
BAD_CALLS = [
    (terragram.heights, (0.0, 0.0, 10.0, 0), {}, ValueError, "size"),
    (terragram.heights, (0.0, 0.0, 10.0, -3), {}, ValueError, "size"),
    (terragram.heights, (0.0, 0.0, 10.0, 8.0), {}, TypeError, "size"),
    (terragram.heights, (0.0, 0.0, 10.0, True), {}, TypeError, "size"),
    (terragram.heights, (0.0, 0.0, 10.0, 65536), {}, ValueError, "size"),
    (terragram.heights, (0.0, 0.0, 10.0, (1 << 24) + 1), {"rows": (0, 1), "cols": (0, 1)},
     ValueError, "size"),
    (terragram.indices, (0.0, 0.0, 10.0, 70000), {}, ValueError, "size"),
    (terragram.heights, (math.nan, 0.0, 10.0, 8), {}, ValueError, "xmin"),
    (terragram.heights, (0.0, math.inf, 10.0, 8), {}, ValueError, "ymin"),
    (terragram.heights, (0.0, 0.0, -math.inf, 8), {}, ValueError, "width"),
    (terragram.heights, (0.0, 0.0, 1e39, 8), {}, ValueError, "width"),
    (terragram.heights, ("0", 0.0, 10.0, 8), {}, TypeError, "xmin"),
    (terragram.heights, (0.0, None, 10.0, 8), {}, TypeError, "ymin"),
    (terragram.heights, W, {"spiral": "spiral"}, ValueError, "spiral"),
    (terragram.heights, W, {"spiral": 1}, TypeError, "spiral"),
    (terragram.heights, W, {"rows": (0, 9)}, ValueError, "rows"),
    (terragram.heights, W, {"rows": (4, 4)}, ValueError, "rows"),
    (terragram.heights, W, {"cols": (-1, 3)}, ValueError, "cols"),
    (terragram.heights, W, {"cols": slice(2, 20)}, ValueError, "cols"),
    (terragram.heights, W, {"cols": slice(0, 8, 2)}, ValueError, "cols"),
    (terragram.heights, W, {"rows": 3}, TypeError, "rows"),
    (terragram.heights, W, {"rows": (0, 1, 2)}, TypeError, "rows"),
    (terragram.heights, W, {"rows": (0.0, 2)}, TypeError, "rows"),
    (terragram.indices, W, {"threads": 0}, ValueError, "threads"),
    (terragram.indices, W, {"threads": "2"}, TypeError, "threads"),
    (terragram.palette, (16,), {}, ValueError, "palette"),
    (terragram.palette, (-1,), {}, ValueError, "palette"),
    (terragram.palette, (1.0,), {}, TypeError, "palette"),
    (terragram.write_map, ("x.png",) + W, {"palette": 16}, ValueError, "palette"),
    (terragram.write_map, ("x.png", 0.0, 0.0, 10.0, 65536), {}, ValueError, "size"),
    (terragram.write_map, ("x.png", 0.0, 0.0, 10.0, 0), {}, ValueError, "size"),
    (terragram.write_map, ("x.png", 0.0, math.nan, 10.0, 8), {}, ValueError, "ymin"),
    (terragram.write_map, ("",) + W, {}, ValueError, "path"),
    (terragram.write_map, (None,) + W, {}, TypeError, "path"),
    (terragram.write_map, ("x.png",) + W, {"spiral": "LIN"}, ValueError, "spiral"),
    (terragram.dask.heights, (0.0, 0.0, 10.0, 0), {}, ValueError, "size"),
    (terragram.dask.heights, (math.inf, 0.0, 10.0, 100_000), {}, ValueError, "xmin"),
    (terragram.dask.indices, W, {"spiral": "x"}, ValueError, "spiral"),
    (terragram.sample_coordinates, (0.0, 10.0, 8, 5, 3), {}, ValueError, "start, stop"),
    # A NUL ends the name the system sees ("a" for "a\0b.png"): refused, as open() refuses it.
    (terragram.write_map, ("a\x00b.png",) + W, {}, ValueError, "path"),
    (terragram.write_map, (pathlib.Path("a\x00b.png"),) + W, {}, ValueError, "path"),
    # Far more threads than a render takes.
    (terragram.indices, W, {"threads": 100_000}, ValueError, "threads"),
    (terragram.heights, W, {"threads": 10**9}, ValueError, "threads"),
    (terragram.write_map, ("x.png",) + W, {"threads": terragram.MAX_THREADS + 1}, ValueError,
     "threads"),
    (terragram.dask.indices, W, {"threads": 10**9}, ValueError, "threads"),
    # Finite corners and width whose far edge overflows single precision.
    (terragram.heights, (3e38, 0.0, 3e38, 8), {}, ValueError, "width"),
    (terragram.indices, (0.0, 3e38, 3e38, 8), {}, ValueError, "width"),
    (terragram.write_map, ("x.png", -3e38, -3e38, -3e38, 8), {}, ValueError, "width"),
    (terragram.dask.heights, (3e38, 3e38, 3e38, 100_000), {}, ValueError, "width"),
]


@pytest.mark.parametrize("function, args, kwargs, error, name", BAD_CALLS,
                         ids=[f"{c[0].__module__}.{c[0].__name__}-{c[4]}-{i}"
                              for i, c in enumerate(BAD_CALLS)])
def test_bad_argument_is_named(function, args, kwargs, error, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        function(*args, **kwargs)
    assert str(raised.value).startswith(name + ":") or str(raised.value).startswith(name + "["), \
        str(raised.value)
    assert not list(tmp_path.iterdir()), "a failed call left a file"


def test_spiral_words_are_the_command_lines():
    """The short words of the CLI, the URLs and the archives, and the long ones."""
    window = (-2000.0, -2000.0, 4000.0, 32)
    log = terragram.indices(*window, spiral="log")
    lin = terragram.indices(*window, spiral="lin")
    assert not np.array_equal(log, lin)
    assert np.array_equal(terragram.indices(*window, spiral="logarithmic"), log)
    assert np.array_equal(terragram.indices(*window, spiral="linear"), lin)
    assert np.array_equal(terragram.dask.indices(*window, spiral="lin").compute(), lin)


def test_numpy_scalars_and_integers_are_taken():
    a = terragram.heights(np.float32(-100), np.int64(-10), 25, np.uint16(64))
    b = terragram.heights(-100.0, -10.0, 25.0, 64)
    assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


def test_the_most_threads_are_taken():
    a = terragram.indices(*W, threads=terragram.MAX_THREADS)
    assert np.array_equal(a, terragram.indices(*W, threads=1))


def test_unwritable_path_raises_oserror_or_runtime_error(tmp_path):
    with pytest.raises((OSError, RuntimeError)) as raised:
        terragram.write_map(tmp_path / "no-such-folder" / "map.png", *W)
    assert "no-such-folder" in str(raised.value)
