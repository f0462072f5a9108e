"""Procedural terrain maps as numpy arrays.

Every sample depends only on its own coordinates, and the arrays are the
bits the ``terragram`` program renders: ``indices`` are the pixels of the
map command's PNG and ``heights`` the shaped heights those pixels are
quantised from, the same on every machine and with any number of threads.

Orientation: row r of an array is x sample r (from ``xmin``) and column c
is y sample c (from ``ymin``), as in the map command's images. Sample i of
an axis is ``float32(i) * step + min`` in single precision, with
``step = ((min + width) - min) / size``: the first sample lies on ``min``
and ``min + width`` itself is never sampled.

``terragram.dask`` builds lazy Dask arrays of windows of any size, one
engine call per chunk.
"""

from __future__ import annotations

import math
import numbers
import os
import threading
from typing import Optional, Tuple, Union

import numpy as np

from . import _terragram

__all__ = ["heights", "indices", "palette", "write_map", "sample_coordinates",
           "MAX_PNG_SIZE", "MAX_SIZE", "MAX_THREADS", "__version__"]

__version__: str = _terragram.version

#: The largest window, in samples a side, that renders whole or as a PNG.
MAX_PNG_SIZE: int = int(_terragram.max_png_size)

#: The largest window of any region: sample numbers up to 2**24 are exact
#: in single precision, beyond it neighbouring samples would coincide.
MAX_SIZE: int = 1 << 24

#: The most render threads a call takes (``threads=``); None (every core)
#: uses at most this many.
MAX_THREADS: int = int(_terragram.max_threads)

Span = Union[slice, Tuple[int, int], None]


def _float32(name: str, value) -> np.float32:
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        raise TypeError(f"{name}: expected a real number, got {type(value).__name__}")
    if not math.isfinite(float(value)):
        raise ValueError(f"{name}: not a finite number ({value!r})")
    if abs(float(value)) > float(np.finfo(np.float32).max):
        raise ValueError(f"{name}: {value!r} is outside single precision")
    return np.float32(value)


def _integer(name: str, value) -> int:
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, np.integer)):
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
    return int(value)


def _size(value) -> int:
    size = _integer("size", value)
    if size < 1:
        raise ValueError(f"size: must be at least 1, got {size}")
    if size > MAX_SIZE:
        raise ValueError(f"size: at most {MAX_SIZE} samples a side, got {size}")
    return size


_SPIRAL_WORDS = '"log", "lin", "logarithmic" or "linear"'


def _linear(spiral) -> bool:
    if not isinstance(spiral, str):
        raise TypeError(f"spiral: expected {_SPIRAL_WORDS}, got {type(spiral).__name__}")
    linear = _terragram.spiral_is_linear(spiral)
    if linear is None:
        raise ValueError(f"spiral: expected {_SPIRAL_WORDS}, got {spiral!r}")
    return linear


def _threads(value) -> int:
    if value is None:
        return 0  # every hardware thread
    threads = _integer("threads", value)
    if threads < 1:
        raise ValueError(f"threads: must be at least 1, got {threads}")
    if threads > MAX_THREADS:
        raise ValueError(f"threads: at most {MAX_THREADS}, got {threads}")
    return threads


def _far_edges(x0: np.float32, y0: np.float32, w: np.float32) -> None:
    """The window's far edges, summed in single precision as the samples
    are, must stay finite (3e38 + 3e38 does not)."""
    with np.errstate(over="ignore"):
        if not (np.isfinite(x0 + w) and np.isfinite(y0 + w)):
            raise ValueError(f"width: the far edge xmin + width or ymin + width is not finite "
                             f"in single precision (xmin {x0!r}, ymin {y0!r}, width {w!r})")


def _span(name: str, value: Span, size: int) -> Tuple[int, int]:
    """start, stop of the rows or columns `value` selects from 0 .. size - 1.

    A slice is taken as numpy takes it (negative numbers count from the
    end, open ends and ends beyond the window are clipped, and it may
    select nothing); its step must be 1. A (start, stop) pair is exact: a
    non-empty span inside the window."""
    if value is None:
        return 0, size
    if isinstance(value, slice):
        if value.step is not None and _integer(f"{name}.step", value.step) != 1:
            raise ValueError(f"{name}: only a step of 1 is supported, got {value.step!r}")
        start = None if value.start is None else _integer(f"{name}.start", value.start)
        stop = None if value.stop is None else _integer(f"{name}.stop", value.stop)
        start, stop, _ = slice(start, stop).indices(size)
        return start, max(start, stop)
    if isinstance(value, (tuple, list)) and len(value) == 2:
        start = _integer(f"{name}[0]", value[0])
        stop = _integer(f"{name}[1]", value[1])
    else:
        raise TypeError(f"{name}: expected a slice or a (start, stop) pair, "
                        f"got {type(value).__name__}")
    if not 0 <= start < stop <= size:
        raise ValueError(f"{name}: ({start}, {stop}) is not a non-empty span of the "
                         f"window's {size} samples")
    return start, stop


def _on_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def _region_call(render, dtype, xmin, ymin, width, size, spiral, rows, cols, threads):
    x0 = _float32("xmin", xmin)
    y0 = _float32("ymin", ymin)
    w = _float32("width", width)
    _far_edges(x0, y0, w)
    n = _size(size)
    linear = _linear(spiral)
    r0, r1 = _span("rows", rows, n)
    c0, c1 = _span("cols", cols, n)
    workers = _threads(threads)
    if r1 - r0 == n and c1 - c0 == n and n > MAX_PNG_SIZE:
        raise ValueError(f"size: a whole window holds at most {MAX_PNG_SIZE} samples a side "
                         f"(got {n}); ask for a region with rows= and cols=, "
                         f"or use terragram.dask")
    if r0 == r1 or c0 == c1:
        return np.empty((r1 - r0, c1 - c0), dtype=dtype)
    return render(x0, y0, w, n, r0, c0, r1 - r0, c1 - c0, linear, workers, _on_main_thread())


def heights(xmin: float, ymin: float, width: float, size: int, *, spiral: str = "log",
            rows: Span = None, cols: Span = None, threads: Optional[int] = None) -> np.ndarray:
    """Shaped heights of a window, or of a region of its sample grid.

    xmin, ymin: the first sample's coordinates (world units; rounded to
        single precision, as the map command reads them).
    width: the window's side in world units, the same for both axes.
    size: samples a side (1 .. 65535 for a whole window; up to 2**24 when
        ``rows`` or ``cols`` select a region).
    spiral: "log" (the map command's default) or "lin" (its command words
        ending in 'a'); "logarithmic" and "linear" in full.
    rows, cols: a ``slice`` or a ``(start, stop)`` pair of the window's
        rows (x samples) and columns (y samples); the region equals that
        slice of the whole window, bit for bit. Slices follow numpy
        (``slice(-10, None)`` is the last ten, ends beyond the window are
        clipped, an empty slice gives an empty array) with a step of 1;
        a pair must be a non-empty span inside the window.
    threads: render threads, 1 .. MAX_THREADS (256); None uses every core
        (at most MAX_THREADS).

    Returns a C-contiguous float32 array of shape (rows, cols): row r is x
    sample r, column c is y sample c. The GIL is released while rendering;
    Ctrl-C stops the render between bands of rows.

    Raises ValueError or TypeError naming the argument at fault (a window
    whose far edge ``xmin + width`` or ``ymin + width`` overflows single
    precision is refused as ``width``), and RuntimeError ("threads: cannot
    start N threads: ...") when the system refuses to start the threads,
    as Python's threading module does.
    """
    return _region_call(_terragram.render_heights, np.float32, xmin, ymin, width, size, spiral, rows, cols,
                        threads)


def indices(xmin: float, ymin: float, width: float, size: int, *, spiral: str = "log",
            rows: Span = None, cols: Span = None, threads: Optional[int] = None) -> np.ndarray:
    """Palette indices (uint8, 0-255) of a window or region: the map
    command's PNG pixels. Same arguments and layout as ``heights``."""
    return _region_call(_terragram.render_indices, np.uint8, xmin, ymin, width, size, spiral, rows, cols,
                        threads)


def _palette_type(value) -> int:
    kind = _integer("palette", value)
    if not 0 <= kind < _terragram.palette_count:
        raise ValueError(f"palette: must be 0 to {_terragram.palette_count - 1}, got {kind}")
    return kind


def palette(type: int = 1) -> np.ndarray:  # noqa: A002 - the map command's word for it
    """The 256 colours of palette type 0..15 as a (256, 3) uint8 array of
    red, green, blue; type 1 is the map command's default."""
    return _terragram.palette(_palette_type(type))


def write_map(path: Union[str, bytes, os.PathLike], xmin: float, ymin: float, width: float, size: int,
              *, palette: int = 1, spiral: str = "log", threads: Optional[int] = None) -> None:
    """Write the map command's PNG of a whole window (size 1 .. 65535) to
    ``path``: byte for byte the file ``terragram`` writes for the same
    window, palette and spiral. The file appears complete or not at all.
    A path holding a NUL character is refused with ValueError, as open()
    refuses it; the other arguments are checked as in ``heights``. A file
    that cannot be written raises OSError as open() does (its subclass
    FileNotFoundError, PermissionError, IsADirectoryError..., with
    ``errno``, ``strerror`` and ``filename``)."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"path: expected a str, bytes or os.PathLike, got "
                        f"{type(path).__name__}")
    target = os.fspath(path)
    # The name goes to the system as bytes in the file system's encoding,
    # so any name open() takes is taken.
    target = os.fsencode(target)
    if not target:
        raise ValueError("path: empty")
    if b"\0" in target:
        raise ValueError("path: embedded null byte")
    kind = _palette_type(palette)
    x0 = _float32("xmin", xmin)
    y0 = _float32("ymin", ymin)
    w = _float32("width", width)
    _far_edges(x0, y0, w)
    n = _size(size)
    if n > MAX_PNG_SIZE:
        raise ValueError(f"size: a PNG holds at most {MAX_PNG_SIZE} samples a side, got {n}")
    _terragram.write_png(target, x0, y0, w, n, kind, _linear(spiral), _threads(threads),
                         _on_main_thread())


def sample_coordinates(min: float, width: float, size: int,  # noqa: A002
                       start: int = 0, stop: Optional[int] = None) -> np.ndarray:
    """The float32 coordinates of samples start .. stop - 1 of an axis that
    starts at ``min``, ``width`` wide, with ``size`` samples: the x values
    of a window's rows or the y values of its columns (for xarray)."""
    lo = _float32("min", min)
    w = _float32("width", width)
    n = _size(size)
    first, last = _span("start, stop", (start, n if stop is None else stop), n)
    return _terragram.sample_coordinates(lo, w, n, first, last - first)
