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
    render = terragram.heights if kind == "heights" else terragram.indices
    return render(xmin, ymin, width, size, spiral=spiral, rows=rows, cols=cols, threads=threads)


def _array(kind: str, dtype, xmin, ymin, width, size, chunks, spiral, threads) -> da.Array:
    # Check every argument now, in the caller's thread, not on a worker.
    x0 = terragram._float32("xmin", xmin)
    y0 = terragram._float32("ymin", ymin)
    w = terragram._float32("width", width)
    terragram._far_edges(x0, y0, w)
    n = terragram._size(size)
    terragram._linear(spiral)
    if threads is not None:
        terragram._threads(threads)
    normal = da.core.normalize_chunks(chunks, (n, n), dtype=dtype)
    name = f"terragram-{kind}-" + tokenize(kind, x0, y0, w, n, spiral, normal, threads)
    row_starts = np.cumsum((0,) + normal[0]).tolist()
    col_starts = np.cumsum((0,) + normal[1]).tolist()
    graph = {}
    for i in range(len(normal[0])):
        rows = (row_starts[i], row_starts[i + 1])
        for j in range(len(normal[1])):
            cols = (col_starts[j], col_starts[j + 1])
            graph[(name, i, j)] = (_render_chunk, kind, float(x0), float(y0), float(w), n, spiral,
                                   rows, cols, threads)
    layer = HighLevelGraph.from_collections(name, graph, dependencies=())
    return da.Array(layer, name, normal, dtype=dtype, meta=np.empty((0, 0), dtype=dtype))


def heights(xmin: float, ymin: float, width: float, size: int, *, chunks: Chunks = 4096,
            spiral: str = "log", threads: Optional[int] = 1) -> da.Array:
    """A lazy float32 Dask array of the shaped heights of a window of
    ``size`` x ``size`` samples (up to 2**24 a side), in chunks of
    ``chunks`` (anything ``dask.array`` accepts: 4096, (3000, 7000),
    explicit block sizes). Row r is x sample r, column c is y sample c.
    ``threads`` is each chunk's render threads (1: Dask's workers give the
    parallelism; None: every core per chunk)."""
    return _array("heights", np.float32, xmin, ymin, width, size, chunks, spiral, threads)


def indices(xmin: float, ymin: float, width: float, size: int, *, chunks: Chunks = 4096,
            spiral: str = "log", threads: Optional[int] = 1) -> da.Array:
    """A lazy uint8 Dask array of palette indices; see ``heights``."""
    return _array("indices", np.uint8, xmin, ymin, width, size, chunks, spiral, threads)
