#!/usr/bin/env bash
# Times whole runs of the execute command named by itself many times over:
# one line of N leading "x" words followed by "e a", for several N. The
# chain is walked in one pass, so the time grows linearly with N.
#   usage: bench/execute_chain.sh [path/to/terragram]   (default build/terragram)
set -euo pipefail
cd "$(dirname "$0")/.."
binary="$(realpath "${1:-build/terragram}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sizes=(0 10000 100000 1000000)
commands=()
for n in "${sizes[@]}"; do
  python3 -c "import sys; sys.stdout.write('x ' * $n + 'e a\n')" > "$work/chain-$n.txt"
  commands+=("$binary -q < $work/chain-$n.txt")
done
hyperfine --warmup 2 --runs 15 --export-json "$work/result.json" "${commands[@]}" >/dev/null
python3 - "$work/result.json" "${sizes[@]}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
print(f"{'leading x words':>16} {'median ms':>10} {'ratio':>8}")
for n, r in zip(sys.argv[2:], results):
    print(f"{n:>16} {r['median'] * 1000:>10.1f} {r['median'] / base:>8.1f}")
PY
