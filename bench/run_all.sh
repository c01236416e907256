#!/usr/bin/env bash
# Runs every benchmark script (bench/*/run.sh BUILD_DIR) and prints their comparison lines.
set -uo pipefail
BUILD=${1:?build dir}
HERE=$(cd "$(dirname "$0")" && pwd)
status=0
for script in "$HERE"/*/run.sh; do
  [ -x "$script" ] || continue
  # The hostile-server runs take about 3.5 minutes: a command of their own.
  [ "$(basename "$(dirname "$script")")" = faults ] && continue
  echo "== $(basename "$(dirname "$script")")"
  "$script" "$BUILD" || status=1
done
exit $status
