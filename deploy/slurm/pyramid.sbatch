#!/bin/bash
# A tile pyramid as a Slurm job array: each array task renders its part of
# the tiles (terragram-export reads SLURM_ARRAY_TASK_ID and
# SLURM_ARRAY_TASK_COUNT itself) on the CPUs Slurm gives it; a retried
# task rewrites its part with the same bytes. When every task is done,
# merge the parts:
#
#   PARTS=$PWD/parts WINDOW="-2000 -2000 4000" ZOOMS=0-8 sbatch --wait deploy/slurm/pyramid.sbatch
#   terragram-export merge world.pmtiles parts/part-*.pmtiles
#
# or let Slurm start the merge:
#
#   job=$(sbatch --parsable deploy/slurm/pyramid.sbatch)
#   sbatch --dependency=afterok:$job --wrap \
#     'terragram-export merge world.pmtiles parts/part-*.pmtiles'
#
# Fitting the cluster: by default the array has 8 tasks of one CPU each,
# which any node runs (a 2-CPU node two at a time). Slurm reads the array
# and the CPUs a task from its own variables or options, which override the
# lines below; the program then takes as many threads as its task has CPUs:
#
#   SBATCH_ARRAY_INX=0-63 sbatch --cpus-per-task=4 --wait deploy/slurm/pyramid.sbatch
#
# The array must run 0 to N-1 (or any contiguous range) without a step.
# Give each pyramid a folder of parts of its own: merge refuses parts of
# another array size or another pyramid left in the folder.
# The settings below are read from the environment that sbatch passes on:
#   TERRAGRAM_EXPORT  the program (default: terragram-export on PATH)
#   PARTS             the folder for the parts, shared by all nodes (default: parts)
#   WINDOW            XMIN YMIN WIDTH (default: -2000 -2000 4000)
#   ZOOMS             A-B (default: 0-10)
#   PALETTE, SPIRAL   (default: 1, log)
#   DEM               1 for elevation tiles (--dem) instead of palette tiles
#SBATCH --job-name=terragram-pyramid
#SBATCH --array=0-7
#SBATCH --cpus-per-task=1
#SBATCH --output=pyramid-%A_%a.log
set -euo pipefail
fail() {
  echo "pyramid.sbatch: $*" >&2
  exit 1
}
program=${TERRAGRAM_EXPORT:-terragram-export}
if ! path=$(command -v -- "$program") || [ ! -x "$path" ]; then
  if [ -n "${TERRAGRAM_EXPORT:-}" ]; then
    fail "TERRAGRAM_EXPORT=$program is not a program this node can run;" \
      "set it to the path of terragram-export on the nodes"
  fi
  fail "terragram-export is not on PATH ($PATH) on node $(hostname);" \
    "install it on every node, or set TERRAGRAM_EXPORT=/path/to/terragram-export when you submit"
fi
[ -n "${SLURM_ARRAY_TASK_ID:-}" ] ||
  fail "not a task of a Slurm job array: submit this script with sbatch (it sets --array)"
threads=${SLURM_CPUS_ON_NODE:-${SLURM_CPUS_PER_TASK:-1}}
parts=${PARTS:-parts}
read -r xmin ymin width <<<"${WINDOW:--2000 -2000 4000}"
layer=(--palette "${PALETTE:-1}")
if [ "${DEM:-0}" = 1 ]; then layer=(--dem); fi
mkdir -p "$parts"
run=("$path" pyramid "$parts/part-$SLURM_ARRAY_TASK_ID.pmtiles" "$xmin" "$ymin" "$width"
     --zooms "${ZOOMS:-0-10}" "${layer[@]}" --spiral "${SPIRAL:-log}" --threads "$threads")
echo "task $SLURM_ARRAY_TASK_ID of array job ${SLURM_ARRAY_JOB_ID:-?} on $(hostname): ${run[*]}"
exec "${run[@]}"
