#!/usr/bin/env bash
# Runs every benchmark script (bench/*/run.sh BUILD_DIR) and prints their comparison lines.
# Sizes, counts and the number of runs come from VELMORAN_BENCH_* variables (see
# each run.sh); VELMORAN_BENCH_QUICK=1 picks small ones for every variable not set,
# a run of about two minutes that shows the scripts work rather than the figures.
set -uo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "${VELMORAN_BENCH_QUICK:-}" = 1 ]; then
  export VELMORAN_BENCH_RUNS=${VELMORAN_BENCH_RUNS:-1}
  export VELMORAN_BENCH_SMALL_FILES=${VELMORAN_BENCH_SMALL_FILES:-1000}
  export VELMORAN_BENCH_MEDIUM_FILES=${VELMORAN_BENCH_MEDIUM_FILES:-200}
  export VELMORAN_BENCH_MEMORY_FILES=${VELMORAN_BENCH_MEMORY_FILES:-100}
  export VELMORAN_BENCH_LARGE_MIB=${VELMORAN_BENCH_LARGE_MIB:-64}
  export VELMORAN_BENCH_PAKS_MIB=${VELMORAN_BENCH_PAKS_MIB:-128}
  export VELMORAN_BENCH_HTTP_MIB=${VELMORAN_BENCH_HTTP_MIB:-64}
  export VELMORAN_BENCH_SHA_MIB=${VELMORAN_BENCH_SHA_MIB:-64}
  export VELMORAN_BENCH_SERVERS_FILES=${VELMORAN_BENCH_SERVERS_FILES:-100}
  export VELMORAN_BENCH_SERVERS_RUNS=${VELMORAN_BENCH_SERVERS_RUNS:-1}
  export VELMORAN_BENCH_LIMIT_MIB=${VELMORAN_BENCH_LIMIT_MIB:-40}
fi
status=0
for script in "$HERE"/*/run.sh; do
  # The hostile-server runs take about 3.5 minutes: a command of their own.
  [ "$(basename "$(dirname "$script")")" = faults ] && continue
  echo "== $(basename "$(dirname "$script")")"
  "$script" "$BUILD" || status=1
done
exit $status
