#!/usr/bin/env bash
# The launcher's start-up, against the tools' local server with a manifest of
# FILES files (default 10,000) that are all present and current:
#  1. first shown window: from starting the program until its window is shown
#     (Qt, offscreen; target under 150 ms);
#  2. "Play": from starting the program until it offers "Play" after the update
#     check (target under 500 ms);
# both measured in the same runs by launcher_startup_bench (the program entry
# with two stopwatches), with the processor time the process had used at each
# point (all threads; it does not grow when other work shares the machine),
# and, for comparison, the wall time of VelmoranLauncher itself in the terminal
# front end until it exits on "Play". Medians of RUNS; the load average is
# printed beside them.
# The machine has been rated once before the timed runs (the everyday start).
#   bench/launcher/run.sh BUILD_DIR [RUNS] [FILES]
set -euo pipefail
export LC_ALL=C
BUILD=${1:?build dir}
RUNS=${2:-7}
FILES=${3:-10000}
BENCH_NAME=launcher
. "$(dirname "$0")/../lib/common.sh"
BIN=$BUILD/bin
DISTSERVER=$BIN/velmoran-distserver
need_programs "$BIN/launcher_startup_bench" "$BIN/VelmoranLauncher" "$DISTSERVER" "$BIN/velmoran-publish"
. "$BENCH_LIB/distserver.sh"
. "$BENCH_LIB/measure.sh"
make_work

# The game: FILES small files in 100 folders, published and installed.
python3 - "$WORK/source" "$FILES" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "Velmoran", "Content", "d%02d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.uasset" % i), "wb") as f:
        f.write(os.urandom(256 + i % 512))
PY
"$BIN/velmoran-publish" --quiet "$WORK/source" "$WORK/dist" > /dev/null
cp -r "$WORK/source" "$WORK/game"
# The programs live in the game folder, as installed.
cp "$BIN/launcher_startup_bench" "$BIN/VelmoranLauncher" "$WORK/game/"

start_distserver "$WORK/dist" || exit 1
ROOT="http://127.0.0.1:$DS_PORT"

run_env=(env -i PATH="$PATH" HOME="$WORK/home" LOCALAPPDATA="$WORK/appdata" XDG_CONFIG_HOME="$WORK/config"
         VELMORAN_DISTRIBUTION_ROOT="$ROOT" VELMORAN_VENDOR_ROOT="$ROOT" QT_QPA_PLATFORM=offscreen)
cd "$WORK/game"

# One start that rates the machine, so that the timed ones go straight to the check.
"${run_env[@]}" VELMORAN_UI=terminal ./VelmoranLauncher > "$WORK/first.out" 2>&1 ||
  { echo "launcher: the first start failed"; cat "$WORK/first.out"; exit 1; }
tail -n 1 "$WORK/first.out" | grep -qx "Play" || { echo "launcher: no Play"; cat "$WORK/first.out"; exit 1; }

: > "$WORK/window.times"; : > "$WORK/play.times"; : > "$WORK/terminal.times"
: > "$WORK/window_cpu.times"; : > "$WORK/play_cpu.times"
for _ in $(seq "$RUNS"); do
  out=$("${run_env[@]}" VELMORAN_UI=qt VELMORAN_BENCH_T0="$(date +%s%N)" ./launcher_startup_bench 2>/dev/null) ||
    { echo "launcher: launcher_startup_bench failed: $out"; exit 1; }
  echo "$out" | sed -n 's/.*first_window_ms=\([0-9.]*\).*/\1/p' >> "$WORK/window.times"
  echo "$out" | sed -n 's/.* play_ms=\([0-9.]*\).*/\1/p' >> "$WORK/play.times"
  echo "$out" | sed -n 's/.*first_window_cpu_ms=\([0-9.]*\).*/\1/p' >> "$WORK/window_cpu.times"
  echo "$out" | sed -n 's/.*play_cpu_ms=\([0-9.]*\).*/\1/p' >> "$WORK/play_cpu.times"

  t0=$(date +%s%N)
  "${run_env[@]}" VELMORAN_UI=terminal ./VelmoranLauncher > "$WORK/run.out" 2>&1 ||
    { echo "launcher: VelmoranLauncher failed"; cat "$WORK/run.out"; exit 1; }
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }' >> "$WORK/terminal.times"
done

W=$(median window 1); P=$(median play 1); T=$(median terminal 1); WC=$(median window_cpu 1); PC=$(median play_cpu 1)
echo "launcher: start-up against a local server, manifest of $FILES current files, median of $RUNS runs" \
     "(load average $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores)"
awk -v w="$W" -v p="$P" -v t="$T" -v wc="$WC" -v pc="$PC" 'BEGIN {
  printf "launcher: first shown window (Qt offscreen)         wall %7.1f ms  cpu %7.1f ms  (target < 150 ms)\n", w, wc
  printf "launcher: \"Play\" offered (Qt offscreen)             wall %7.1f ms  cpu %7.1f ms  (target < 500 ms)\n", p, pc
  printf "launcher: VelmoranLauncher terminal, start to exit  wall %7.1f ms\n", t
}'
