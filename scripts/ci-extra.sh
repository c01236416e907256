#!/usr/bin/env bash
# Called by ./run test after ctest: the short fuzz run and the short fault soak.
#   scripts/ci-extra.sh [build-dir]
# Each fuzz target runs for VELMORAN_CI_FUZZ_SECONDS (default 10); the soak is
# ./run soak --short. Fails when either finds something.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${VELMORAN_BUILD_DIR:-$ROOT/build}}
FUZZ_SECONDS=${VELMORAN_CI_FUZZ_SECONDS:-10}

status=0
start=$SECONDS
echo "== short fuzz run (${FUZZ_SECONDS}s per target)"
"$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS" || status=1
echo "   fuzz: $((SECONDS - start))s"

start=$SECONDS
echo "== short fault soak"
VELMORAN_BUILD_DIR=$BUILD "$ROOT/scripts/soak.sh" --short || status=1
echo "   soak: $((SECONDS - start))s"
exit $status
