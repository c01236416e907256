#!/usr/bin/env bash
# SHA-1 of one file of random bytes (1 GiB; VELMORAN_BENCH_SHA_MIB changes it),
# hashed by our getFileSHA1, by sha1sum and by openssl sha1 in the same run,
# from the page cache, best of three runs each. Prints one line per tool with
# its throughput and its ratio to openssl, and checks that the digests agree.
set -euo pipefail
BUILD=${1:?build dir}
BENCH_NAME=sha
. "$(dirname "$0")/../lib/common.sh"
OURS=$BUILD/bench/sha_file_bench
need_programs "$OURS"
need_tools openssl

MIB=${VELMORAN_BENCH_SHA_MIB:-1024}
make_work
FILE=$WORK/random.bin
head -c $((MIB * 1048576)) /dev/urandom > "$FILE"
cat "$FILE" > /dev/null  # into the page cache: every tool reads from memory
export LOCALAPPDATA=$WORK/appdata  # our log goes with the file

# best_of RUNS CMD...: prints "<best seconds> <digest>"
best_of() {
  local runs=$1; shift
  local best="" digest="" start end t out
  for _ in $(seq "$runs"); do
    start=$(now)
    out=$("$@")
    end=$(now)
    t=$(awk "BEGIN{print $end - $start}")
    digest=$(echo "$out" | head -n 1 | grep -oE '[0-9a-fA-F]{40}' | head -n 1 | tr 'A-F' 'a-f')
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best $digest"
}

read -r t_ours d_ours < <(best_of 3 "$OURS" "$FILE")
read -r t_sum d_sum < <(best_of 3 sha1sum "$FILE")
read -r t_ssl d_ssl < <(best_of 3 openssl sha1 "$FILE")
blocks=$("$OURS" "$FILE" | sed -n 2p)

if [ "$d_ours" != "$d_sum" ] || [ "$d_ours" != "$d_ssl" ]; then
  echo "sha: digests differ: ours $d_ours, sha1sum $d_sum, openssl $d_ssl"
  exit 1
fi
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
grep -qw sha_ni /proc/cpuinfo && ext="with SHA extensions" || ext="without SHA extensions"
echo "sha1 of $MIB MiB from the page cache, best of 3; CPU: $cpu ($ext); our block function: $blocks"
awk -v mib="$MIB" -v ours="$t_ours" -v sum="$t_sum" -v ssl="$t_ssl" 'BEGIN {
  printf "  %-24s %8.0f MiB/s   ours/openssl %.2f\n", "getFileSHA1 (ours)", mib / ours, ssl / ours
  printf "  %-24s %8.0f MiB/s   sha1sum/openssl %.2f   ours/sha1sum %.2f\n", "sha1sum", mib / sum, ssl / sum, sum / ours
  printf "  %-24s %8.0f MiB/s   openssl/openssl 1.00\n", "openssl sha1", mib / ssl
}'
