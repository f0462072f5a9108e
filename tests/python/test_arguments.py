"""Bad arguments raise ValueError or TypeError naming the argument, for
every function, before anything renders."""

import errno
import math
import os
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
    (terragram.heights, W, {"cols": slice(0, 8, 2)}, ValueError, "cols"),
    (terragram.heights, W, {"rows": slice(None, None, -1)}, ValueError, "rows"),
    (terragram.heights, W, {"rows": slice(1.5, None)}, TypeError, "rows.start"),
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
    (terragram.dask.heights, W, {"rows": (0, 9)}, ValueError, "rows"),
    (terragram.dask.heights, W, {"cols": slice(0, 8, 2)}, ValueError, "cols"),
    # Chunk sizes Dask itself would fail on deep inside (0 divides by zero).
    (terragram.dask.heights, W, {"chunks": 0}, ValueError, "chunks"),
    (terragram.dask.heights, W, {"chunks": (4, 0)}, ValueError, "chunks"),
    (terragram.dask.heights, W, {"chunks": -2}, ValueError, "chunks"),
    (terragram.dask.heights, W, {"chunks": 2.5}, TypeError, "chunks"),
    (terragram.dask.heights, W, {"chunks": "lots"}, ValueError, "chunks"),
    (terragram.dask.heights, W, {"chunks": ((3, 4), (8,))}, ValueError, "chunks"),
    (terragram.dask.heights, W, {"chunks": ((3, -1, 6), (8,))}, ValueError, "chunks"),
    (terragram.dask.indices, W, {"chunks": (4, 4, 4)}, ValueError, "chunks"),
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


# Files that cannot be written raise what open() raises for them.
UNWRITABLE = [
    ("no-such-folder/map.png", FileNotFoundError, errno.ENOENT),
    ("a-file/map.png", NotADirectoryError, errno.ENOTDIR),
    ("a-folder", IsADirectoryError, errno.EISDIR),
]


@pytest.mark.parametrize("name, error, number", UNWRITABLE, ids=[c[0] for c in UNWRITABLE])
def test_unwritable_path_raises_what_open_raises(name, error, number, tmp_path):
    (tmp_path / "a-file").write_text("x")
    (tmp_path / "a-folder").mkdir()
    before = sorted(tmp_path.iterdir())
    path = tmp_path / name
    with pytest.raises(error) as raised:
        terragram.write_map(path, *W)
    assert raised.value.errno == number
    assert raised.value.filename == str(path)
    assert raised.value.strerror == os.strerror(number)
    with pytest.raises(error):
        open(path, "wb")
    assert sorted(tmp_path.iterdir()) == before


def test_names_open_takes_are_taken(tmp_path):
    """Bytes, path objects and names that are not UTF-8 reach the system as they are."""
    expected = None
    for name in ["plain.png", b"bytes.png", pathlib.Path("path.png"),
                 os.fsdecode(b"latin-\xe9.png")]:
        target = tmp_path / os.fsdecode(name) if not isinstance(name, pathlib.Path) \
            else tmp_path / name
        terragram.write_map(os.fsencode(target) if isinstance(name, bytes) else target, *W)
        written = target.read_bytes()
        expected = expected or written
        assert written == expected
    assert b"latin-\xe9.png" in [os.fsencode(p.name) for p in tmp_path.iterdir()]


# numpy's slicing of the whole window, for every way a slice may be written.
SLICES = [
    (slice(-3, None), slice(None)),
    (slice(None, -2), slice(-5, -1)),
    (slice(2, 20), slice(-100, 3)),
    (slice(None, None, 1), slice(7, None)),
    (slice(5, 2), slice(None)),
    (slice(0, 8), slice(8, None)),
    (slice(np.int64(-4), np.int32(7)), slice(-8, 8)),
]


@pytest.mark.parametrize("rows, cols", SLICES, ids=[str(i) for i in range(len(SLICES))])
def test_slices_are_taken_as_numpy_takes_them(rows, cols):
    window = (-60.0, 35.0, 90.0, 8)
    whole_h = terragram.heights(*window)
    whole_i = terragram.indices(*window)
    part_h = terragram.heights(*window, rows=rows, cols=cols)
    part_i = terragram.indices(*window, rows=rows, cols=cols)
    assert part_h.shape == whole_h[rows, cols].shape
    assert part_h.dtype == np.float32 and part_i.dtype == np.uint8
    assert np.array_equal(part_h.view(np.uint32), whole_h[rows, cols].view(np.uint32))
    assert np.array_equal(part_i, whole_i[rows, cols])
    lazy = terragram.dask.heights(*window, chunks=3, rows=rows, cols=cols)
    assert lazy.shape == whole_h[rows, cols].shape
    assert np.array_equal(lazy.compute().view(np.uint32), whole_h[rows, cols].view(np.uint32))


def test_the_last_rows_of_a_window_beyond_a_png():
    """A negative slice of a window too big to render whole."""
    n = terragram.MAX_PNG_SIZE + 1000
    last = terragram.heights(-5.0, 7.0, 2000.0, n, rows=slice(-3, None), cols=slice(-2, None))
    direct = terragram.heights(-5.0, 7.0, 2000.0, n, rows=(n - 3, n), cols=(n - 2, n))
    assert last.shape == (3, 2)
    assert np.array_equal(last.view(np.uint32), direct.view(np.uint32))
