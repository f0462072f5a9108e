#!/bin/bash
# A tile pyramid as a Slurm job array: each array task renders its part of
# the tiles (terragram-export reads SLURM_ARRAY_TASK_ID and
# SLURM_ARRAY_TASK_COUNT itself); a retried task rewrites its part with
# the same bytes. When every task is done, merge the parts:
#
#   sbatch --wait deploy/slurm/pyramid.sbatch
#   terragram-export merge world.pmtiles parts/part-*.pmtiles
#
# or let Slurm start the merge:
#
#   job=$(sbatch --parsable deploy/slurm/pyramid.sbatch)
#   sbatch --dependency=afterok:$job --wrap \
#     'terragram-export merge world.pmtiles parts/part-*.pmtiles'
#
# The array must run 0 to N-1 (or any contiguous range) without a step.
# The settings below are read from the environment that sbatch passes on:
#   TERRAGRAM_EXPORT  the program (default: terragram-export on PATH)
#   PARTS             the folder for the parts, shared by all nodes (default: parts)
#   WINDOW            XMIN YMIN WIDTH (default: -2000 -2000 4000)
#   ZOOMS             A-B (default: 0-10)
#   PALETTE, SPIRAL   (default: 1, log)
#   DEM               1 for elevation tiles (--dem) instead of palette tiles
#SBATCH --job-name=terragram-pyramid
#SBATCH --array=0-15
#SBATCH --cpus-per-task=4
#SBATCH --output=pyramid-%A_%a.log
set -euo pipefail
program=${TERRAGRAM_EXPORT:-terragram-export}
parts=${PARTS:-parts}
read -r xmin ymin width <<<"${WINDOW:--2000 -2000 4000}"
layer=(--palette "${PALETTE:-1}")
if [ "${DEM:-0}" = 1 ]; then layer=(--dem); fi
mkdir -p "$parts"
exec "$program" pyramid "$parts/part-$SLURM_ARRAY_TASK_ID.pmtiles" "$xmin" "$ymin" "$width" \
  --zooms "${ZOOMS:-0-10}" "${layer[@]}" --spiral "${SPIRAL:-log}" \
  --threads "${SLURM_CPUS_PER_TASK:-1}"
