#!/usr/bin/env bash
# Installs the npm packages pinned by tests/deploy/package-lock.json into
# tests/deploy/node_modules, unless that lock file is already installed.
# Called by scripts/install-deps.sh.
set -euo pipefail
dir="$(dirname "$0")/../tests/deploy"
stamp=$dir/node_modules/.installed-lock.sha256
want=$(sha256sum <"$dir/package-lock.json")
if [[ -f $stamp && $(<"$stamp") == "$want" ]]; then
  exit 0
fi
echo "Installing the npm packages of tests/deploy"
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
printf '%s\n' "$want" >"$stamp"
