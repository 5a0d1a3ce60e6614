#!/usr/bin/env bash
# Peak resident memory of one staging upload of BYTES (default 1 GiB) of
# NDJSON through gzip and 16 MiB resumable chunks into the stand-in.
# Goal: < 64 MiB whatever the table's size.
#
# Usage: bench/gcp/upload_rss.sh BUILD_DIR [BYTES] [RESULTS_FILE]
#   BUILD_DIR configured with -DLORVANE_BENCH=ON; targets upload_bench and
#   gcp_standin are built if needed.
set -euo pipefail
build=${1:?usage: upload_rss.sh BUILD_DIR [BYTES] [RESULTS_FILE]}
bytes=${2:-1073741824}
results=${3:-$(dirname "$0")/results.txt}

ninja -C "$build" upload_bench gcp_standin >/dev/null
work=$(mktemp -d)
"$build/tools/gcp_standin/gcp_standin" --port 0 --bucket b --discard-data > "$work/port" &
standin=$!
trap 'kill $standin 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done

STORAGE_EMULATOR_HOST=127.0.0.1:$(head -1 "$work/port") \
  /usr/bin/time -v "$build/bench/gcp/upload_bench" "$bytes" > "$work/out" 2> "$work/time"
rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
{
  echo "date=$(date -u +%Y-%m-%dT%H:%M:%SZ) build=$(basename "$build") $(cat "$work/out")"
  echo "peak_rss_mib=$((rss_kib / 1024)) goal_mib=64"
} | tee -a "$results"
