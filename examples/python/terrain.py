#!/usr/bin/python3
"""terragram from Python: a map saved with Pillow, a 16-bit heightmap, and
an overview of a Dask array far larger than memory.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/terrain.py OUTDIR [SIZE]

SIZE is the Dask array's side (default 100000: 10**10 samples, which takes
minutes on a few cores; pass a smaller one for a quick look).
"""

import sys
from pathlib import Path

import dask
import matplotlib
import numpy as np
import xarray as xr
from PIL import Image

import terragram
import terragram.dask

matplotlib.use("Agg")  # files only, no display


def main(outdir: Path, size: int) -> None:
    outdir.mkdir(parents=True, exist_ok=True)

    # 1. A window as the map command draws it: palette indices and palette 3.
    window = (-500.0, -500.0, 1000.0, 512)
    image = Image.fromarray(terragram.indices(*window), mode="P")
    image.putpalette(terragram.palette(3).tobytes())
    image.save(outdir / "map.png")

    # 2. The same window's shaped heights as a 16-bit greyscale heightmap,
    #    stretched over this window's own range. The sample that lies
    #    exactly on the origin (here row 256, column 256) has no height with
    #    the logarithmic spiral (NaN): it is drawn as the lowest grey.
    heights = terragram.heights(*window)
    low, high = float(np.nanmin(heights)), float(np.nanmax(heights))
    scaled = np.nan_to_num((heights.astype(np.float64) - low) / max(high - low, 1e-30), nan=0.0)
    Image.fromarray(np.round(scaled * 65535).astype(np.uint16)).save(outdir / "heights16.png")

    # 3. A Dask array of size x size heights (100000 x 100000 is 40 GB of
    #    float32), rendered chunk by chunk and averaged down to an overview
    #    of about 1000 x 1000 that fits anywhere.
    big = terragram.dask.heights(-50_000.0, -50_000.0, 100_000.0, size, chunks=4096)
    factor = max(1, size // 1000)
    x = terragram.sample_coordinates(-50_000.0, 100_000.0, size)
    y = terragram.sample_coordinates(-50_000.0, 100_000.0, size)
    field = xr.DataArray(big, dims=("x", "y"), coords={"x": x, "y": y}, name="height")
    with dask.config.set(scheduler="threads"):
        overview = field.coarsen(x=factor, y=factor, boundary="trim").mean(skipna=True).compute()
    np.save(outdir / "overview.npy", overview.values)
    # Rows follow x, as in the map command's images: put x down the page.
    overview.plot.imshow(yincrease=False, cmap="terrain").figure.savefig(outdir / "overview.png")
    print(f"{outdir}: map.png, heights16.png, overview.npy and overview.png "
          f"({overview.shape[0]} x {overview.shape[1]} from {size} x {size})")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(Path(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) == 3 else 100_000)
