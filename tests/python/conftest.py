"""Shared helpers of the Python module's tests: the engine's own answers
(engine_dump, built from the library's C++ interface), the terragram
program's maps, and the reviewed maps' table."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import terragram  # noqa: F401  (fails the run at once when the module is missing)


def _required_path(variable):
    value = os.environ.get(variable)
    if not value:
        raise RuntimeError(f"{variable} is not set: run these tests through ctest")
    return Path(value)


ENGINE_DUMP = _required_path("TERRAGRAM_ENGINE_DUMP")
TERRAGRAM = _required_path("TERRAGRAM_BINARY")
SOURCE_DIR = _required_path("TERRAGRAM_SOURCE_DIR")


def engine(kind, xmin, ymin, width, size, rows=None, cols=None, spiral="log", threads=1):
    """The region straight from the library, as a numpy array."""
    r0, r1 = rows if rows is not None else (0, size)
    c0, c1 = cols if cols is not None else (0, size)
    args = [str(ENGINE_DUMP), kind] + [repr(float(np.float32(v))) for v in (xmin, ymin, width)]
    args += [str(v) for v in (size, r0, c0, r1 - r0, c1 - c0)] + [spiral, str(threads)]
    out = subprocess.run(args, check=True, capture_output=True).stdout
    dtype = np.float32 if kind == "heights" else np.uint8
    return np.frombuffer(out, dtype=dtype).reshape(r1 - r0, c1 - c0)


class MapCommand:
    """One line of the reviewed maps' table: "m5a out.png XMIN YMIN WIDTH SIZE"."""

    def __init__(self, line):
        self.line = line
        word, self.output, *numbers = line.split()
        self.xmin, self.ymin, self.width = (float(v) for v in numbers[:3])
        self.size = int(numbers[3])
        digits = [c for c in word if c in "0123456789ABCDEF"]
        self.palette = int(digits[0], 16) if digits else 1
        self.spiral = "linear" if word.endswith("a") else "log"

    def __repr__(self):
        return self.line

    def render(self, directory):
        """Runs the terragram program; returns the PNG's bytes."""
        subprocess.run([str(TERRAGRAM), self.line], cwd=directory, check=True,
                       capture_output=True, timeout=300)
        return (Path(directory) / self.output).read_bytes()


def golden_maps():
    lines = (SOURCE_DIR / "tests/golden/maps.txt").read_text().splitlines()
    # Each line: the pixels' digest, the file's digest, the command.
    maps = [MapCommand(line.split("  ", 2)[2]) for line in lines if line and line[0] != "#"]
    assert maps, "no maps in tests/golden/maps.txt"
    return maps


def png_pixels_and_palette(path):
    with Image.open(path) as image:
        assert image.mode == "P", image.mode
        pixels = np.asarray(image, dtype=np.uint8).copy()
        colours = np.array(image.getpalette()[:768], dtype=np.uint8).reshape(256, 3)
    return pixels, colours


@pytest.fixture(params=golden_maps(), ids=repr)
def golden_map(request):
    return request.param
