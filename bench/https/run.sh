#!/usr/bin/env bash
# https against the same over the usual peers, all from one nginx on loopback
# serving TLS 1.2/1.3 with the test kit's certificate, in one run:
#  1. a fresh update of one large file (each of SIZES MiB): VelmoranDownloader
#     (TLS, SHA-1 while receiving, install) against curl --cacert + sha1sum;
#     target: wall 1.1x or less;
#  2. peak memory per TLS connection: http_fetch of one file over https against
#     the same over plain http (the difference is what TLS costs a connection:
#     the library, the trust store, the session's buffers);
#  3. the many-files update (COUNT x 4 KiB) over https against
#     curl --parallel --parallel-max 16 + sha1sum.
# The studio CA is trusted the programs' way (VELMORAN_CA_FILE) and curl's
# (--cacert through CURL_CA_BUNDLE).
#   bench/https/run.sh BUILD_DIR [SIZES_MiB] [COUNT] [RUNS]
# Defaults from VELMORAN_BENCH_HTTPS_MIB ("512 1024"), VELMORAN_BENCH_SMALL_FILES
# (10000) and VELMORAN_BENCH_RUNS (3).
set -euo pipefail
export LC_ALL=C
BUILD=$(cd "${1:?build dir}" && pwd)
SIZES=${2:-${VELMORAN_BENCH_HTTPS_MIB:-512 1024}}
COUNT=${3:-${VELMORAN_BENCH_SMALL_FILES:-10000}}
RUNS=${4:-${VELMORAN_BENCH_RUNS:-3}}
BENCH_NAME=https
. "$(dirname "$0")/../lib/common.sh"
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DOWNLOADER=$BUILD/bin/VelmoranDownloader
PUBLISH=$BUILD/bin/velmoran-publish
FETCH=$BUILD/bin/http_fetch
need_programs "$DOWNLOADER" "$PUBLISH" "$FETCH"
need_tools nginx curl time openssl
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/update.sh"
raise_open_files
make_work

"$ROOT/tests/support/make-certs.sh" "$WORK/certs" || bench_fail "make-certs.sh failed"
export VELMORAN_CA_FILE=$WORK/certs/ca.pem CURL_CA_BUNDLE=$WORK/certs/ca.pem
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY

report() {  # report LABEL PEER TARGET   (from $WORK/curl.times and $WORK/ours.times)
  local CW CC CM OW OC OM
  CW=$(best curl 1); CC=$(median curl 2); CM=$(peak curl)
  OW=$(best ours 1); OC=$(median ours 2); OM=$(peak ours)
  awk -v cw="$CW" -v cc="$CC" -v cm="$CM" -v ow="$OW" -v oc="$OC" -v om="$OM" -v peer="$2" -v target="$3" \
      -v label="$1" 'BEGIN {
    printf "https: %-14s %-36s wall %7.2f s  cpu %7.2f s  peak rss %7.1f MiB\n", label, peer, cw, cc, cm / 1024
    printf "https: %-14s %-36s wall %7.2f s  cpu %7.2f s  peak rss %7.1f MiB\n", label, "VelmoranDownloader", ow, oc, om / 1024
    r = ow / cw
    printf "https: %-14s ratio ours/peer  wall %.2fx  cpu %.2fx  peak rss %.2fx", label, r, (cc > 0 ? oc / cc : 0), om / cm
    if (target != "") printf "   target wall %sx or less: %s", target, (r <= target ? "met" : "NOT met")
    printf "\n"
  }'
  rm -f "$WORK/curl.times" "$WORK/ours.times"
}

echo "https: nginx on loopback, TLS 1.2/1.3 (P-256 certificate); best wall of $RUNS runs, cpu median, memory largest"

# 1. One large file.
for mib in $SIZES; do
  publish_build 1 $((mib * 1024 * 1024))
  NGINX_TLS_DIR=$WORK/certs start_nginx "$WORK/root" 64 || exit 1
  for _ in $(seq "$RUNS"); do
    install_with_curl curl "https://127.0.0.1:$PORT" 1
    install_with_downloader ours "https://127.0.0.1:$PORT"
  done
  report "1 x $mib MiB" "curl --cacert + sha1sum" 1.1
  kill "$NGINX_PID"; wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=
done

# 2. Memory of one TLS connection: the same fetch over https and over http.
first=${SIZES%% *}
head -c $((first * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
mkdir -p "$WORK/fetchroot"; mv "$WORK/big.bin" "$WORK/fetchroot/"
NGINX_TLS_DIR=$WORK/certs start_nginx "$WORK/fetchroot" 64 || exit 1
tls_port=$PORT tls_pid=$NGINX_PID
start_nginx "$WORK/fetchroot" 64 || exit 1
plain_port=$PORT
for _ in $(seq "$RUNS"); do
  rm -f "$WORK/f1"; timed plain "$FETCH" "http://127.0.0.1:$plain_port/big.bin" "$WORK/f1" || bench_fail "http_fetch (http) failed"
  rm -f "$WORK/f1"; timed tls "$FETCH" "https://127.0.0.1:$tls_port/big.bin" "$WORK/f1" || bench_fail "http_fetch (https) failed"
done
rm -f "$WORK/f1"
kill "$NGINX_PID" "$tls_pid"; wait "$NGINX_PID" "$tls_pid" 2>/dev/null || true; NGINX_PID=
awk -v pw="$(median plain 1)" -v pm="$(peak plain)" -v tw="$(median tls 1)" -v tm="$(peak tls)" -v mib="$first" 'BEGIN {
  printf "https: one connection   http_fetch %d MiB  http wall %6.2f s peak rss %6.1f MiB | https wall %6.2f s peak rss %6.1f MiB\n", mib, pw, pm / 1024, tw, tm / 1024
  printf "https: one connection   TLS costs %.1f MiB of peak memory per connection, wall https/http %.2fx\n", (tm - pm) / 1024, tw / pw
}'

# 3. Many small files.
publish_build "$COUNT" 4096
NGINX_TLS_DIR=$WORK/certs start_nginx "$WORK/root" $((COUNT + 64)) || exit 1
for _ in $(seq "$RUNS"); do
  install_with_curl curl "https://127.0.0.1:$PORT" 16
  install_with_downloader ours "https://127.0.0.1:$PORT"
done
report "$COUNT x 4 KiB" "curl --parallel-max 16 + sha1sum" ""
