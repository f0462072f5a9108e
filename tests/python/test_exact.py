"""The module's arrays are the engine's bits: against the library called
directly, against the terragram program's PNGs, and region against whole."""

import numpy as np
import pytest

import terragram
from conftest import engine, png_pixels_and_palette


def test_golden_maps_equal_the_engine_and_the_program(golden_map, tmp_path):
    m = golden_map
    window = (m.xmin, m.ymin, m.width, m.size)
    heights = terragram.heights(*window, spiral=m.spiral)
    indices = terragram.indices(*window, spiral=m.spiral)

    assert heights.dtype == np.float32 and indices.dtype == np.uint8
    assert heights.shape == indices.shape == (m.size, m.size)
    assert heights.flags.c_contiguous and indices.flags.c_contiguous
    np.testing.assert_array_equal(heights.view(np.uint32),
                                  engine("heights", *window, spiral=m.spiral).view(np.uint32))
    np.testing.assert_array_equal(indices, engine("indices", *window, spiral=m.spiral))

    program_png = m.render(tmp_path)
    pixels, colours = png_pixels_and_palette(tmp_path / m.output)
    np.testing.assert_array_equal(indices, pixels)
    np.testing.assert_array_equal(terragram.palette(m.palette), colours)

    written = tmp_path / "from-python.png"
    terragram.write_map(written, *window, palette=m.palette, spiral=m.spiral)
    assert written.read_bytes() == program_png


WINDOW = (-500.0, -437.25, 1000.0, 263)

# (rows, cols) of the window above: edges, single rows and columns, slices
# with open ends, tuples and lists.
ODD_REGIONS = [
    ((0, 1), (0, 1)),
    ((262, 263), (262, 263)),
    ((0, 263), (131, 132)),
    ((17, 18), (0, 263)),
    ((5, 200), (77, 263)),
    (slice(None, 3), slice(250, None)),
    (slice(100, 101), slice(None)),
    ([9, 250], [1, 262]),
    (slice(0, 263, 1), (200, 201)),
]


@pytest.mark.parametrize("rows, cols", ODD_REGIONS, ids=repr)
@pytest.mark.parametrize("spiral", ["log", "linear"])
def test_region_equals_the_slice_of_the_whole(rows, cols, spiral):
    whole_h = terragram.heights(*WINDOW, spiral=spiral, threads=1)
    whole_i = terragram.indices(*WINDOW, spiral=spiral, threads=1)
    as_slice = tuple(s if isinstance(s, slice) else slice(*s) for s in (rows, cols))
    part_h = terragram.heights(*WINDOW, spiral=spiral, rows=rows, cols=cols)
    part_i = terragram.indices(*WINDOW, spiral=spiral, rows=rows, cols=cols)
    assert part_h.flags.c_contiguous and part_h.shape == whole_h[as_slice].shape
    np.testing.assert_array_equal(part_h.view(np.uint32), whole_h[as_slice].view(np.uint32))
    np.testing.assert_array_equal(part_i, whole_i[as_slice])


def test_region_of_a_window_beyond_a_png_equals_the_engine():
    window = (-3000.0, 1234.5, 6000.0, 100_000)
    rows, cols = (99_000, 99_100), (65_500, 65_700)
    part = terragram.heights(*window, rows=rows, cols=cols)
    np.testing.assert_array_equal(part.view(np.uint32),
                                  engine("heights", *window, rows=rows, cols=cols).view(np.uint32))


@pytest.mark.parametrize("threads", [1, 2, 3, None])
def test_thread_counts_give_the_same_bits(threads):
    window = (-2000.0, -2000.0, 4000.0, 300)
    reference = engine("heights", *window, threads=1)
    np.testing.assert_array_equal(terragram.heights(*window, threads=threads).view(np.uint32),
                                  reference.view(np.uint32))


def test_sample_coordinates_are_the_windows_samples():
    np.testing.assert_array_equal(terragram.sample_coordinates(-100, 25, 4),
                                  np.array([-100, -93.75, -87.5, -81.25], dtype=np.float32))
    # A one-sample window lies on its min: the height there is the big
    # window's sample at the same coordinates.
    xmin, ymin, width, size = -731.5, 402.25, 1900.0, 977
    xs = terragram.sample_coordinates(xmin, width, size)
    ys = terragram.sample_coordinates(ymin, width, size, 300, 977)
    assert xs.dtype == np.float32 and xs.shape == (977,) and ys.shape == (677,)
    whole = terragram.heights(xmin, ymin, width, size)
    for r, c in [(0, 300), (1, 301), (976, 976), (500, 777), (313, 301)]:
        one = terragram.heights(xs[r], ys[c - 300], width, 1)
        assert one.shape == (1, 1)
        assert one[0, 0].tobytes() == whole[r, c].tobytes(), (r, c)


def test_palettes_are_256_colours():
    for kind in range(16):
        colours = terragram.palette(kind)
        assert colours.shape == (256, 3) and colours.dtype == np.uint8
    assert np.array_equal(terragram.palette(), terragram.palette(1))
    assert not np.array_equal(terragram.palette(1), terragram.palette(3))


def test_version_is_the_librarys():
    assert terragram.__version__
    assert all(part.isdigit() for part in terragram.__version__.split(".")[:3])
