#!/usr/bin/env bash
# The local distribution server against nginx: one made-up build of many files
# published and served by both at once from the same folder on loopback; a fresh
# install by VelmoranDownloader (terminal mode) and by curl --parallel through
# each server, alternating, in one run. Prints each side's wall time (best of the
# runs), CPU time (median) and peak memory (largest), and the ratios
# velmoran-distserver / nginx of the best and of the median wall times; the
# target is 1.5x for the downloader's install. An install takes a few tenths of
# a second, so it runs more often than the other cases.
#   bench/downloader/servers.sh BUILD_DIR [COUNT] [SIZE_BYTES] [RUNS]
# Defaults from VELMORAN_BENCH_SERVERS_FILES (321), VELMORAN_BENCH_SERVERS_SIZE
# (65536), VELMORAN_BENCH_SERVERS_RUNS (7); VELMORAN_BENCH_SERVERS_CURL_PARALLEL (8).
set -euo pipefail
export LC_ALL=C
BUILD=$(cd "${1:?build dir}" && pwd)
COUNT=${2:-${VELMORAN_BENCH_SERVERS_FILES:-321}}
SIZE=${3:-${VELMORAN_BENCH_SERVERS_SIZE:-65536}}
RUNS=${4:-${VELMORAN_BENCH_SERVERS_RUNS:-7}}
PARALLEL=${VELMORAN_BENCH_SERVERS_CURL_PARALLEL:-8}
BENCH_NAME=servers
. "$(dirname "$0")/../lib/common.sh"
DOWNLOADER=$BUILD/bin/VelmoranDownloader
PUBLISH=$BUILD/bin/velmoran-publish
DISTSERVER=$BUILD/bin/velmoran-distserver
need_programs "$DOWNLOADER" "$PUBLISH" "$DISTSERVER"
need_tools nginx curl time
. "$BENCH_LIB/distserver.sh"
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/update.sh"
raise_open_files
make_work

publish_build "$COUNT" "$SIZE"
start_nginx "$WORK/root" $((COUNT + 64)) || exit 1
NGINX_URL="http://127.0.0.1:$PORT"
start_distserver "$WORK/root" || exit 1
DS_URL="http://127.0.0.1:$DS_PORT"

for _ in $(seq "$RUNS"); do
  install_with_curl curl_nginx "$NGINX_URL" "$PARALLEL"
  install_with_curl curl_distserver "$DS_URL" "$PARALLEL"
  install_with_downloader downloader_nginx "$NGINX_URL"
  install_with_downloader downloader_distserver "$DS_URL"
done

aborted=$(grep -c "aborted" "$WORK/distserver.log" || true)
echo "servers: install of $COUNT files x $SIZE bytes through nginx and through velmoran-distserver on loopback, best of $RUNS runs (cpu: median)"
line() {  # LABEL NAME
  printf "servers: %-36s wall %6.2f s  cpu %6.2f s  peak rss %7.1f MiB\n" "$1" "$(best "$2" 1)" "$(median "$2" 2)" \
    "$(awk -v k="$(peak "$2")" 'BEGIN { print k / 1024 }')"
}
line "curl --parallel-max $PARALLEL, nginx" curl_nginx
line "curl --parallel-max $PARALLEL, distserver" curl_distserver
line "VelmoranDownloader, nginx" downloader_nginx
line "VelmoranDownloader, distserver" downloader_distserver
awk -v cn="$(best curl_nginx 1)" -v cd="$(best curl_distserver 1)" \
    -v dn="$(best downloader_nginx 1)" -v dd="$(best downloader_distserver 1)" \
    -v mcn="$(median curl_nginx 1)" -v mcd="$(median curl_distserver 1)" \
    -v mdn="$(median downloader_nginx 1)" -v mdd="$(median downloader_distserver 1)" 'BEGIN {
  printf "servers: ratio distserver/nginx, best    curl %.2fx  downloader %.2fx  (target for the downloader: 1.5x or less: %s)\n",
    cd / cn, dd / dn, (dd / dn <= 1.5 ? "met" : "NOT met")
  printf "servers: ratio distserver/nginx, median  curl %.2fx  downloader %.2fx\n", mcd / mcn, mdd / mdn
}'
echo "servers: requests the distserver logged as aborted: $aborted"
