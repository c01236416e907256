#!/usr/bin/env bash
# A whole update with VelmoranDownloader in terminal mode (manifest, 4 files
# downloaded at once, SHA-1 of each on its worker, install) against
# `curl --parallel` fetching the same 4 files, both from one nginx on loopback,
# alternating, in one run. Prints wall time, CPU time (user + system) and peak
# resident memory of each (median of the runs; memory: the largest) and the
# ratios downloader / curl.
#   bench/downloader/paks.sh BUILD_DIR [TOTAL_MiB] [RUNS]
# Defaults from VELMORAN_BENCH_PAKS_MIB (2048) and VELMORAN_BENCH_RUNS (3).
set -euo pipefail
BUILD=${1:?build dir}
TOTAL_MIB=${2:-${VELMORAN_BENCH_PAKS_MIB:-2048}}
RUNS=${3:-${VELMORAN_BENCH_RUNS:-3}}
FILES=4
BENCH_NAME=downloader
. "$(dirname "$0")/../lib/common.sh"
DOWNLOADER=$BUILD/bin/VelmoranDownloader
need_programs "$DOWNLOADER"
need_tools nginx curl time
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/paks.sh"
make_work

ROOT=$WORK/root
mkdir -p "$WORK/tmp" "$WORK/appdata"
PART_MIB=$((TOTAL_MIB / FILES))
make_paks "$ROOT" $FILES $((PART_MIB * 1024 * 1024))

start_nginx "$ROOT" 64 || exit 1
ROOT_URL="http://127.0.0.1:$PORT"
cat "$ROOT"/distribution/Velmoran/Content/Paks/* > /dev/null  # into the page cache for both sides

CURL_ARGS=(-s --fail --parallel --parallel-max $FILES)
for name in "${NAMES[@]}"; do CURL_ARGS+=(-o "$WORK/curl/$(basename "$name")" "$ROOT_URL/distribution/$name"); done

# Each side writes into a fresh folder, removed (and its pages dropped from the
# dirty list by sync) before the next run so runs do not pile up on the disk.
run_curl() {
  rm -rf "$WORK/curl"; mkdir -p "$WORK/curl"; sync
  timed curl curl "${CURL_ARGS[@]}" || { echo "downloader: curl failed:"; cat "$WORK/curl.out"; exit 1; }
  local got
  got=$(du -cb "$WORK"/curl/* | tail -1 | cut -f1)
  [ "$got" -eq $((PART_MIB * FILES * 1024 * 1024)) ] || { echo "downloader: curl wrote $got bytes"; exit 1; }
}

run_downloader() {
  local game=$WORK/game
  rm -rf "$game"; mkdir -p "$game"; sync
  printf '#!/bin/sh\ntouch "$(dirname "$0")/launcher-started"\n' > "$game/VelmoranLauncher"
  chmod +x "$game/VelmoranLauncher"
  timed downloader env -C "$game" VELMORAN_UI=terminal VELMORAN_DISTRIBUTION_ROOT="$ROOT_URL" \
      LOCALAPPDATA="$WORK/appdata" XDG_CONFIG_HOME="$WORK/appdata/config" "$DOWNLOADER" ||
    { echo "downloader: VelmoranDownloader failed:"; cat "$WORK/downloader.out"; exit 1; }
  tail -1 "$WORK/downloader.out" | grep -qx "Done" || { echo "downloader: no Done:"; cat "$WORK/downloader.out"; exit 1; }
  for name in "${NAMES[@]}"; do
    cmp -s "$game/$name" "$ROOT/distribution/$name" || { echo "downloader: $name differs"; exit 1; }
  done
}

for _ in $(seq "$RUNS"); do
  run_curl
  run_downloader
done
rm -rf "$WORK/curl" "$WORK/game"

CW=$(median curl 1); CC=$(median curl 2); CM=$(peak curl)
DW=$(median downloader 1); DC=$(median downloader 2); DM=$(peak downloader)
echo "downloader: update of $FILES files, $((PART_MIB * FILES)) MiB, from nginx on loopback, median of $RUNS runs"
awk -v cw="$CW" -v cc="$CC" -v cm="$CM" -v dw="$DW" -v dc="$DC" -v dm="$DM" 'BEGIN {
  printf "downloader: curl --parallel       wall %6.2f s  cpu %6.2f s  peak rss %7.1f MiB\n", cw, cc, cm / 1024
  printf "downloader: VelmoranDownloader    wall %6.2f s  cpu %6.2f s  peak rss %7.1f MiB  (SHA-1 and install included)\n", dw, dc, dm / 1024
  printf "downloader: ratio downloader/curl wall %.2fx  cpu %.2fx  peak rss %.2fx\n", dw / cw, (cc > 0 ? dc / cc : 0), dm / cm
}'
