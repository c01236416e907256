#!/usr/bin/env bash
# Downloads one 1 GiB file from a local nginx on loopback, with THTTPConnection
# (bench program http_fetch: streamed into a file with progress messages and
# flushes, as a download job does) and with curl -o, alternating, in one run.
# Prints wall time, CPU time (user + system) and peak resident memory of each
# (median of the runs; memory: the largest) and the ratios ours / curl.
#   bench/http/run.sh BUILD_DIR [SIZE_MiB] [RUNS]
# Defaults from VELMORAN_BENCH_HTTP_MIB (1024) and VELMORAN_BENCH_RUNS (3).
set -euo pipefail
BUILD=${1:?build dir}
SIZE_MIB=${2:-${VELMORAN_BENCH_HTTP_MIB:-1024}}
RUNS=${3:-${VELMORAN_BENCH_RUNS:-3}}
BENCH_NAME=http
. "$(dirname "$0")/../lib/common.sh"
FETCH=$BUILD/bin/http_fetch
need_programs "$FETCH"
need_tools nginx curl time
. "$BENCH_LIB/measure.sh"
make_work

mkdir -p "$WORK/root" "$WORK/tmp" "$WORK/out"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$WORK/root/game.pak"

start_nginx "$WORK/root" 64 || exit 1
URL="http://127.0.0.1:$PORT/game.pak"
cat "$WORK/root/game.pak" > /dev/null  # into the page cache for both sides

# measure NAME CMD... -> appends "wall cpu rss_kib" to $WORK/NAME.times
measure() {
  local name=$1; shift
  rm -f "$WORK/out/file"
  timed "$name" "$@" || { echo "http: $name failed:"; cat "$WORK/$name.out"; exit 1; }
  local size
  size=$(stat -c %s "$WORK/out/file")
  [ "$size" -eq $((SIZE_MIB * 1024 * 1024)) ] || { echo "http: $name wrote $size bytes"; exit 1; }
  rm -f "$WORK/out/file"
}

for _ in $(seq "$RUNS"); do
  measure curl curl -s -o "$WORK/out/file" "$URL"
  measure ours "$FETCH" "$URL" "$WORK/out/file"
done

CW=$(median curl 1); CC=$(median curl 2); CM=$(peak curl)
OW=$(median ours 1); OC=$(median ours 2); OM=$(peak ours)
echo "http: GET of ${SIZE_MIB} MiB from nginx on loopback into a file, median of $RUNS runs"
awk -v cw="$CW" -v cc="$CC" -v cm="$CM" -v ow="$OW" -v oc="$OC" -v om="$OM" -v info="$(tail -1 "$WORK/ours.out")" 'BEGIN {
  printf "http: curl -o          wall %6.2f s  cpu %6.2f s  peak rss %7.1f MiB\n", cw, cc, cm / 1024
  printf "http: THTTPConnection  wall %6.2f s  cpu %6.2f s  peak rss %7.1f MiB  (%s)\n", ow, oc, om / 1024, info
  printf "http: ratio ours/curl  wall %.2fx  cpu %.2fx  peak rss %.2fx   target wall 1.0x or less: %s\n",
    ow / cw, (cc > 0 ? oc / cc : 0), om / cm, (ow / cw <= 1.0 ? "met" : "NOT met")
}'
