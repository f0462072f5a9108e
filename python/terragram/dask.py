"""Lazy Dask arrays of terragram windows of any size.

Each chunk is one engine call for its region of the window's sample grid,
so the chunks render on whatever workers the Dask client has (threads,
processes or a cluster) and the array equals the direct call bit for bit.

A window here may be larger than a PNG (up to 2**24 samples a side). The
samples follow the same rule at every size: sample i of an axis is
``float32(i) * step + min`` with ``step = ((min + width) - min) / size`` in
single precision. A window of 65535 samples or fewer is therefore exactly
the map command's map; a larger one is a finer grid over its own window
(its step is smaller), not an extension of a smaller map.
"""

from __future__ import annotations

import numbers
from typing import Optional, Tuple, Union

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

import terragram

__all__ = ["heights", "indices"]

Chunks = Union[int, Tuple[int, int], Tuple[Tuple[int, ...], Tuple[int, ...]], str]


def _render_chunk(kind: str, xmin, ymin, width, size: int, spiral: str,
                  rows: Tuple[int, int], cols: Tuple[int, int], threads: int) -> np.ndarray:
    if rows[0] == rows[1] or cols[0] == cols[1]:
        dtype = np.float32 if kind == "heights" else np.uint8
        return np.empty((rows[1] - rows[0], cols[1] - cols[0]), dtype=dtype)
    render = terragram.heights if kind == "heights" else terragram.indices
    return render(xmin, ymin, width, size, spiral=spiral, rows=rows, cols=cols, threads=threads)


def _chunk_size(name: str, value) -> None:
    """One chunk length as dask.array takes it: a positive integer, or -1
    or None for the whole axis; strings ("auto", "64 MiB") are Dask's."""
    if value is None or isinstance(value, str):
        return
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, np.integer)):
        if isinstance(value, numbers.Real) and float(value).is_integer() and value >= 1:
            return  # dask takes 512.0 as 512
        raise TypeError(f"{name}: expected a positive integer, -1, None or a Dask size "
                        f"string, got {value!r}")
    if value == 0 or value < -1:
        raise ValueError(f"{name}: chunks must be at least 1 sample (or -1 for the whole "
                         f"axis), got {value}")


def _chunks(chunks: Chunks, shape: Tuple[int, int], dtype) -> Tuple[Tuple[int, ...], ...]:
    """Dask's normal form of `chunks` for `shape`, every bad value refused
    here with a message that names it, not deep inside Dask."""
    if isinstance(chunks, (tuple, list)):
        if len(chunks) != 2:
            raise ValueError(f"chunks: expected one size or one per axis (2), got {len(chunks)}")
        for axis, part in zip(("rows", "cols"), chunks):
            if isinstance(part, (tuple, list)):
                for block in part:
                    if isinstance(block, bool) or not isinstance(block, (numbers.Integral, np.integer)) \
                            or block < 0:
                        raise ValueError(f"chunks: the {axis} block sizes must be integers of "
                                         f"at least 0, got {block!r}")
            else:
                _chunk_size("chunks", part)
    elif not isinstance(chunks, dict):
        _chunk_size("chunks", chunks)
    try:
        return da.core.normalize_chunks(chunks, shape, dtype=dtype)
    except (ValueError, TypeError, ZeroDivisionError) as error:
        raise ValueError(f"chunks: {error}") from None


def _array(kind: str, dtype, xmin, ymin, width, size, chunks, spiral, rows, cols,
           threads) -> da.Array:
    # Check every argument now, in the caller's thread, not on a worker.
    x0 = terragram._float32("xmin", xmin)
    y0 = terragram._float32("ymin", ymin)
    w = terragram._float32("width", width)
    terragram._far_edges(x0, y0, w)
    n = terragram._size(size)
    terragram._linear(spiral)
    if threads is not None:
        terragram._threads(threads)
    r0, r1 = terragram._span("rows", rows, n)
    c0, c1 = terragram._span("cols", cols, n)
    normal = _chunks(chunks, (r1 - r0, c1 - c0), dtype)
    name = f"terragram-{kind}-" + tokenize(kind, x0, y0, w, n, spiral, (r0, r1), (c0, c1),
                                            normal, threads)
    row_starts = (r0 + np.cumsum((0,) + normal[0])).tolist()
    col_starts = (c0 + np.cumsum((0,) + normal[1])).tolist()
    graph = {}
    for i in range(len(normal[0])):
        span_rows = (row_starts[i], row_starts[i + 1])
        for j in range(len(normal[1])):
            span_cols = (col_starts[j], col_starts[j + 1])
            graph[(name, i, j)] = (_render_chunk, kind, float(x0), float(y0), float(w), n, spiral,
                                   span_rows, span_cols, threads)
    layer = HighLevelGraph.from_collections(name, graph, dependencies=())
    return da.Array(layer, name, normal, dtype=dtype, meta=np.empty((0, 0), dtype=dtype))


def heights(xmin: float, ymin: float, width: float, size: int, *, chunks: Chunks = 4096,
            spiral: str = "log", rows: terragram.Span = None, cols: terragram.Span = None,
            threads: Optional[int] = 1) -> da.Array:
    """A lazy float32 Dask array of the shaped heights of a window of
    ``size`` x ``size`` samples (up to 2**24 a side), or of the region
    ``rows`` x ``cols`` of it (slices as numpy takes them, or (start, stop)
    pairs, as in ``terragram.heights``), in chunks of ``chunks`` (anything
    ``dask.array`` accepts: 4096, (3000, 7000), explicit block sizes,
    "auto"). The chunks start at the region's first sample, so they are
    regular and the array writes to Zarr as it is. Row r is x sample r of
    the region, column c is y sample c. ``threads`` is each chunk's render
    threads (1: Dask's workers give the parallelism; None: every core per
    chunk). Every argument is checked here, before Dask sees it."""
    return _array("heights", np.float32, xmin, ymin, width, size, chunks, spiral, rows, cols,
                  threads)


def indices(xmin: float, ymin: float, width: float, size: int, *, chunks: Chunks = 4096,
            spiral: str = "log", rows: terragram.Span = None, cols: terragram.Span = None,
            threads: Optional[int] = 1) -> da.Array:
    """A lazy uint8 Dask array of palette indices; see ``heights``."""
    return _array("indices", np.uint8, xmin, ymin, width, size, chunks, spiral, rows, cols,
                  threads)
