#!/usr/bin/env bash
# A real one-node Slurm cluster on loopback, in a temporary folder: a munge
# key and munged, slurmctld and slurmd with a small slurm.conf. It runs
# deploy/slurm/pyramid.sbatch as a job array of 4 tasks (no --shard: the
# parts come from Slurm's variables), merges the parts and checks that the
# result is byte for byte the archive one process writes. Everything it
# started is stopped on the way out. Missing Slurm or munge fail the test.
#   slurm_cluster.sh TERRAGRAM_EXPORT SOURCE_DIR
set -euo pipefail
export_bin=$(realpath "$1")
source_dir=$(realpath "$2")

for tool in munged mungekey slurmctld slurmd sbatch sinfo scontrol python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found (scripts/setup-tests.sh installs it)"; exit 1; }
done

work=$(mktemp -d /tmp/terragram-slurm-XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do [ -f "$log" ] && { echo "== $log"; tail -n 30 "$log"; }; done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# A port free now, below the kernel's range for the source ports of outgoing
# connections: a port from that range (what binding port 0 gives) can be
# taken by any connection, the daemons' own included, before the daemon
# binds it. The arguments are ports already chosen.
free_port() {
  python3 - "$@" <<'PY'
import random, socket, sys
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
chosen = {int(port) for port in sys.argv[1:]}
for _ in range(1000):
    port = random.randint(max(1024, min(10000, low - 1000)), max(1025, low - 1))
    if port in chosen:
        continue
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
else:
    sys.exit("no free port below " + str(low))
PY
}

# munge: a fresh key, a daemon on a socket of our own.
mungekey --create --keyfile "$work/munge.key" >/dev/null
chmod 400 "$work/munge.key"
munged --foreground --force --key-file="$work/munge.key" --socket="$work/munge.socket" \
  --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munged.seed" \
  2>>"$work/munged.out" &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/munge.socket" ] && break; sleep 0.1; done
[ -S "$work/munge.socket" ] || { echo "FAIL: munged did not start"; exit 1; }

host=$(hostname -s)
user=$(id -un)
cpus=$(nproc)
mkdir -p "$work/state" "$work/spool" "$work/parts"
slurmctld_port=$(free_port)
slurmd_port=$(free_port "$slurmctld_port")
cat >"$work/slurm.conf" <<CONF
ClusterName=terragramtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$slurmctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$work/slurm.conf"

slurmctld -D -c -i -f "$SLURM_CONF" 2>>"$work/slurmctld.out" &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$host" 2>>"$work/slurmd.out" &
pids+=($!)

state=""
for _ in $(seq 300); do
  state=$(sinfo -h -n "$host" -o %T 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.2
done
[ "$state" = idle ] || { echo "FAIL: the node is not ready (state '$state')"; exit 1; }

# The pyramid as a job array, exactly as deploy/slurm/pyramid.sbatch runs it.
window="-2000 -2000 4000"
zooms=0-4
(
  cd "$work"
  env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX \
    TERRAGRAM_EXPORT="$export_bin" PARTS="$work/parts" WINDOW="$window" ZOOMS="$zooms" PALETTE=3 \
    sbatch --wait --array=0-3 --cpus-per-task=1 --output="$work/task-%a.log" \
    "$source_dir/deploy/slurm/pyramid.sbatch" >"$work/sbatch.out"
) || { echo "FAIL: sbatch --wait failed"; cat "$work"/task-*.log 2>/dev/null; exit 1; }

ls "$work/parts"
[ "$(ls "$work/parts" | wc -l)" -eq 4 ] || { echo "FAIL: not 4 parts"; exit 1; }
env -u SLURM_ARRAY_TASK_ID "$export_bin" merge "$work/merged.pmtiles" "$work"/parts/part-*.pmtiles
# shellcheck disable=SC2086
env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX \
  "$export_bin" pyramid "$work/whole.pmtiles" $window --zooms "$zooms" --palette 3
cmp "$work/merged.pmtiles" "$work/whole.pmtiles"
# Each task wrote its own part of 4.
for k in 0 1 2 3; do
  grep -q "\"part\":{\"index\":$k,\"count\":4}" <(python3 -c '
import gzip, struct, sys
data = open(sys.argv[1], "rb").read()
offset, length = struct.unpack_from("<QQ", data, 24)
sys.stdout.write(gzip.decompress(data[offset:offset + length]).decode())' "$work/parts/part-$k.pmtiles") ||
    { echo "FAIL: part-$k.pmtiles is not part $k of 4"; exit 1; }
done
# The same script with DEM=1 writes elevation tiles.
mkdir -p "$work/dem-parts"
(
  cd "$work"
  env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX \
    TERRAGRAM_EXPORT="$export_bin" PARTS="$work/dem-parts" WINDOW="$window" ZOOMS=0-2 DEM=1 \
    sbatch --wait --array=0-1 --cpus-per-task=1 --output="$work/dem-task-%a.log" \
    "$source_dir/deploy/slurm/pyramid.sbatch" >"$work/sbatch-dem.out"
) || { echo "FAIL: sbatch --wait failed (DEM=1)"; cat "$work"/dem-task-*.log 2>/dev/null; exit 1; }
env -u SLURM_ARRAY_TASK_ID "$export_bin" merge "$work/merged-dem.pmtiles" "$work"/dem-parts/part-*.pmtiles
env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX \
  "$export_bin" pyramid "$work/whole-dem.pmtiles" $window --zooms 0-2 --dem
cmp "$work/merged-dem.pmtiles" "$work/whole-dem.pmtiles"
echo "PASS: 4 array tasks merged into the one-process archive's bytes; the same for elevation tiles"
