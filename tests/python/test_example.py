"""The example script runs and its files hold what it says."""

import os
import subprocess
import sys

import numpy as np
from PIL import Image

import terragram
from conftest import SOURCE_DIR, png_pixels_and_palette


def test_example_writes_map_heightmap_and_overview(tmp_path):
    script = SOURCE_DIR / "examples/python/terrain.py"
    run = subprocess.run([sys.executable, str(script), str(tmp_path), "2500"],
                         capture_output=True, text=True, timeout=600, env=os.environ.copy())
    assert run.returncode == 0, run.stderr

    window = (-500.0, -500.0, 1000.0, 512)
    pixels, colours = png_pixels_and_palette(tmp_path / "map.png")
    np.testing.assert_array_equal(pixels, terragram.indices(*window))
    np.testing.assert_array_equal(colours, terragram.palette(3))

    png = (tmp_path / "heights16.png").read_bytes()
    assert png[24] == 16 and png[25] == 0, "not a 16-bit greyscale PNG"  # IHDR depth, colour
    with Image.open(tmp_path / "heights16.png") as image:
        grey = np.asarray(image)
    assert grey.shape == (512, 512)
    assert grey.min() == 0 and grey.max() == 65535
    heights = terragram.heights(*window)
    # The heightmap keeps the heights' order.
    low, high = np.unravel_index(np.nanargmin(heights), heights.shape), \
        np.unravel_index(np.nanargmax(heights), heights.shape)
    assert grey[low] == 0 and grey[high] == 65535
    assert np.isnan(heights[256, 256]) and grey[256, 256] == 0  # the origin

    overview = np.load(tmp_path / "overview.npy")
    assert overview.shape == (1250, 1250)  # 2500 // 1000 = 2: blocks of 2 x 2
    block = terragram.heights(-50_000.0, -50_000.0, 100_000.0, 2500, rows=(600, 602),
                              cols=(1800, 1802))
    np.testing.assert_allclose(overview[300, 900], np.nanmean(block.astype(np.float64)),
                               rtol=1e-5, atol=1e-4)
    assert (tmp_path / "overview.png").stat().st_size > 0
