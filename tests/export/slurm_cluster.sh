#!/usr/bin/env bash
# A real one-node Slurm cluster on loopback, in a temporary folder: a munge
# key and munged, slurmctld and slurmd with a small slurm.conf whose node
# has 2 CPUs. On it, deploy/slurm/pyramid.sbatch runs
#  - as docs/export.md, the README and the script's own comment write it,
#    word for word, with terragram-export on PATH as an installed one is:
#    the default array fits the node, each task's threads are the CPUs of
#    its allocation, and the merged parts are byte for byte the archive one
#    process writes;
#  - with the array from SBATCH_ARRAY_INX, two CPUs a task and DEM=1: as
#    many parts, two threads each, the one-process elevation archive;
#  - without the program (not on PATH, or TERRAGRAM_EXPORT naming nothing):
#    every task fails at its start with a message that says what to do, and
#    no part is written.
# Everything it started is stopped on the way out. Missing Slurm or munge
# fail the test.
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
NodeName=$host NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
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

# Only the tools the batch script uses: no terragram-export on this PATH,
# whatever the machine has installed.
mkdir -p "$work/tools" "$work/bin"
for tool in bash hostname mkdir cat; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done
ln -s "$export_bin" "$work/bin/terragram-export"
sbatch_bin=$(command -v sbatch)
timeout_bin=$(command -v timeout)

# The part metadata's {"index":K,"count":N} of a part.
part_number() {
  python3 -c '
import gzip, json, struct, sys
data = open(sys.argv[1], "rb").read()
offset, length = struct.unpack_from("<QQ", data, 24)
part = json.loads(gzip.decompress(data[offset:offset + length]))["terragram"]["part"]
print(part["index"], part["count"])' "$1"
}

# Checks the parts in folder $1, the task logs matching $2, against N=$3
# parts, T=$4 threads a task.
check_parts() {
  local folder=$1 logs=$2 count=$3 threads=$4 k
  [ "$(ls "$folder" | wc -l)" -eq "$count" ] || { echo "FAIL: $(ls "$folder" | wc -l) parts in $folder, not $count"; exit 1; }
  for ((k = 0; k < count; k++)); do
    [ "$(part_number "$folder/part-$k.pmtiles")" = "$k $count" ] ||
      { echo "FAIL: $folder/part-$k.pmtiles is not part $k of $count"; exit 1; }
  done
  [ "$(cat $logs | grep -c -- "--threads $threads\$")" -eq "$count" ] ||
    { echo "FAIL: not every task ran with --threads $threads:"; cat $logs; exit 1; }
}

# 1. The documented command, word for word: the lines that start with
# "PARTS=" and "terragram-export merge" in docs/export.md's Slurm block,
# which the README and the script's comment must repeat.
mapfile -t documented < <(sed -n '/^ *PARTS=.*sbatch --wait deploy\/slurm\/pyramid.sbatch$/{p;n;p}' \
  "$source_dir/docs/export.md" | sed 's/^ *//')
[ "${#documented[@]}" -eq 2 ] && [[ ${documented[1]} == "terragram-export merge "* ]] ||
  { echo "FAIL: docs/export.md has no sbatch and merge command pair"; exit 1; }
for line in "${documented[@]}"; do
  grep -qxF "    $line" "$source_dir/README.md" || { echo "FAIL: README.md lacks: $line"; exit 1; }
  grep -qxF "#   $line" "$source_dir/deploy/slurm/pyramid.sbatch" ||
    { echo "FAIL: pyramid.sbatch's comment lacks: $line"; exit 1; }
done
echo "documented: ${documented[*]}"
# The window and zooms the command sets, for the one-process archive.
eval "$(python3 - "${documented[0]}" <<'PY'
import shlex, sys
settings = {"WINDOW": "-2000 -2000 4000", "ZOOMS": "0-10"}
for word in shlex.split(sys.argv[1]):
    if word == "sbatch":
        break
    name, _, value = word.partition("=")
    settings[name] = value
print(f"doc_window={shlex.quote(settings['WINDOW'])} doc_zooms={shlex.quote(settings['ZOOMS'])}")
PY
)"
mkdir -p "$work/doc"
ln -s "$source_dir/deploy" "$work/doc/deploy"
(
  cd "$work/doc"
  for line in "${documented[@]}"; do
    env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX -u TERRAGRAM_EXPORT -u SBATCH_ARRAY_INX \
      PATH="$work/bin:$PATH" timeout 500 bash -c "$line" >>"$work/doc.out" 2>&1 ||
      { echo "FAIL: $line"; cat "$work/doc.out" pyramid-*.log 2>/dev/null; exit 1; }
  done
) || exit 1
check_parts "$work/doc/parts" "$work/doc/pyramid-*.log" 8 1
# shellcheck disable=SC2086
env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX \
  "$export_bin" pyramid "$work/whole.pmtiles" $doc_window --zooms "$doc_zooms"
cmp "$work/doc/world.pmtiles" "$work/whole.pmtiles"

# 2. The array from SBATCH_ARRAY_INX, two CPUs a task, elevation tiles.
window="-2000 -2000 4000"
(
  cd "$work"
  env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX \
    TERRAGRAM_EXPORT="$export_bin" PARTS="$work/dem-parts" WINDOW="$window" ZOOMS=0-2 DEM=1 \
    SBATCH_ARRAY_INX=0-2 timeout 500 sbatch --wait --cpus-per-task=2 --output="$work/dem-task-%a.log" \
    "$source_dir/deploy/slurm/pyramid.sbatch" >"$work/sbatch-dem.out"
) || { echo "FAIL: sbatch --wait failed (DEM=1)"; cat "$work"/dem-task-*.log 2>/dev/null; exit 1; }
check_parts "$work/dem-parts" "$work/dem-task-*.log" 3 2
env -u SLURM_ARRAY_TASK_ID "$export_bin" merge "$work/merged-dem.pmtiles" "$work"/dem-parts/part-*.pmtiles
# shellcheck disable=SC2086
env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX \
  "$export_bin" pyramid "$work/whole-dem.pmtiles" $window --zooms 0-2 --dem
cmp "$work/merged-dem.pmtiles" "$work/whole-dem.pmtiles"

# 3. No program: every task fails at its start, saying what to do.
while IFS='|' read -r name program message; do
  mkdir -p "$work/$name"
  status=0
  (
    cd "$work/$name"
    env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX -u TERRAGRAM_EXPORT \
      ${program:+TERRAGRAM_EXPORT="$program"} PATH="$work/tools" PARTS="$work/$name/parts" \
      SBATCH_ARRAY_INX=0-1 "$timeout_bin" 500 "$sbatch_bin" --wait "$source_dir/deploy/slurm/pyramid.sbatch" \
      >sbatch.out 2>&1
  ) || status=$?
  [ "$status" -ne 0 ] && [ "$status" -ne 124 ] ||
    { echo "FAIL: $name: sbatch --wait exited with $status"; exit 1; }
  [ ! -e "$work/$name/parts" ] || { echo "FAIL: $name: the tasks went on to make $work/$name/parts"; exit 1; }
  for k in 0 1; do
    log=$(ls "$work/$name"/pyramid-*_$k.log)
    grep -qF "$message" "$log" || { echo "FAIL: $name: task $k's log lacks '$message':"; cat "$log"; exit 1; }
  done
done <<CASES
not-on-path||terragram-export is not on PATH ($work/tools) on node $(hostname); install it on every node, or set TERRAGRAM_EXPORT=/path/to/terragram-export when you submit
wrong-variable|$work/no-such-program|TERRAGRAM_EXPORT=$work/no-such-program is not a program this node can run; set it to the path of terragram-export on the nodes
CASES
echo "PASS: the documented command on a 2-CPU node, the array from SBATCH_ARRAY_INX with 2 CPUs a task," \
  "each merged into the one-process archive's bytes; a missing program fails every task at once"
