#!/usr/bin/env bash
# The installed-state record's two costs, each beside a peer of the same run:
#  1. the everyday check of 10,000 current files with the record against the
#     bare floor of one size query per file (target: under 35 ms);
#  2. VelmoranDownloader /verify's hashing of a build in the page cache against
#     sha1sum of the same files, one process and one per core
#     (target: at least 90 % of sha1sum's rate).
#   bench/state/run.sh BUILD_DIR [VERIFY_MIB] [RUNS]
set -euo pipefail
export LC_ALL=C
BUILD=${1:?build dir}
MIB=${2:-512}
RUNS=${3:-5}
BENCH_NAME=state
. "$(dirname "$0")/../lib/common.sh"
BENCH=$BUILD/bin/state_bench
need_programs "$BENCH"
make_work
export LOCALAPPDATA=$WORK/appdata

"$BENCH" check "$WORK/check" 10000 15 | sed 's/^/state: /'
rm -rf "$WORK/check"

# 16 MiB files (and a few small ones), read once into the page cache.
mkdir -p "$WORK/verify/Paks" "$WORK/verify/Config"
for i in $(seq 1 $((MIB / 16))); do head -c $((16 << 20)) /dev/urandom > "$WORK/verify/Paks/p$i.pak"; done
for i in $(seq 1 20); do head -c 3000 /dev/urandom > "$WORK/verify/Config/c$i.ini"; done
cat "$WORK"/verify/*/* > /dev/null
OURS=$("$BENCH" verify "$WORK/verify" "$RUNS")
echo "state: $OURS"
BYTES=$(echo "$OURS" | sed -n 's/.* bytes=\([0-9]*\).*/\1/p')
OURS_S=$(echo "$OURS" | sed -n 's/.*median_s=\([0-9.]*\).*/\1/p')

time_of() {  # median of RUNS runs of the command
  : > "$WORK/t"
  for _ in $(seq "$RUNS"); do
    t0=$(now); "$@" > /dev/null; t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }' >> "$WORK/t"
  done
  sort -n "$WORK/t" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
cd "$WORK/verify"
ONE=$(time_of sh -c 'find . -type f ! -name ".*" -print0 | xargs -0 sha1sum')
CORES=$(nproc)
PAR=$(time_of sh -c "find . -type f ! -name '.*' -print0 | xargs -0 -n 4 -P $CORES sha1sum")
awk -v b="$BYTES" -v o="$OURS_S" -v s="$ONE" -v p="$PAR" -v c="$CORES" 'BEGIN {
  m = b / 1048576
  printf "state: /verify hashing            %7.0f MiB/s\n", m / o
  printf "state: sha1sum (one process)      %7.0f MiB/s\n", m / s
  printf "state: sha1sum (%d processes)      %7.0f MiB/s\n", c, m / p
  printf "state: ratio /verify / sha1sum           %.2fx (one process), %.2fx (%d processes)\n", s / o, p / o, c
}'
