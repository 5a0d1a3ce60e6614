#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, own build dir) and runs each on its
# committed seed corpus for a bounded time.
# Usage: fuzz/run.sh [seconds-per-target]   (default 30; FUZZ_BUILD_DIR overrides the build dir)
# New inputs found go to a scratch copy of the corpus, never into the repo;
# crashes are written to the build dir and fail the script.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=${JOBS:-2}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DLORVANE_FUZZ=ON -DLORVANE_TESTS=OFF -DLORVANE_SANITIZE=OFF >/dev/null

targets=()
for corpus in fuzz/*/corpus/*/; do
  sub=$(basename "$(dirname "$(dirname "$corpus")")")
  name=$(basename "$corpus")
  targets+=("${sub}_${name}_fuzz:${corpus}")
done
ninja -C "$build" -j "$jobs" "${targets[@]%%:*}"

status=0
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  corpus=${entry#*:}
  binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n1)
  work="$build/corpus/$target"
  mkdir -p "$work" "$build/artifacts"
  echo "== $target: ${seconds}s on $corpus"
  if ! "$binary" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$work" "$corpus"; then
    echo "== $target FAILED (see $build/artifacts)"
    status=1
  fi
done
exit $status
