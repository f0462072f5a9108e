"""Lazy Dask arrays equal the direct call, whatever the chunks."""

import dask
import dask.array as da
import numpy as np
import pytest
import xarray as xr

import terragram
import terragram.dask

WINDOW = (-3500.0, -1200.5, 7000.0, 9000)


@pytest.fixture(scope="module")
def whole():
    return terragram.heights(*WINDOW)


@pytest.mark.parametrize("chunks, grid", [
    (1000, (9, 9)),
    (4096, (3, 3)),
    ((3000, 7000), (3, 2)),
])
def test_computed_array_equals_the_direct_call(whole, chunks, grid):
    lazy = terragram.dask.heights(*WINDOW, chunks=chunks)
    assert isinstance(lazy, da.Array)
    assert lazy.dtype == np.float32 and lazy.shape == (9000, 9000)
    assert lazy.numblocks == grid
    # One engine call per chunk: the graph holds exactly one task a block.
    assert len(dict(lazy.__dask_graph__())) == grid[0] * grid[1]
    computed = lazy.compute(scheduler="threads")
    assert computed.dtype == np.float32 and computed.shape == whole.shape
    np.testing.assert_array_equal(computed.view(np.uint32), whole.view(np.uint32))


def test_indices_and_slices_of_the_lazy_array():
    window = (100.0, -300.0, 800.0, 2500)
    lazy = terragram.dask.indices(*window, chunks=(700, 900), spiral="linear")
    assert lazy.dtype == np.uint8
    direct = terragram.indices(*window, spiral="linear")
    np.testing.assert_array_equal(lazy.compute(), direct)
    np.testing.assert_array_equal(lazy[1399:2101, 5:1799].compute(), direct[1399:2101, 5:1799])


def test_a_window_beyond_a_png_stays_lazy_and_its_chunks_are_regions():
    window = (-5e4, -5e4, 1e5, 100_000)
    lazy = terragram.dask.heights(*window)
    assert lazy.shape == (100_000, 100_000) and lazy.chunksize == (4096, 4096)
    corner = lazy[99_990:, 65_530:65_540].compute()
    direct = terragram.heights(*window, rows=(99_990, 100_000), cols=(65_530, 65_540))
    np.testing.assert_array_equal(corner.view(np.uint32), direct.view(np.uint32))


def test_same_arguments_same_name_other_arguments_other_name():
    a = terragram.dask.heights(*WINDOW)
    assert a.name == terragram.dask.heights(*WINDOW).name
    assert a.name != terragram.dask.heights(*WINDOW, spiral="linear").name
    assert a.name != terragram.dask.indices(*WINDOW).name
    assert a.name != terragram.dask.heights(-3500.0, -1200.5, 7000.0, 9001).name


def test_zarr_round_trip_and_xarray_coordinates(tmp_path):
    window = (-64.0, 32.0, 512.0, 1500)
    lazy = terragram.dask.heights(*window, chunks=512)
    store = tmp_path / "heights.zarr"
    with dask.config.set(scheduler="threads"):
        lazy.to_zarr(str(store))
    stored = da.from_zarr(str(store))
    assert stored.chunksize == (512, 512)
    direct = terragram.heights(*window)
    np.testing.assert_array_equal(stored.compute().view(np.uint32), direct.view(np.uint32))

    x = terragram.sample_coordinates(window[0], window[2], window[3])
    y = terragram.sample_coordinates(window[1], window[2], window[3])
    field = xr.DataArray(lazy, dims=("x", "y"), coords={"x": x, "y": y}, name="height")
    # Picking a sample by its coordinates gives that sample.
    picked = field.sel(x=x[1234], y=y[77]).compute()
    assert picked.values.tobytes() == direct[1234, 77].tobytes()
    overview = field.coarsen(x=100, y=100, boundary="trim").mean().compute()
    assert overview.shape == (15, 15)
    np.testing.assert_allclose(overview.values[3, 4],
                               direct[300:400, 400:500].astype(np.float64).mean(), rtol=1e-5)
