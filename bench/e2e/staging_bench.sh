#!/usr/bin/env bash
# End-to-end staging benchmark: lorvane copies one table, then two tables at
# once, of realistic generated rows (bench/e2e/make_fixture.py) from the
# native-protocol stand-in through the Cloud Storage / BigQuery stand-in,
# and is measured side by side, in the same run and on the same bytes, with
#   - one thread of the system zlib at level 6 (bench/e2e/zlib_reference),
#   - pigz -6 -p <cores>, when installed.
# For each lorvane run: the staging phase (from "Syncing table..." to
# "Starting BigQuery Load Job"), the process's CPU seconds and peak RSS;
# each figure is the median of REPEAT runs. Appends a table to RESULTS.
#
# Usage: bench/e2e/staging_bench.sh [BUILD_DIR] [ROWS] [RESULTS]
#   REPEAT=3, JOBS=2; STREAM_OUT=FILE keeps table 1's staging stream,
#   STREAM_ONLY=1 stops there.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/rel}
rows=${2:-200000}
results=${3:-$root/bench/results.md}
repeat=${REPEAT:-3}
cores=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_BENCH=ON -DLORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target lorvane gcp_standin iris_native_standin zlib_reference >/dev/null
lorvane=$root/$build/src/cli/lorvane

# shellcheck source=scripts/standins.sh
source "$root/scripts/standins.sh"
# shellcheck source=bench/e2e/bench_config.sh
source "$root/bench/e2e/bench_config.sh"
work=$(mktemp -d /tmp/lorvane-bench-XXXXXX)
pids=()
trap stop_standins EXIT

echo "generating $rows rows per table..."
python3 bench/e2e/make_fixture.py "$rows" Bench.Orders,Bench.Orders2 >"$work/fixture.json"
start_standin iris "$root/$build/tools/iris_native/iris_native_standin" --fixture "$work/fixture.json" --port 0
iris_port=$port
# Timed runs upload into a stand-in that counts bytes and keeps none; with
# nothing kept to count rows in, its load jobs report no statistics, so
# lorvane has no row count to reconcile.
start_standin gcp "$root/$build/tools/gcp_standin/gcp_standin" --port 0 --bucket b --dataset p:d --discard-data \
  --fault job_hide_load_stats=1
gcp_port=$port
# A second one keeps the objects and fails every load, so the staged
# objects stay behind to be fetched and checked.
start_standin keep "$root/$build/tools/gcp_standin/gcp_standin" --port 0 --bucket b --dataset p:d \
  --fault job_error=kept-for-the-benchmark
keep_port=$port

# run NAME GCP_PORT TABLES EXTRA_SYNC_YAML EXTRA_GCS_YAML [FLAGS...]
run() {
  local name=$1 gcp=$2 tables=$3 sync=$4 gcs=$5
  shift 5
  bench_config "$tables" "$gcs" "sync: {concurrency: 2$sync}" >"$work/$name.yaml"
  STORAGE_EMULATOR_HOST=127.0.0.1:$gcp BIGQUERY_EMULATOR_HOST=127.0.0.1:$gcp \
    /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$lorvane" -config "$work/$name.yaml" "$@" \
    >"$work/$name.log" || true
}

fetch() {  # fetch OBJECT FILE
  curl -sf "http://127.0.0.1:$keep_port/storage/v1/b/b/o/$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=""))' "$1")?alt=media" -o "$2"
}

echo "fetching the staging streams and checking the gzip objects..."
for t in Bench.Orders Bench.Orders2; do
  run "keep-none-$t" "$keep_port" "$t" "" ", compression: none"
  fetch "staging/$t/data.json" "$work/$t.ndjson"
  run "keep-gzip-$t" "$keep_port" "$t" "" ""
  fetch "staging/$t/data.json.gz" "$work/$t.json.gz"
  gzip -t "$work/$t.json.gz"
  cmp <(gzip -dc "$work/$t.json.gz") "$work/$t.ndjson"
done

# STREAM_OUT keeps table 1's staging stream (for bench/compress/parallel_gzip_bench and encoder_table).
[[ -n ${STREAM_OUT:-} ]] && cp "$work/Bench.Orders.ndjson" "$STREAM_OUT"
[[ ${STREAM_ONLY:-} == 1 ]] && exit 0

echo "measuring (median of $repeat)..."
for i in $(seq "$repeat"); do
  "$root/$build/bench/e2e/zlib_reference" "$work/Bench.Orders.ndjson" >"$work/zlib-1.$i"
  "$root/$build/bench/e2e/zlib_reference" "$work/Bench.Orders2.ndjson" >"$work/zlib-2.$i"
  if command -v pigz >/dev/null; then
    /usr/bin/time -f "%e %U %S %M" -o "$work/pigz.$i" pigz -6 -p "$cores" -c "$work/Bench.Orders.ndjson" >/dev/null
  fi
  run "one-t1.$i" "$gcp_port" Bench.Orders ", compression_threads: 1" ""
  run "one-t2.$i" "$gcp_port" Bench.Orders ", compression_threads: 2" ""
  run "two-t2.$i" "$gcp_port" "Bench.Orders, Bench.Orders2" ", compression_threads: 2" ""
  run "none.$i" "$gcp_port" Bench.Orders "" ", compression: none"
  run "dry.$i" "$gcp_port" Bench.Orders "" "" -dry-run
done

python3 - "$work" "$repeat" "$rows" "$cores" "$results" "$(uptime | sed 's/.*load average: //')" <<'PY'
import datetime, glob, os, re, statistics, sys
work, repeat, rows, cores, results, load = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
med = statistics.median

def stamp(line):
    t = re.match(r"time=(\S+)", line).group(1)
    return datetime.datetime.fromisoformat(t).timestamp()

def phase(log, end_msg):
    lines = open(log).read().splitlines()
    starts = [stamp(l) for l in lines if 'msg="Syncing table..."' in l]
    ends = [stamp(l) for l in lines if f'msg="{end_msg}"' in l]
    failed = [l for l in lines if "level=ERROR" in l]
    if failed or not starts or len(ends) != len(starts):
        sys.exit(f"{log}: run failed:\n" + "\n".join(failed or lines[-5:]))
    return max(ends) - min(starts)

def timed(path):  # wall user sys maxrss_kib
    e, u, s, m = open(path).read().split()[-4:]
    return float(e), float(u) + float(s), int(m) / 1024

def runs(name, end_msg="Starting BigQuery Load Job"):
    ph = [phase(f"{work}/{name}.{i}.log", end_msg) for i in range(1, repeat + 1)]
    tm = [timed(f"{work}/{name}.{i}.time") for i in range(1, repeat + 1)]
    return med(ph), med(t[1] for t in tm), max(t[2] for t in tm)

def zlib(which):
    vals = [dict(kv.split("=") for kv in open(f"{work}/zlib-{which}.{i}").read().split()) for i in range(1, repeat + 1)]
    return med(float(v["wall"]) for v in vals), med(float(v["cpu"]) for v in vals), int(vals[0]["bytes"]), int(vals[0]["compressed"])

z1, z1cpu, bytes1, zc1 = zlib(1)
z2, z2cpu, bytes2, zc2 = zlib(2)
gz1 = os.path.getsize(f"{work}/Bench.Orders.json.gz")
pigz = None
if os.path.exists(f"{work}/pigz.1"):
    pigz = med(timed(f"{work}/pigz.{i}")[0] for i in range(1, repeat + 1))

one1, one2, two, none, dry = runs("one-t1"), runs("one-t2"), runs("two-t2"), runs("none"), runs("dry", "Table sync completed successfully")
out = []
out.append(f"\n## End-to-end staging ({datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, load average {load})\n")
out.append(f"`bench/e2e/staging_bench.sh {os.environ.get('BENCH_ARGS', '')}`".replace(" `", "`") +
           f": {rows} rows per table, {bytes1 / 2**20:.1f} MiB of staging stream, gzip ratio {bytes1 / zc1:.2f} "
           f"(lorvane's object: {bytes1 / gz1:.2f}, {gz1 / zc1:.4f} x zlib's size), {cores} cores, median of {repeat}.\n")
out.append("| What | Wall s | vs zlib-6 | CPU s | CPU vs zlib-6 | Peak RSS MiB |")
out.append("|---|---|---|---|---|---|")
out.append(f"| zlib level 6, one thread, table 1 alone | {z1:.2f} | 1.00 x | {z1cpu:.2f} | 1.00 | |")
if pigz is not None:
    out.append(f"| pigz -6 -p {cores}, table 1 alone | {pigz:.2f} | {z1 / pigz:.2f} x | | | |")
for label, r, ref, refcpu in [("lorvane one table, 1 compression thread", one1, z1, z1cpu),
                              ("lorvane one table, 2 compression threads", one2, z1, z1cpu),
                              ("lorvane two tables at once, 2 threads", two, z1 + z2, z1cpu + z2cpu)]:
    out.append(f"| {label}: staging phase | {r[0]:.2f} | {ref / r[0]:.2f} x | {r[1]:.2f} | {r[1] / refcpu:.2f} | {r[2]:.0f} |")
out.append(f"| lorvane one table, compression none: staging phase | {none[0]:.2f} | {none[0] / dry[0]:.2f} x the dry run | {none[1]:.2f} | | {none[2]:.0f} |")
out.append(f"| lorvane one table, dry run: extraction | {dry[0]:.2f} | | {dry[1]:.2f} | | {dry[2]:.0f} |")
text = "\n".join(out) + "\n"
print(text)
open(results, "a").write(text)
PY
