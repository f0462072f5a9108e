#!/bin/sh
# The Python package as `cmake --install` lays it out: installed alone (its
# component) under a fresh prefix, imported from there by the interpreter
# it was built for, far from the build and source trees.
#   installed_check.sh BUILD_DIR PREFIX PYTHON
set -eu
build=$1 prefix=$2 python=$3
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" --component python >/dev/null
site="$prefix/lib/python3/dist-packages"
for f in __init__.py dask.py _terragram.pyi py.typed; do
  test -f "$site/terragram/$f" || { echo "missing $site/terragram/$f" >&2; exit 1; }
done
cd /
env -u PYTHONPATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import os, sys, terragram, terragram.dask
site = sys.argv[1]
assert terragram.__file__.startswith(site), terragram.__file__
assert terragram._terragram.__file__.startswith(site), terragram._terragram.__file__
assert terragram.heights(-100, -10, 25, 64).shape == (64, 64)
print("import terragram", terragram.__version__, "from", os.path.dirname(terragram.__file__))
' "$site"
rm -rf "$prefix"
