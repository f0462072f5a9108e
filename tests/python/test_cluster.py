"""A real Dask cluster: two memory-limited worker processes on 127.0.0.1
render a 32768 x 32768 float32 array (4 GiB, far more than a worker may
hold) into a Zarr store, whose chunks equal direct calls."""

import shutil

import dask.array as da
import numpy as np
import pytest
import zarr
from distributed import Client, LocalCluster, get_task_stream

import terragram
import terragram.dask

WINDOW = (-16384.0, -9000.0, 32768.0, 32768)
CHUNK = 4096

# Blocks (i, j) of the 8 x 8 grid: corners, edges, the middle.
CHECKED_BLOCKS = [(0, 0), (0, 7), (7, 0), (7, 7), (3, 4), (4, 3), (5, 1), (2, 6)]


def local_cluster(memory_limit):
    return LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=None, memory_limit=memory_limit)


@pytest.fixture
def cluster():
    with local_cluster("600MB") as local:
        with Client(local, timeout="120s") as client:
            yield client


@pytest.fixture
def small_cluster():
    with local_cluster("300MiB") as local:
        with Client(local, timeout="120s") as client:
            yield client


def test_cluster_renders_a_4_gib_array_to_zarr(cluster, tmp_path):
    info = cluster.scheduler_info()
    workers = info["workers"]
    assert len(workers) == 2
    assert all(w["host"] == "127.0.0.1" for w in workers.values())
    assert all(w["memory_limit"] == 600_000_000 for w in workers.values())

    lazy = terragram.dask.heights(*WINDOW, chunks=CHUNK)
    assert lazy.nbytes == 32768 * 32768 * 4
    store = tmp_path / "heights.zarr"
    # Bounded by the ctest timeout (python/CMakeLists.txt).
    with get_task_stream(cluster) as stream:
        lazy.to_zarr(str(store), compute=True)
    # Both workers rendered chunks.
    renderers = {task["worker"] for task in stream.data if "terragram-heights" in task["key"]}
    assert len(renderers) == 2, renderers

    stored = zarr.open(str(store), mode="r")
    assert stored.shape == (32768, 32768) and stored.dtype == np.float32
    assert stored.chunks == (CHUNK, CHUNK)
    for i, j in CHECKED_BLOCKS:
        rows = (i * CHUNK, (i + 1) * CHUNK)
        cols = (j * CHUNK, (j + 1) * CHUNK)
        direct = terragram.heights(*WINDOW, rows=rows, cols=cols)
        block = stored[rows[0]:rows[1], cols[0]:cols[1]]
        assert np.array_equal(block.view(np.uint32), direct.view(np.uint32)), (i, j)
    # One odd window across four chunks through dask as well.
    across = da.from_zarr(str(store))[4000:4200, 8100:8250].compute()
    direct = terragram.heights(*WINDOW, rows=(4000, 4200), cols=(8100, 8250))
    assert np.array_equal(across.view(np.uint32), direct.view(np.uint32))

    shutil.rmtree(store)
    assert not store.exists()


def test_a_region_goes_to_zarr_as_it_is_on_small_workers(small_cluster, tmp_path):
    """rows= and cols= give a region whose chunks start at its first sample:
    regular, so it writes to Zarr with no rechunking, on workers that may
    each hold 300 MiB while the region is 366 MiB."""
    workers = small_cluster.scheduler_info()["workers"]
    assert all(w["memory_limit"] == 300 * 2**20 for w in workers.values())
    rows, cols = slice(5000, 17000), slice(-8000, None)
    lazy = terragram.dask.heights(*WINDOW, chunks=2048, rows=rows, cols=cols)
    assert lazy.shape == (12000, 8000)
    assert lazy.nbytes > 300 * 2**20
    assert all(c == 2048 for c in lazy.chunks[0][:-1] + lazy.chunks[1][:-1])
    store = tmp_path / "region.zarr"
    lazy.to_zarr(str(store), compute=True)

    stored = zarr.open(str(store), mode="r")
    assert stored.shape == (12000, 8000) and stored.chunks == (2048, 2048)
    n = WINDOW[3]
    direct = terragram.heights(*WINDOW, rows=(5000, 17000), cols=(n - 8000, n))
    assert np.array_equal(stored[:].view(np.uint32), direct.view(np.uint32))
    shutil.rmtree(store)
