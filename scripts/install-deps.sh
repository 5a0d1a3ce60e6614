#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is
# already installed, so it is cheap to run every time. Then installs the
# pinned npm packages of the manifest test (tests/deploy), once per lock
# file, so the tests run offline afterwards.
#
#   scripts/install-deps.sh           everything a developer and CI need
#   scripts/install-deps.sh --build   only the compiler, build tools and
#                                     libraries the program links (the
#                                     Containerfile's build stage)
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(
  cmake ninja-build g++ pkg-config
  libyaml-cpp-dev libcurl4-openssl-dev zlib1g-dev libdeflate-dev libisal-dev libssl-dev libsimdjson-dev libsqlite3-dev
)
test_packages=(
  clang libclang-rt-14-dev clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl time buildah unicode-data
  pigz  # the parallel-gzip reference of the staging benchmark
)

packages=("${build_packages[@]}")
build_only=""
case ${1:-} in
  --build) build_only=1 ;;
  "") packages+=("${test_packages[@]}") ;;
  *) sed -n '2,10p' "$0" >&2; exit 2 ;;
esac
# Any Node.js with npm will do (Debian's, or one already installed from
# elsewhere, whose npm Debian's package would conflict with).
if [[ -z $build_only ]] && ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[[ -n $build_only ]] && exit 0
scripts/install-npm-deps.sh
