#!/usr/bin/env bash
# A fresh update of one made-up build (COUNT files of SIZE bytes, published with
# velmoran-publish): VelmoranDownloader in terminal mode (manifest, transfers,
# SHA-1 of each file, install) against curl fetching the same files
# (--parallel --parallel-max PARALLEL, or plain curl when PARALLEL is 1) followed
# by sha1sum of every file, both from one nginx on loopback, alternating, in one
# run. Prints wall time (best of the runs), CPU time (user + system, median) and
# peak resident memory (largest) of each, and the ratios downloader / curl with
# the target for the wall time.
#   bench/downloader/files.sh BUILD_DIR COUNT SIZE_BYTES PARALLEL TARGET [RUNS]
# With RESULTS set, appends one line to that file:
#   COUNT SIZE ours_wall ours_cpu ours_rss_kib curl_wall curl_cpu curl_rss_kib
set -euo pipefail
export LC_ALL=C
BUILD=$(cd "${1:?build dir}" && pwd)
COUNT=${2:?file count}
SIZE=${3:?file size in bytes}
PARALLEL=${4:?curl parallel}
TARGET=${5:?target ratio}
RUNS=${6:-${VELMORAN_BENCH_RUNS:-3}}
BENCH_NAME=files
. "$(dirname "$0")/../lib/common.sh"
DOWNLOADER=$BUILD/bin/VelmoranDownloader
PUBLISH=$BUILD/bin/velmoran-publish
need_programs "$DOWNLOADER" "$PUBLISH"
need_tools nginx curl time
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/update.sh"
raise_open_files
make_work

if [ "$SIZE" -ge $((1024 * 1024)) ]; then what="$((SIZE / 1024 / 1024)) MiB"; else what="$((SIZE / 1024)) KiB"; fi
label="$COUNT x $what"
publish_build "$COUNT" "$SIZE"
# Today's downloader opens a connection per file, all at once.
start_nginx "$WORK/root" $((COUNT + 64)) || exit 1
URL="http://127.0.0.1:$PORT"

if [ "$PARALLEL" -gt 1 ]; then peer="curl --parallel-max $PARALLEL + sha1sum"; else peer="curl + sha1sum"; fi
for _ in $(seq "$RUNS"); do
  install_with_curl curl "$URL" "$PARALLEL"
  install_with_downloader ours "$URL"
done

CW=$(best curl 1); CC=$(median curl 2); CM=$(peak curl)
OW=$(best ours 1); OC=$(median ours 2); OM=$(peak ours)
echo "files: fresh update of $label from nginx on loopback, best of $RUNS runs (cpu: median, memory: largest)"
awk -v cw="$CW" -v cc="$CC" -v cm="$CM" -v ow="$OW" -v oc="$OC" -v om="$OM" -v peer="$peer" -v target="$TARGET" \
    -v label="$label" 'BEGIN {
  printf "files: %-12s %-34s wall %7.2f s  cpu %7.2f s  peak rss %7.1f MiB\n", label, peer, cw, cc, cm / 1024
  printf "files: %-12s %-34s wall %7.2f s  cpu %7.2f s  peak rss %7.1f MiB\n", label, "VelmoranDownloader", ow, oc, om / 1024
  r = ow / cw
  printf "files: %-12s ratio ours/peer  wall %.2fx  cpu %.2fx  peak rss %.2fx   target wall %sx or less: %s\n",
    label, r, (cc > 0 ? oc / cc : 0), om / cm, target, (r <= target ? "met" : "NOT met")
}'
if [ -n "${RESULTS:-}" ]; then
  echo "$COUNT $SIZE $OW $OC $OM $CW $CC $CM" >> "$RESULTS"
fi
