#!/usr/bin/env bash
# The downloader's benchmarks, each against a peer measured in the same run:
#  1. paks.sh: 4 large files at once against curl --parallel;
#  2. files.sh: fresh updates of many files against curl --parallel-max 16 +
#     sha1sum (10,000 x 4 KiB, 2,000 x 64 KiB, 1,000 x 4 KiB for the memory
#     comparison) and of one 1 GiB file against curl + sha1sum, with the
#     targets beside them, then the two memory targets;
#  3. servers.sh: the many-files install through velmoran-distserver against
#     the same through nginx.
#   bench/downloader/run.sh BUILD_DIR
# Sizes and counts (environment): VELMORAN_BENCH_SMALL_FILES (10000),
# VELMORAN_BENCH_SMALL_SIZE (4096), VELMORAN_BENCH_MEDIUM_FILES (2000),
# VELMORAN_BENCH_MEDIUM_SIZE (65536), VELMORAN_BENCH_MEMORY_FILES (1000),
# VELMORAN_BENCH_LARGE_MIB (1024), VELMORAN_BENCH_PAKS_MIB (2048),
# VELMORAN_BENCH_SERVERS_FILES (321), VELMORAN_BENCH_SERVERS_SIZE (65536),
# VELMORAN_BENCH_SERVERS_RUNS (7),
# VELMORAN_BENCH_RUNS (3); VELMORAN_BENCH_ONLY=paks|files|servers runs one part.
set -uo pipefail
export LC_ALL=C
BUILD=$(cd "${1:?build dir}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
SMALL_FILES=${VELMORAN_BENCH_SMALL_FILES:-10000}
SMALL_SIZE=${VELMORAN_BENCH_SMALL_SIZE:-4096}
MEDIUM_FILES=${VELMORAN_BENCH_MEDIUM_FILES:-2000}
MEDIUM_SIZE=${VELMORAN_BENCH_MEDIUM_SIZE:-65536}
MEMORY_FILES=${VELMORAN_BENCH_MEMORY_FILES:-1000}
LARGE_MIB=${VELMORAN_BENCH_LARGE_MIB:-1024}
ONLY=${VELMORAN_BENCH_ONLY:-}
status=0
part() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }

if part paks; then
  "$HERE/paks.sh" "$BUILD" || status=1
fi

if part files; then
  RESULTS=$(mktemp "${TMPDIR:-/tmp}/velmoran-bench-results.XXXXXX")
  export RESULTS
  "$HERE/files.sh" "$BUILD" "$SMALL_FILES" "$SMALL_SIZE" 16 1.5 || status=1
  "$HERE/files.sh" "$BUILD" "$MEDIUM_FILES" "$MEDIUM_SIZE" 16 1.3 || status=1
  "$HERE/files.sh" "$BUILD" "$MEMORY_FILES" "$SMALL_SIZE" 16 1.5 || status=1
  "$HERE/files.sh" "$BUILD" 1 $((LARGE_MIB * 1024 * 1024)) 1 0.9 || status=1
  # Peak memory: a fixed bound at the large count, and growth from the small one.
  awk -v many="$SMALL_FILES" -v few="$MEMORY_FILES" -v size="$SMALL_SIZE" '
    $1 == many && $2 == size { m = $5 } $1 == few && $2 == size { f = $5 }
    END {
      if (m == "" || f == "") { print "files: memory targets: a run is missing"; exit }
      printf "files: peak memory at %d files %.1f MiB   target under 48 MiB: %s\n", many, m / 1024,
        (m < 48 * 1024 ? "met" : "NOT met")
      printf "files: peak memory at %d files / at %d files %.2fx   target 1.2x or less: %s\n", many, few, m / f,
        (m / f <= 1.2 ? "met" : "NOT met")
    }' "$RESULTS"
  rm -f "$RESULTS"
fi

if part servers; then
  "$HERE/servers.sh" "$BUILD" || status=1
fi
exit $status
