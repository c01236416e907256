#!/usr/bin/env bash
# Patches that cost what changed: one file of SIZE MiB published with its
# chunks, served by nginx, and built by the engine's chunked transfer
# (patch_apply) from the player's old copy. Bytes are counted on the server
# side (nginx's $bytes_sent, headers included) against the whole-file
# download of the same file in the same run (curl through the same nginx).
# Cases: a fresh install; 1 byte changed; 100 bytes inserted near the start;
# 1 % changed in 50 places; the fresh install killed half way and run again;
# and the time of a one-byte patch of a BIG MiB file against cp of that file
# (with the installed version's chunk list known, and with the old copy cut
# first). Last, the publisher's cutter (cut + SHA-256) on one core.
#   bench/patch/run.sh BUILD_DIR [SIZE_MIB] [BIG_MIB]
# (defaults VELMORAN_BENCH_PATCH_MIB or 32 and VELMORAN_BENCH_PATCH_BIG_MIB or
# 64: a smoke run; the figures of the README: 300 1024, about a minute and
# 7 GB of scratch space)
set -euo pipefail
export LC_ALL=C
BUILD=$(cd "${1:?build dir}" && pwd)
SIZE=${2:-${VELMORAN_BENCH_PATCH_MIB:-32}}
BIG=${3:-${VELMORAN_BENCH_PATCH_BIG_MIB:-64}}
BENCH_NAME=patch
. "$(dirname "$0")/../lib/common.sh"
APPLY=$BUILD/bench/patch_apply
CUT=$BUILD/bench/patch_cut_bench
PUBLISH=$BUILD/bin/velmoran-publish
need_programs "$APPLY" "$CUT" "$PUBLISH"
need_tools nginx curl python3 sha256sum
make_work
export LOCALAPPDATA=$WORK/appdata  # the engine's log
mkdir -p "$WORK/build" "$WORK/dist" "$WORK/game/download" "$WORK/lists" "$WORK/tmp"

# variant NAME FROM TO: writes TO, FROM edited as NAME says.
variant() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
kind, src, dst = sys.argv[1:]
data = bytearray(open(src, 'rb').read())
n = len(data)
if kind == 'byte':
    data[n // 2] ^= 1
elif kind == 'insert':
    data[4096:4096] = bytes((i * 7 + 3) & 255 for i in range(100))
elif kind == 'percent':
    piece = n // 100 // 50
    for k in range(50):
        at = (k * n) // 50 + n // 100
        data[at:at + piece] = bytes((b ^ 0x5A) for b in data[at:at + piece])
open(dst, 'wb').write(data)
PY
}

# publish FILE NAME [FLAGS]: publishes FILE as the build's a.pak; keeps its chunk list as lists/NAME.
publish() {
  local file=$1 name=$2; shift 2
  cp "$file" "$WORK/build/a.pak"
  echo go > "$WORK/build/go"
  "$PUBLISH" --quiet "$@" "$WORK/build" "$WORK/dist" > "$WORK/publish.out" 2>&1
  local sha
  sha=$(grep -o 'chunks="[0-9a-f]*"' "$WORK/dist/distribution/public.xml" | head -n 1 | cut -d'"' -f2)
  cp "$WORK/dist/distribution/chunks/${sha:0:2}/$sha" "$WORK/lists/$name"
}

head -c $((SIZE * 1048576)) /dev/urandom > "$WORK/v1.pak"
for v in byte insert percent; do variant $v "$WORK/v1.pak" "$WORK/$v.pak"; done
start=$(now)
publish "$WORK/v1.pak" v1
end=$(now)
publish_s=$(awk "BEGIN{print $end - $start}")
for v in byte insert percent; do publish "$WORK/$v.pak" $v --chunks-only; done

# nginx with an access log of the bytes each reply put on the wire.
: > "$WORK/access.log"
NGINX_SENT_LOG=$WORK/access.log start_nginx "$WORK/dist" 64 || exit 1
BASE="http://127.0.0.1:$PORT/distribution/"
logged() { wc -l < "$WORK/access.log"; }
# sent_since LINES: bytes nginx sent in the log lines after the first LINES.
sent_since() { sleep 0.2; tail -n +$(($1 + 1)) "$WORK/access.log" | awk '{s += $1} END {print s + 0}'; }

cd "$WORK/game"
n=$(logged)
curl -s -o /dev/null "${BASE}a.pak"
whole=$(sent_since "$n")

# apply CASE LIST [CURRENT [CURRENT_LIST]] [--limit B/s]: runs the transfer into a fresh staging file.
apply() {
  local name=$1; shift
  "$APPLY" "$BASE" "$@" > "$WORK/$name.out" || { cat "$WORK/$name.out"; bench_fail "$name failed"; }
}
check() {  # check CASE FILE: the built file is the published one
  local want got
  want=$(sha256sum "$2" | cut -d' ' -f1)
  got=$(grep -o 'sha256=[0-9a-f]*' "$WORK/$1.out" | cut -d= -f2)
  [ "$want" = "$got" ] || bench_fail "$1: the built file's SHA-256 $got is not the published $want"
}

echo "patch: one file of $SIZE MiB; the whole file costs $whole bytes on the wire (curl through the same nginx)"
row() {  # row LABEL BYTES LIMIT_TEXT
  awk -v label="$1" -v b="$2" -v w="$whole" -v size="$SIZE" -v limit="$3" 'BEGIN {
    printf "  %-44s %12d bytes  %8.3f MiB  %7.2f %% of the whole file   (%s)\n", label, b, b / 1048576, 100 * b / w, limit
  }'
}
rm -f download/a.pak.download a.pak
n=$(logged); apply fresh "$WORK/lists/v1" download/a.pak.download; fresh=$(sent_since "$n"); check fresh "$WORK/v1.pak"
row "fresh install" "$fresh" "issue: at most 1.03x the build's bytes"
for v in byte insert percent; do
  rm -f download/a.pak.download
  cp "$WORK/v1.pak" a.pak
  n=$(logged); apply $v "$WORK/lists/$v" download/a.pak.download a.pak; sent=$(sent_since "$n"); check $v "$WORK/$v.pak"
  case $v in
    byte) row "1 byte changed" "$sent" "issue: at most 2 MiB" ;;
    insert) row "100 bytes inserted near the start" "$sent" "issue: at most 3 MiB" ;;
    percent) row "1 % changed in 50 places" "$sent" "issue: at most 8 % of the file" ;;
  esac
done

# The fresh install again, held to a quarter of the file per second, killed
# (SIGKILL) once half the file is on the disk, then run again without limit.
rm -f download/a.pak.download a.pak
n=$(logged)
"$APPLY" "$BASE" "$WORK/lists/v1" download/a.pak.download --limit $((SIZE * 1048576 / 4)) > "$WORK/killed.out" &
pid=$!
for _ in $(seq 600); do
  s=$(stat -c %s download/a.pak.download 2>/dev/null || echo 0)
  [ "$s" -ge $((SIZE * 1048576 / 2)) ] && break
  sleep 0.02
done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
apply resumed "$WORK/lists/v1" download/a.pak.download
check resumed "$WORK/v1.pak"
killed=$(sent_since "$n")
kept=$(grep -o 'kept=[0-9]*' "$WORK/resumed.out" | cut -d= -f2)
awk -v k="$killed" -v f="$fresh" -v kept="$kept" 'BEGIN {
  printf "  %-44s %12d bytes  %+8.3f MiB against the uninterrupted install; %d bytes kept   (issue: at most +2 MiB)\n", "fresh install killed half way, run again", k, (k - f) / 1048576, kept
}'

# A one-byte patch of a BIG MiB file, against cp of the same file, from the page cache.
head -c $((BIG * 1048576)) /dev/urandom > "$WORK/big1.pak"
variant byte "$WORK/big1.pak" "$WORK/big2.pak"
rm -rf "$WORK/dist/distribution"
publish "$WORK/big1.pak" big1 --chunks-only
publish "$WORK/big2.pak" big2 --chunks-only
rm -f "$WORK"/v1.pak "$WORK"/byte.pak "$WORK"/insert.pak "$WORK"/percent.pak "$WORK/build/a.pak" a.pak
cp "$WORK/big1.pak" a.pak
cat a.pak > /dev/null
best_time() {  # best_time RUNS CMD...: the best wall time of RUNS runs
  local runs=$1 best="" t s e; shift
  for _ in $(seq "$runs"); do
    rm -f download/a.pak.download "$WORK/copy.pak"
    s=$(now); "$@" > /dev/null; e=$(now)
    t=$(awk "BEGIN{print $e - $s}")
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}
t_cp=$(best_time 3 cp a.pak "$WORK/copy.pak")
t_known=$(best_time 3 "$APPLY" "$BASE" "$WORK/lists/big2" download/a.pak.download a.pak "$WORK/lists/big1")
t_cut=$(best_time 3 "$APPLY" "$BASE" "$WORK/lists/big2" download/a.pak.download a.pak)
copy_flushed() { cp a.pak "$WORK/copy.pak" && sync "$WORK/copy.pak"; }
t_cp_flushed=$(best_time 3 copy_flushed)
t_known_flushed=$(best_time 3 "$APPLY" "$BASE" "$WORK/lists/big2" download/a.pak.download a.pak "$WORK/lists/big1" --flush)
apply big "$WORK/lists/big2" download/a.pak.download a.pak "$WORK/lists/big1"
check big "$WORK/big2.pak"
awk -v cp="$t_cp" -v known="$t_known" -v cut="$t_cut" -v big="$BIG" -v cpf="$t_cp_flushed" -v knownf="$t_known_flushed" 'BEGIN {
  printf "  one-byte patch of a %d MiB file, best of 3, in the page cache:   cp %.3f s;  chunk list known %.3f s (%.2fx cp);  old copy cut first %.3f s (%.2fx cp)   (issue: at most 1.5x cp)\n", big, cp, known, known / cp, cut, cut / cp
  printf "  the same, the new file pushed to the disk:   cp + sync %.3f s;  chunk list known %.3f s (%.2fx cp)\n", cpf, knownf, knownf / cpf
}'

read -r cut_mbs sha_mbs chunks average < <("$CUT" 256)
awk -v c="$cut_mbs" -v s="$sha_mbs" -v n="$chunks" -v a="$average" -v p="$publish_s" -v size="$SIZE" 'BEGIN {
  printf "  cutter on one core (256 MiB in memory, best of 3): cut + SHA-256 %d MB/s (SHA-256 alone %d MB/s); %d chunks, average %d bytes   (issue: at least 500 MB/s)\n", c, s, n, a
  printf "  velmoran-publish of the %d MiB build (copy, SHA-1, SHA-256, cut, store): %.2f s, %.0f MB/s\n", size, p, size * 1.048576 / p
}'
