#!/usr/bin/env bash
# Instruction counts of lorvane's row path: a dry run (rows read from the
# native-protocol stand-in and encoded as staging lines, nothing uploaded)
# of one table of realistic rows (bench/e2e/make_fixture.py) under
# callgrind. Instruction counts repeat from run to run on a busy machine,
# where wall time does not. Prints the total and the share of lorvane's
# own executable (everything but the shared libraries and the kernel), and
# keeps the staging stream of a run with "compression: none" so that two
# builds can be compared byte for byte.
#
# Usage: bench/e2e/rowpath_callgrind.sh [BUILD_DIR] [ROWS] [OUT_DIR]
#   OUT_DIR receives callgrind.out, annotate.txt and stream.ndjson.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/rel}
rows=${2:-20000}
out=$(realpath -m "${3:-$root/$build/rowpath}")
mkdir -p "$out"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_BENCH=ON -DLORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target lorvane gcp_standin iris_native_standin >/dev/null
lorvane=$root/$build/src/cli/lorvane

# shellcheck source=scripts/standins.sh
source "$root/scripts/standins.sh"
# shellcheck source=bench/e2e/bench_config.sh
source "$root/bench/e2e/bench_config.sh"
work=$(mktemp -d /tmp/lorvane-rowpath-XXXXXX)
pids=()
trap stop_standins EXIT

python3 bench/e2e/make_fixture.py "$rows" Bench.Orders >"$work/fixture.json"
start_standin iris "$root/$build/tools/iris_native/iris_native_standin" --fixture "$work/fixture.json" --port 0
iris_port=$port
# Keeps the staged object and fails the load, so the object stays to be fetched.
start_standin keep "$root/$build/tools/gcp_standin/gcp_standin" --port 0 --bucket b --dataset p:d \
  --fault job_error=kept-for-the-benchmark
keep_port=$port

bench_config Bench.Orders ", compression: none" >"$work/cfg.yaml"

export STORAGE_EMULATOR_HOST=127.0.0.1:$keep_port BIGQUERY_EMULATOR_HOST=127.0.0.1:$keep_port
"$lorvane" -config "$work/cfg.yaml" >"$work/keep.log" 2>&1 || true
curl -sf "http://127.0.0.1:$keep_port/storage/v1/b/b/o/staging%2FBench.Orders%2Fdata.json?alt=media" \
  -o "$out/stream.ndjson"

valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" "$lorvane" -config "$work/cfg.yaml" -dry-run \
  >"$work/dry.log" 2>"$work/valgrind.err"
grep -q 'Table sync completed successfully' "$work/dry.log" || { cat "$work/dry.log"; exit 1; }
callgrind_annotate --threshold=100 "$out/callgrind.out" >"$out/annotate.txt"

python3 - "$out/callgrind.out" "$lorvane" "$rows" "$(wc -c <"$out/stream.ndjson")" <<'PY'
# Self cost per object file, read from callgrind's own format: "ob=" names
# the object of the cost lines that follow ("cob=" may define a name too); the line after "calls=" is the
# inclusive cost of a call, counted where the callee's own lines are.
import re, sys
path, exe, rows, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
names, obj, total, own, skip = {}, "", 0, 0, False
for line in open(path):
    if line.startswith(("ob=", "cob=")):  # either may name an object first
        m = re.match(r"c?ob=(?:\((\d+)\))?\s*(.*)", line.rstrip("\n"))
        if m.group(2):
            names[m.group(1)] = m.group(2)
        if line.startswith("ob="):
            obj = names.get(m.group(1), m.group(2))
    elif line.startswith("calls="):
        skip = True
    elif line[:1].isdigit() or line[:1] in "+-*":
        if skip:
            skip = False
            continue
        parts = line.split()
        if len(parts) >= 2:
            total += int(parts[1])
            if obj == exe:
                own += int(parts[1])
print(f"rows={rows} stream_bytes={size} total_Ir={total} lorvane_Ir={own} "
      f"lorvane_Ir_per_row={own / rows:.0f}")
PY
