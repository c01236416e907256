#!/usr/bin/env bash
# Every figure of the scale table, each beside its peer measured in the same
# run, alternating sides, on loopback servers:
#   many    fresh update of COUNT x 4 KiB (wall, cpu, peak memory) against
#           curl --parallel --parallel-max 16 + sha1sum
#   tiny    fresh update of TINY x 1 KiB (wall ratio, peak memory), same peer
#   huge    fresh update of HUGE x 1 KiB (wall ratio, peak memory), same peer
#   raw     http_fetch of one LARGE MiB file into a file against curl -o
#   verified  fresh update of one LARGE MiB file against curl + sha1sum
#   check   the everyday check of 10,000 current files with the installed-state
#           record against one size query per file (state_bench check)
#   trust   the signature check of a 100,000-file manifest after its last byte
#           (manifest_trust_bench VerifyDigestTaken)
# Each line gives medians of RUNS runs (wall, cpu; memory: the largest run) and
# the ratio ours / peer with its target. With --before BIN (a copy of an
# earlier build's bin/ folder) that build's programs run in the same
# alternation as a third side, so one run shows before and after together.
#
#   bench/scale/run.sh BUILD_DIR [--before BIN] [--runs N] [--count N]
#       [--tiny N] [--huge N] [--large-mib N] [--only PART[,PART...]] [--full]
#
# The defaults are a smoke run of a few minutes (1,000 / 5,000 / 10,000 files,
# 64 MiB, one run); --full takes the table's sizes (10,000 / 50,000 / 100,000
# files, 1024 MiB, 3 runs), flags given after it still win.
set -euo pipefail
export LC_ALL=C
BUILD=$(cd "${1:?build dir}" && pwd)
shift
BEFORE= RUNS=1 COUNT=1000 TINY=5000 HUGE=10000 LARGE_MIB=64 ONLY=
while [ $# -gt 0 ]; do
  case $1 in
    --before) BEFORE=$(cd "$2" && pwd); shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --count) COUNT=$2; shift 2 ;;
    --tiny) TINY=$2; shift 2 ;;
    --huge) HUGE=$2; shift 2 ;;
    --large-mib) LARGE_MIB=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    --full) RUNS=3 COUNT=10000 TINY=50000 HUGE=100000 LARGE_MIB=1024; shift ;;
    *) echo "scale: unknown argument $1" >&2; exit 2 ;;
  esac
done
BENCH_NAME=scale
. "$(dirname "$0")/../lib/common.sh"
BIN=$BUILD/bin
PUBLISH=$BIN/velmoran-publish
need_programs "$BIN/VelmoranDownloader" "$PUBLISH" "$BIN/http_fetch" "$BIN/state_bench" "$BIN/manifest_trust_bench"
[ -z "$BEFORE" ] || need_programs "$BEFORE/VelmoranDownloader" "$BEFORE/http_fetch" "$BEFORE/state_bench" \
  "$BEFORE/manifest_trust_bench"
need_tools nginx curl time
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/update.sh"
raise_open_files
make_work

part() { [ -z "$ONLY" ] || [[ ",$ONLY," == *",$1,"* ]]; }
# The sides of a comparison: ours, and before when it is given.
sides() { echo ours; [ -z "$BEFORE" ] || echo before; }
binOf() { if [ "$1" = before ]; then echo "$BEFORE"; else echo "$BIN"; fi; }
stop_nginx() { kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=; }
fresh_times() { rm -f "$WORK"/*.times; }

# row FIGURE SIDE NAME: one side's medians
row() {
  awk -v f="$1" -v s="$2" -v w="$(median "$3" 1)" -v c="$(median "$3" 2)" -v m="$(peak "$3")" 'BEGIN {
    printf "scale: %-22s %-40s wall %7.2f s  cpu %7.2f s  peak rss %7.1f MiB\n", f, s, w, c, m / 1024 }'
}
# ratio FIGURE SIDE NAME PEER WALL_TARGET CPU_TARGET MEM_TARGET_MIB ("" = none)
ratio() {
  awk -v f="$1" -v s="$2" -v ow="$(median "$3" 1)" -v oc="$(median "$3" 2)" -v om="$(peak "$3")" \
      -v pw="$(median "$4" 1)" -v pc="$(median "$4" 2)" -v wt="$5" -v ct="$6" -v mt="$7" 'BEGIN {
    verdict = ""
    if (wt != "") verdict = verdict sprintf("  wall <= %sx: %s", wt, ow / pw <= wt ? "met" : "NOT met")
    if (ct != "") verdict = verdict sprintf("  cpu <= %sx: %s", ct, (pc > 0 ? oc / pc : 0) <= ct ? "met" : "NOT met")
    if (mt != "") verdict = verdict sprintf("  memory <= %s MiB: %s", mt, om / 1024 <= mt ? "met" : "NOT met")
    printf "scale: %-22s %-40s wall %.2fx  cpu %.2fx  peak %.1f MiB%s\n", f, "ratio " s "/peer", ow / pw,
      (pc > 0 ? oc / pc : 0), om / 1024, verdict }'
}

# files_case FIGURE COUNT SIZE WALL_TARGET CPU_TARGET MEM_TARGET_MIB [PARALLEL]
files_case() {
  local figure=$1 count=$2 size=$3 parallel=${7:-16} side peer="curl + sha1sum"
  [ "$parallel" -le 1 ] || peer="curl --parallel-max $parallel + sha1sum"
  fresh_times
  # (the made-up build has no start program: the publisher's warning about it is noise here)
  publish_build "$count" "$size" 2> >(grep -v 'has no "go"' >&2)
  start_nginx "$WORK/root" 256 || exit 1
  local url="http://127.0.0.1:$PORT"
  for _ in $(seq "$RUNS"); do
    install_with_curl curl "$url" "$parallel"
    for side in $(sides); do
      DOWNLOADER=$(binOf "$side")/VelmoranDownloader install_with_downloader "$side" "$url"
    done
  done
  stop_nginx
  rm -rf "$WORK/root"
  row "$figure" "$peer" curl
  for side in $(sides); do row "$figure" "VelmoranDownloader ($side)" "$side"; done
  for side in $(sides); do ratio "$figure" "$side" "$side" curl "$4" "$5" "$6"; done
}

echo "scale: medians of $RUNS runs (memory: the largest run), sides alternating; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

if part many; then files_case "$COUNT x 4 KiB" "$COUNT" 4096 1.0 1.2 32; fi
if part tiny; then files_case "$TINY x 1 KiB" "$TINY" 1024 1.2 "" 48; fi
if part huge; then files_case "$HUGE x 1 KiB" "$HUGE" 1024 "" "" ""; fi

if part raw; then
  fresh_times
  mkdir -p "$WORK/rawroot" "$WORK/out"
  head -c $((LARGE_MIB << 20)) /dev/urandom > "$WORK/rawroot/game.pak"
  start_nginx "$WORK/rawroot" 64 || exit 1
  url="http://127.0.0.1:$PORT/game.pak"
  fetch() {  # NAME CMD...: one fetch into $WORK/out/file, its size checked
    local name=$1; shift
    rm -f "$WORK/out/file"; sync
    timed "$name" "$@" || bench_fail "$name: the fetch failed: $(tail -3 "$WORK/$name.out")"
    [ "$(stat -c %s "$WORK/out/file")" -eq $((LARGE_MIB << 20)) ] || bench_fail "$name: wrong size"
    rm -f "$WORK/out/file"
  }
  for _ in $(seq "$RUNS"); do
    fetch curl curl -s -o "$WORK/out/file" "$url"
    for side in $(sides); do fetch "$side" "$(binOf "$side")/http_fetch" "$url" "$WORK/out/file"; done
  done
  stop_nginx
  rm -rf "$WORK/rawroot"
  row "raw $LARGE_MIB MiB" "curl -o" curl
  for side in $(sides); do row "raw $LARGE_MIB MiB" "http_fetch ($side)" "$side"; done
  for side in $(sides); do ratio "raw $LARGE_MIB MiB" "$side" "$side" curl 1.05 "" ""; done
fi

if part verified; then files_case "verified $LARGE_MIB MiB" 1 $((LARGE_MIB << 20)) 0.8 "" "" 1; fi

if part check; then
  for side in $(sides); do
    LOCALAPPDATA=$WORK/appdata "$(binOf "$side")/state_bench" check "$WORK/check" 10000 15 |
      sed -n "s/^check with the record: /scale: everyday check 10000 ($side) /p" |
      awk -v s="$side" '{ print } match($0, /ratio check\/floor=[0-9.]+/) {
        r = substr($0, RSTART + 18, RLENGTH - 18)
        printf "scale: everyday check 10000 ratio %s/floor %.2fx   target <= 1.5x: %s\n", s, r, r <= 1.5 ? "met" : "NOT met" }'
    rm -rf "$WORK/check" "$WORK/appdata"
  done
fi

if part trust; then
  for side in $(sides); do
    VELMORAN_BENCH_FILES=100000 "$(binOf "$side")/manifest_trust_bench" --benchmark_filter='^(Parse|VerifyDigestTaken)$' \
      --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json \
      --benchmark_out="$WORK/trust.json" --benchmark_out_format=json > /dev/null
    python3 - "$WORK/trust.json" "$side" <<'PY'
import json, sys
median = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
check, parse = median["VerifyDigestTaken"], median["Parse"]
ok = "met" if check["cpu_time"] <= 5 else "NOT met"
print(f"scale: signature check 100000 ({sys.argv[2]}) after the last byte cpu {check['cpu_time']:.2f} ms"
      f" wall {check['real_time']:.2f} ms (parse {parse['cpu_time']:.1f} ms)   target <= 5 ms: {ok}")
PY
  done
fi
