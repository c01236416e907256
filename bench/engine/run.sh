#!/usr/bin/env bash
# The update engine's two everyday costs:
#  1. the launcher's check: proceedXML on a manifest of 10,000 files that are all
#     present and current (target: under 100 ms);
#  2. one update of 200 files of 1 MiB from a local nginx on loopback: our engine
#     (proceedXML, one worker per job, SHA-1 check, move into place) against
#     curl --parallel --parallel-max 16 fetching the same URLs into the same kind
#     of folder (target: within 1.2x of curl). Median of RUNS alternating runs.
#   bench/engine/run.sh BUILD_DIR [FILES] [RUNS]
set -euo pipefail
export LC_ALL=C
BUILD=${1:?build dir}
FILES=${2:-200}
RUNS=${3:-3}
BENCH_NAME=engine
. "$(dirname "$0")/../lib/common.sh"
BENCH=$BUILD/bin/engine_bench
need_programs "$BENCH"
need_tools nginx curl
. "$BENCH_LIB/measure.sh"
make_work
export LOCALAPPDATA=$WORK/appdata  # the engine's log

# 1. The check.
"$BENCH" check "$WORK/check" 10000 15 | sed 's/^/engine: /'
rm -rf "$WORK/check"

# 2. The update.
mkdir -p "$WORK/root/distribution" "$WORK/tmp"
for i in $(seq -w 1 "$FILES"); do
  head -c $((1024 * 1024)) /dev/urandom > "$WORK/root/distribution/file$i.pak"
done
start_nginx "$WORK/root" 1024 || exit 1
BASE="http://127.0.0.1:$PORT/distribution/"
cat "$WORK"/root/distribution/* > /dev/null  # into the page cache for both sides

CURLCFG=$WORK/curl.cfg
: > "$CURLCFG"
for f in "$WORK"/root/distribution/*; do
  n=$(basename "$f")
  printf 'url = "%s%s"\noutput = "%s/curl-game/%s"\n' "$BASE" "$n" "$WORK" "$n" >> "$CURLCFG"
done

: > "$WORK/ours.times"
: > "$WORK/curl.times"
for _ in $(seq "$RUNS"); do
  rm -rf "$WORK/curl-game"; mkdir -p "$WORK/curl-game"
  sync
  t0=$(now)
  curl -s --no-progress-meter --fail --parallel --parallel-max 16 -K "$CURLCFG" || { echo "engine: curl failed"; exit 1; }
  t1=$(now)
  got=$(find "$WORK/curl-game" -type f | wc -l)
  [ "$got" -eq "$FILES" ] || { echo "engine: curl wrote $got files"; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >> "$WORK/curl.times"

  rm -rf "$WORK/game"
  sync
  out=$("$BENCH" update "$BASE" "$WORK/root/distribution" "$WORK/game") || { echo "engine: $out"; exit 1; }
  echo "$out" | sed -n 's/.*wall_s=\([0-9.]*\).*/\1/p' >> "$WORK/ours.times"
done

CW=$(median curl 1)
OW=$(median ours 1)
echo "engine: update of $FILES files x 1 MiB from nginx on loopback, median of $RUNS runs"
awk -v cw="$CW" -v ow="$OW" 'BEGIN {
  printf "engine: curl --parallel --parallel-max 16  wall %6.3f s\n", cw
  printf "engine: engine (one worker per job)        wall %6.3f s\n", ow
  printf "engine: ratio engine/curl                  %.2fx\n", ow / cw
}'
