#!/bin/sh
# Builds the C example against the installed libterragram with pkg-config,
# then renders a map to standard output, ready for the next command of a
# pipeline:
#   examples/shell/render.sh [PALETTE log|lin XMIN YMIN WIDTH SIZE] > map.png
#   examples/shell/render.sh 3 lin -2000 -2000 4000 256 | sha256sum
set -eu
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046  # pkg-config's words must split
${CC:-cc} -std=c99 -O2 ${CFLAGS:-} "$here/../c/render_map.c" -o "$work/render_map" ${LDFLAGS:-} \
  $(pkg-config --cflags --libs terragram)
if [ $# -eq 0 ]; then set -- 1 log -2000 -2000 4000 512; fi
"$work/render_map" "$@"
