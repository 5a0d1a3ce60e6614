#!/usr/bin/env bash
# clang-tidy over every translation unit of the tree (sources, tests, tools,
# benchmarks, fuzz targets) with the checks of .clang-tidy; any finding
# fails. Usage: scripts/tidy.sh [build-dir]
#
# The whole tree takes about 9 minutes on 2 cores, so a unit that passed
# before with the same preprocessed text, flags, checks and clang-tidy is
# not checked again: the record of passes lives in $LORVANE_TIDY_CACHE
# (default ~/.cache/lorvane-tidy) and survives fresh clones, as ccache's
# does. Remove it to check everything again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=${1:-build/tidy}
# Its own configuration, so the benchmarks are checked too; nothing is
# built but the one generated header the sources include.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLORVANE_BENCH=ON \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C "$build" base/generated/base/print_ranges.h >/dev/null
exec python3 scripts/tidy_units.py "$build" "${JOBS:-2}"
