#!/usr/bin/env bash
# ./run soak [--short] [soak.py options]
#
# Fault soak and crash-and-restart runs of VelmoranDownloader in terminal mode
# against the fault server (tests/reliability/soak.py has the details): many
# rounds over a fixed list of seeds, faults on a share of the requests, SIGKILL
# at random moments, a distribution that changes between rounds; after every
# round no listed file may be torn or wrong, no run may crash or hang, and a
# final clean round must install everything.
#
#   ./run soak            the long soak: 10 seeds x 30 rounds, stalls longer than
#                         the connection's time-out included
#   ./run soak --short    the CI version: 3 seeds x 12 rounds, short stalls only
# Further options go to soak.py (for instance --seeds 7,8 --rounds-per-seed 50).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VELMORAN_BUILD_DIR:-$ROOT/build}

args=(--seeds 1,2,3,4,5,6,7,8,9,10 --rounds-per-seed 30 --long-stalls)
if [ "${1:-}" = "--short" ]; then
  shift
  args=(--seeds 101,102,103 --rounds-per-seed 12 --bound 120)
fi

if [ -f "$BUILD/build.ninja" ] && grep -q '^VELMORAN_ALLOW_UNSIGNED:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  cmake --build "$BUILD" -j 2 --target VelmoranDownloader >/dev/null
else
  VELMORAN_BUILD_DIR=$BUILD "$ROOT/run" build  # configures a development build first
fi
command -v python3 >/dev/null || { echo "soak: python3 is needed"; exit 1; }
exec python3 "$ROOT/tests/reliability/soak.py" --downloader "$BUILD/bin/VelmoranDownloader" "${args[@]}" "$@"
