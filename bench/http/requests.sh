#!/usr/bin/env bash
# The HTTP layer's cost per request on a kept connection, without the engine:
# COUNT files of SIZE bytes fetched one after the other over one connection,
# each into a new file, by http_requests (one THTTPConnection) and by one curl
# (-K with every URL: curl keeps its connection too), alternating, from one
# nginx on loopback. Prints wall and cpu (medians of RUNS), the ratio
# ours / curl, the heap allocations per request, and the system calls per
# request of each side (strace -c of one more run each, not timed).
#   bench/http/requests.sh BUILD_DIR [COUNT] [SIZE_BYTES] [RUNS]
# Defaults: 10,000 files of 4 KiB, 3 runs.
set -euo pipefail
export LC_ALL=C
BUILD=$(cd "${1:?build dir}" && pwd)
COUNT=${2:-10000}
SIZE=${3:-4096}
RUNS=${4:-3}
BENCH_NAME=requests
. "$(dirname "$0")/../lib/common.sh"
FETCH=$BUILD/bin/http_requests
need_programs "$FETCH"
need_tools nginx curl time
. "$BENCH_LIB/measure.sh"
make_work

python3 "$BENCH_LIB/make_build.py" "$WORK/root" "$COUNT" "$SIZE"
(cd "$WORK/root" && find . -type f -printf '%P\n' | sort > "$WORK/list")
start_nginx "$WORK/root" 64 || exit 1
URL="http://127.0.0.1:$PORT/"
awk -v u="$URL" -v o="$WORK/out/" '{ printf "url = \"%s%s\"\noutput = \"%s%d\"\n", u, $0, o, NR - 1 }' "$WORK/list" \
  > "$WORK/curl.config"

fresh_out() { rm -rf "$WORK/out"; mkdir -p "$WORK/out"; }
CURL=(curl -s --fail -K "$WORK/curl.config")
OURS=("$FETCH" "$URL" "$WORK/list" "$WORK/out")
for _ in $(seq "$RUNS"); do
  fresh_out; timed curl "${CURL[@]}" || bench_fail "curl failed: $(tail -3 "$WORK/curl.out")"
  fresh_out; timed ours "${OURS[@]}" || bench_fail "http_requests failed: $(tail -3 "$WORK/ours.out")"
done
info=$(tail -1 "$WORK/ours.out")

calls() {  # NAME CMD...: system calls per request of one traced run
  local name=$1; shift
  command -v strace > /dev/null || { echo " (no strace)"; return; }
  fresh_out; strace -f -c -o "$WORK/$name.strace" "$@" > /dev/null 2>&1 || true
  awk -v n="$COUNT" '$NF ~ /^[a-z_0-9]+$/ && $NF != "syscall" && $NF != "total" {
      c = ($4 ~ /^[0-9]+$/) ? $4 : $3; if (c / n >= 0.05) printf " %s %.2f", $NF, c / n }' "$WORK/$name.strace"
}
echo "requests: $COUNT GETs of $SIZE bytes over one kept connection into new files, nginx on loopback, medians of $RUNS runs"
awk -v cw="$(median curl 1)" -v cc="$(median curl 2)" -v ow="$(median ours 1)" -v oc="$(median ours 2)" \
    -v n="$COUNT" -v info="$info" 'BEGIN {
  printf "requests: curl -K          wall %6.2f s  cpu %6.2f s  (%.1f us cpu per request)\n", cw, cc, cc / n * 1e6
  printf "requests: THTTPConnection  wall %6.2f s  cpu %6.2f s  (%.1f us cpu per request; %s)\n", ow, oc, oc / n * 1e6, info
  printf "requests: ratio ours/curl  wall %.2fx  cpu %.2fx\n", ow / cw, (cc > 0 ? oc / cc : 0)
}'
echo "requests: system calls per request, curl:$(calls curl "${CURL[@]}")"
echo "requests: system calls per request, ours:$(calls ours "${OURS[@]}")"
