#!/usr/bin/env bash
# Split-table benchmark: lorvane copies one table of realistic generated
# rows (bench/e2e/make_fixture.py) from the native-protocol stand-in through
# the Cloud Storage / BigQuery stand-in, read whole by one reader (the
# reference, measured in the same run) and split on its ID into 4 ranges
# read on 1, 2 and 4 connections. Two sources:
#   - the stand-in at full speed: the client's CPU is the limit;
#   - the stand-in taking STALL_MS (default 10) before every fetch of
#     ROWS_PER_FETCH (default 1000) rows: one connection streams as fast as
#     one server process sends, which is what a split spreads.
# For each run: the staging phase (from "Syncing table..." to "Starting
# BigQuery Load Job"), median of REPEAT runs. Appends a table to RESULTS.
#
# Usage: bench/e2e/split_bench.sh [BUILD_DIR] [ROWS] [RESULTS]
#   REPEAT=3, JOBS=2, STALL_MS=10, ROWS_PER_FETCH=1000
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/rel}
rows=${2:-200000}
results=${3:-$root/bench/results.md}
repeat=${REPEAT:-3}
stall=${STALL_MS:-10}
per_fetch=${ROWS_PER_FETCH:-1000}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_BENCH=ON -DLORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target lorvane gcp_standin iris_native_standin >/dev/null
lorvane=$root/$build/src/cli/lorvane

# shellcheck source=scripts/standins.sh
source "$root/scripts/standins.sh"
# shellcheck source=bench/e2e/bench_config.sh
source "$root/bench/e2e/bench_config.sh"
work=$(mktemp -d /tmp/lorvane-bench-XXXXXX)
pids=()
trap stop_standins EXIT

echo "generating $rows rows..."
python3 bench/e2e/make_fixture.py "$rows" Bench.Orders >"$work/fixture.json"
standin=$root/$build/tools/iris_native/iris_native_standin
start_standin fast "$standin" --fixture "$work/fixture.json" --port 0 --rows-per-fetch "$per_fetch"
fast_port=$port
start_standin slow "$standin" --fixture "$work/fixture.json" --port 0 --rows-per-fetch "$per_fetch" \
  --stall-ms "$stall"
slow_port=$port
# Uploads are counted and dropped; load jobs report no statistics.
start_standin gcp "$root/$build/tools/gcp_standin/gcp_standin" --port 0 --bucket b --dataset p:d --discard-data \
  --fault job_hide_load_stats=1
gcp_port=$port

# run NAME DATABASE_PORT TABLE_ENTRY
run() {
  local name=$1
  iris_port=$2
  bench_config "$3" "" "sync: {concurrency: 1, compression_threads: 2}" >"$work/$name.yaml"
  STORAGE_EMULATOR_HOST=127.0.0.1:$gcp_port BIGQUERY_EMULATOR_HOST=127.0.0.1:$gcp_port \
    "$lorvane" -config "$work/$name.yaml" >"$work/$name.log" || true
}

split() { echo "{source: Bench.Orders, split: {column: ID, parts: 4, connections: $1}}"; }

echo "measuring (median of $repeat)..."
for i in $(seq "$repeat"); do
  for source in fast slow; do
    p=${source}_port
    run "$source-whole.$i" "${!p}" Bench.Orders
    for c in 1 2 4; do run "$source-split$c.$i" "${!p}" "$(split "$c")"; done
  done
done

python3 - "$work" "$repeat" "$rows" "$stall" "$per_fetch" "$results" "$(uptime | sed 's/.*load average: //')" <<'PY'
import datetime, re, statistics, sys
work, repeat, rows, stall, per_fetch, results, load = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7]

def stamp(line):
    return datetime.datetime.fromisoformat(re.match(r"time=(\S+)", line).group(1)).timestamp()

def phase(log):
    lines = open(log).read().splitlines()
    start = [stamp(l) for l in lines if 'msg="Syncing table..."' in l]
    end = [stamp(l) for l in lines if 'msg="Starting BigQuery Load Job"' in l]
    failed = [l for l in lines if "level=ERROR" in l]
    if failed or len(start) != 1 or len(end) != 1:
        sys.exit(f"{log}: run failed:\n" + "\n".join(failed or lines[-5:]))
    return end[0] - start[0]

def median(name):
    return statistics.median(phase(f"{work}/{name}.{i}.log") for i in range(1, repeat + 1))

out = [f"\n## Split table staging ({datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, load average {load})\n",
       f"`bench/e2e/split_bench.sh`: {rows} rows of Bench.Orders, split on ID into 4 ranges, "
       f"2 compression threads, median of {repeat}; the slow source waits {stall} ms before each fetch "
       f"of {per_fetch} rows.\n",
       "| Source | Read whole s | Split, 1 connection | Split, 2 connections | Split, 4 connections |",
       "|---|---|---|---|---|"]
for source, label in [("fast", "stand-in at full speed (client CPU bound)"),
                      ("slow", f"stand-in waiting {stall} ms per fetch (server bound)")]:
    whole = median(f"{source}-whole")
    cells = [f"{median(f'{source}-split{c}'):.2f} s ({whole / median(f'{source}-split{c}'):.2f} x)" for c in (1, 2, 4)]
    out.append(f"| {label} | {whole:.2f} | " + " | ".join(cells) + " |")
text = "\n".join(out) + "\n"
print(text)
open(results, "a").write(text)
PY
