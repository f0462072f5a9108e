"""The compiled engine calls behind the terragram package.

Use the package's functions (terragram.heights, terragram.indices, ...):
they check and name their arguments; these take them already checked.
Coordinates are world units in single precision; row r of every grid is x
sample r, column c is y sample c.
"""

import numpy as np
import numpy.typing as npt

version: str
"""The library's version, e.g. "0.4.0"."""
max_png_size: int
"""The largest whole window (and PNG), in samples a side: 65535."""
palette_count: int
"""Palette types are 0 .. palette_count - 1."""
max_threads: int
"""The most render threads a call takes: 256."""

def render_heights(xmin: float, ymin: float, width: float, size: int, row: int, col: int,
                   rows: int, cols: int, linear: bool, threads: int,
                   main_thread: bool) -> npt.NDArray[np.float32]:
    """Shaped heights of rows row .. row + rows - 1 and columns col .. col + cols - 1 of the
    window (size samples a side), as a (rows, cols) float32 array. linear: the linear spiral
    instead of the logarithmic one. threads: 0 for every core. main_thread: check for
    signals (Ctrl-C) between bands. Releases the GIL while rendering."""

def render_indices(xmin: float, ymin: float, width: float, size: int, row: int, col: int,
                   rows: int, cols: int, linear: bool, threads: int,
                   main_thread: bool) -> npt.NDArray[np.uint8]:
    """Palette indices (0-255) of the region, as a (rows, cols) uint8 array; see
    render_heights."""

def write_png(path: bytes, xmin: float, ymin: float, width: float, size: int, palette: int,
              linear: bool, threads: int, main_thread: bool) -> None:
    """The map command's PNG of the whole window (size 1 .. 65535) in palette type 0..15,
    written to path (the file system's bytes) under a temporary name and renamed into
    place. A file that cannot be written raises OSError (its subclass for the errno)."""

def palette(type: int) -> npt.NDArray[np.uint8]:
    """The 256 colours of palette type 0..15 as a (256, 3) uint8 array (red, green, blue)."""

def sample_coordinates(min: float, width: float, size: int, first: int,
                       count: int) -> npt.NDArray[np.float32]:
    """Coordinates of samples first .. first + count - 1 of an axis: float32(i) * step + min,
    step = ((min + width) - min) / size, in single precision."""

def quantise(height: float) -> int:
    """The palette index (0-255) of one shaped height."""
