#!/usr/bin/env bash
# The speed limit: a whole update by VelmoranDownloader in terminal mode with
# /limit=KBPS (4 files downloaded at once, so the limit is shared), against
# curl fetching the same 4 files at once with --limit-rate set to a quarter of
# the limit each, both from one nginx on loopback, in one run. Prints each
# side's rate (bytes / wall time) as a ratio to the limit; the target is the
# downloader within 5 % of the limit.
#   bench/limit/run.sh BUILD_DIR
# Sizes (environment): VELMORAN_BENCH_LIMIT_MIB (200, the whole update),
# VELMORAN_BENCH_LIMIT_KBPS (10240, KB of 1024 bytes: 10 MB/s).
set -euo pipefail
export LC_ALL=C
BUILD=$(cd "${1:?build dir}" && pwd)
TOTAL_MIB=${VELMORAN_BENCH_LIMIT_MIB:-200}
KBPS=${VELMORAN_BENCH_LIMIT_KBPS:-10240}
FILES=4
BENCH_NAME=limit
. "$(dirname "$0")/../lib/common.sh"
DOWNLOADER=$BUILD/bin/VelmoranDownloader
need_programs "$DOWNLOADER"
need_tools nginx curl
. "$BENCH_LIB/paks.sh"
make_work

ROOT=$WORK/root
mkdir -p "$WORK/appdata"
PART=$((TOTAL_MIB * 1024 * 1024 / FILES))
make_paks "$ROOT" $FILES $PART

start_nginx "$ROOT" 64 || exit 1
ROOT_URL="http://127.0.0.1:$PORT"
cat "$ROOT"/distribution/Velmoran/Content/Paks/* > /dev/null  # into the page cache

game=$WORK/game
mkdir -p "$game"
printf '#!/bin/sh\ntouch "$(dirname "$0")/launcher-started"\n' > "$game/VelmoranLauncher"
chmod +x "$game/VelmoranLauncher"
start=$(now)
(cd "$game" && VELMORAN_UI=terminal VELMORAN_DISTRIBUTION_ROOT=$ROOT_URL LOCALAPPDATA=$WORK/appdata \
   XDG_CONFIG_HOME=$WORK/appdata/config "$DOWNLOADER" "/limit=$KBPS" > "$WORK/downloader.out" 2>&1) ||
  { echo "limit: VelmoranDownloader failed:"; cat "$WORK/downloader.out"; exit 1; }
downloader_s=$(echo "$(now) - $start" | bc -l)
got=$(du -cb "$game"/Velmoran/Content/Paks/* | tail -1 | cut -f1)
[ "$got" -eq $((PART * FILES)) ] || { echo "limit: the downloader installed $got bytes"; exit 1; }

mkdir -p "$WORK/curl"
CURL_ARGS=(-s --fail --parallel --parallel-max $FILES --limit-rate $((KBPS * 1024 / FILES)))
for name in "${NAMES[@]}"; do CURL_ARGS+=(-o "$WORK/curl/$(basename "$name")" "$ROOT_URL/distribution/$name"); done
start=$(now)
curl "${CURL_ARGS[@]}" > "$WORK/curl.out" 2>&1 || { echo "limit: curl failed:"; cat "$WORK/curl.out"; exit 1; }
curl_s=$(echo "$(now) - $start" | bc -l)

awk -v bytes=$((PART * FILES)) -v limit=$((KBPS * 1024)) -v d="$downloader_s" -v c="$curl_s" -v mib="$TOTAL_MIB" \
    -v kbps="$KBPS" 'BEGIN {
  rd = bytes / d / limit; rc = bytes / c / limit
  printf "limit: %d MiB in %d files at /limit=%d: VelmoranDownloader %.1f s, rate / limit %.3f\n", mib, 4, kbps, d, rd
  printf "limit: curl --parallel, --limit-rate %d each: %.1f s, rate / limit %.3f\n", limit / 4, c, rc
  printf "limit: downloader rate / curl rate %.3f   target: the downloader within 5 %% of the limit: %s\n", rd / rc,
    (rd >= 0.95 && rd <= 1.05 ? "met" : "NOT met")
}'
