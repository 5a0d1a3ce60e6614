#!/usr/bin/env bash
# The rules a compiler does not check, checked over the whole tree.
# Usage: scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# A result is dropped on purpose with IgnoreError() and a comment saying why;
# a (void) cast would hide the drop of an Error from the compiler.
if git grep -n -E '\(void\) *[A-Za-z_(*!:]' -- '*.cpp' '*.h' ':!tests/base/must_use/*'; then
  echo "lint: drop a result with IgnoreError() and say why, never with a (void) cast" >&2
  status=1
fi
exit "$status"
