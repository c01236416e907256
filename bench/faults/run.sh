#!/usr/bin/env bash
# Both programs against a hostile distribution server, one run per fault:
#   bench/faults/run.sh BUILD_DIR [NAME_FILTER]
#
# Each run gets a fresh temporary game folder and per-user folders (LOCALAPPDATA,
# XDG_CONFIG_HOME, XDG_DATA_HOME and HOME all point into it), its own
# bench/faults/hostile_server.py on 127.0.0.1, and runs VelmoranDownloader or
# VelmoranLauncher in terminal mode under /usr/bin/time -v, cut off by `timeout`
# at the run's bound. One row per run: exit code ("bound" when the bound cut it
# off), wall time until it ended, peak RSS, the requests the server read, what
# the run left behind (files installed and whether they are the build's bytes,
# which stub was started, the fault's own check) and the program's last line.
#
# The runs go side by side (they mostly wait on the network), so the whole
# script takes about as long as its longest run: about 3.5 minutes on a busy
# 2-core machine. That is over what bench/run_all.sh should spend, so run_all
# leaves this folder out: run it on its own. How long the faults take by design:
# a file that keeps failing without a new byte ends after 8 attempts, the waits
# between them 1+2+4+8+16+30+30 s (about 92 s); "not found" ends after 3 (about
# 3 s); a host that never accepts adds the 10 s connect time-out to each attempt
# (about 172 s). A dripping file brings a few new bytes in each 30 s attempt
# before the speed floor ends it, so it never counts as fruitless and is still
# being retried at its bound (100 s). The launcher tries the server again every
# 2 s for as long as it gets no usable reply, by design, so its runs against a
# server that never answers properly end at their bound (40 s; drip 75 s).
# NAME_FILTER (a grep pattern) picks some of the runs.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE=$ROOT/bench/faults
[ $# -ge 1 ] || { sed -n '2,3p' "$0" | sed 's/^# //'; exit 2; }
build=$(cd "$1" && pwd)
filter=${2:-.}
bin=$build/bin
for program in VelmoranLauncher VelmoranDownloader; do
  [ -x "$bin/$program" ] || { echo "faults: $bin/$program is missing; build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "faults: /usr/bin/time is missing (Debian package \"time\")" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-faults.XXXXXX")
# Interrupted: each run's program is stopped through its `timeout` (the child
# of /usr/bin/time, which passes the signal on), then each run's server.
stop_runs() {
  local f
  for f in "$work"/*/program.pid; do
    [ -f "$f" ] && pkill -TERM -P "$(cat "$f")" 2>/dev/null
  done
  for f in "$work"/*/server.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  exit 130
}
trap stop_runs INT TERM

# name | program | fault | targets (comma separated) | manifest | prep | bound (s)
A=/distribution/Velmoran/a.bin
M=/distribution/public.xml
R=/ajax/hwtest.php
CASES=(
  "no-fault|downloader|none||plain|none|60"
  "interim-100|downloader|interim|$A|plain|none|150"
  "no-length-endless|downloader|endless|$A|plain|none|150"
  "no-length-manifest|downloader|endless|$M|plain|none|150"
  "interim-manifest|downloader|interim|$M|plain|none|60"
  "length-10^18-manifest|downloader|huge_length|$M|plain|none|60"
  "drip-9s-manifest|downloader|drip|$M|plain|none|60"
  "never-accepts-root|downloader|none||plain|none|60"
  "blank-lines-manifest|downloader|blank_lines|$M|plain|none|60"
  "503-to-range|downloader|resume_503|$A|plain|partial|150"
  "404-with-sha1|downloader|status_404|$A|plain|none|60"
  "404-without-sha1|downloader|status_404|$A|nosha|none|60"
  "body-too-long|downloader|longer|$A|nosha|none|150"
  "length-10^18|downloader|huge_length|/distribution/Velmoran/small.bin|plain|none|150"
  "drip-9s|downloader|drip|$A|plain|none|100"
  "never-accepts|downloader|none||servers|none|200"
  "blank-lines|downloader|blank_lines|$A|plain|none|150"
  "crlf-part-name|downloader|none||crlf|none|60"
  "reinstall-folder|downloader|none||reinstall|none|60"
  "duplicate-path|downloader|none||duplicate|none|60"
  "no-fault|launcher|none||plain|installed|40"
  "interim-100|launcher|interim|$M,$R|plain|installed|40"
  "no-length-endless|launcher|endless|$M,$R|plain|installed|40"
  "length-10^18|launcher|huge_length|$M,$R|plain|installed|40"
  "drip-9s|launcher|drip|$M,$R|plain|installed|75"
  "never-accepts-root|launcher|none||plain|installed|40"
  "blank-lines|launcher|blank_lines|$M,$R|plain|installed|40"
  "crlf-part-name|launcher|none||crlf|installed|40"
  "duplicate-path|launcher|none||duplicate|installed|40"
  "cut-rating|launcher|cut|$R|plain|installed|40"
)

sha() { sha1sum "$1" | cut -d' ' -f1; }

# What a run left behind, in a few words.
aftermath() {
  local dir=$1 manifest=$2 prep=$3 total=0 same=0 wrong="" f rel
  while IFS= read -r f; do
    rel=${f#"$dir/dist/distribution/"}
    [ "$rel" = public.xml ] && continue
    total=$((total + 1))
    if [ -f "$dir/game/$rel" ]; then
      if [ "$(sha "$f")" = "$(sha "$dir/game/$rel")" ]; then
        same=$((same + 1))
      else
        wrong="$wrong WRONG:$rel($(stat -c %s "$dir/game/$rel")B)"
      fi
    fi
  done < <(find "$dir/dist/distribution" -type f | sort)
  local text="files $same/$total$wrong"
  if [ "$prep" = partial ]; then
    local p=$dir/game/download/Velmoran/a.bin.download
    if [ -f "$p" ]; then text="$text; partial $(stat -c %s "$p")B"; else text="$text; partial gone"; fi
  fi
  if [ -s "$dir/game/started.txt" ]; then
    text="$text; started $(sort -u "$dir/game/started.txt" | tr '\n' ' ' | sed 's/ $//')"
  fi
  if grep -q 'EXTRA-REQUEST-LINE\|smuggled' "$dir/server.log"; then text="$text; SMUGGLED REQUEST SEEN"
  elif [ "$manifest" = crlf ]; then text="$text; no smuggled request"; fi
  if [ "$manifest" = reinstall ]; then
    if [ -n "$(find "$dir" -name STARTED-AS-PROGRAM)" ]; then text="$text; TEXT FILE STARTED AS PROGRAM"
    else text="$text; nothing started as installer"; fi
  fi
  local registry=$dir/config/Velmoran/registry
  if [ -f "$registry" ]; then
    local config
    config=$(awk -F'\t' '$3 == "suggestedConfig" { print $4 }' "$registry")
    text="$text; suggestedConfig=${config:-(none)}"
  fi
  printf '%s' "$text"
}

run_case() {
  local n=$1 entry=$2
  local name program fault targets manifest prep bound
  IFS='|' read -r name program fault targets manifest prep bound <<<"$entry"
  local dir=$work/$(printf '%02d' "$n")-$program-$name
  mkdir -p "$dir/dist" "$dir/game" "$dir/localappdata" "$dir/config" "$dir/data" "$dir/home"
  local server_args=(--root "$dir/dist" --fault "$fault" --log "$dir/server.log" --port-file "$dir/port"
                     --rating '+rating=3\r\nCONFIG:res=80')
  local t
  IFS=',' read -r -a t <<<"$targets"
  for target in "${t[@]}"; do server_args+=(--target "$target"); done
  # The rating reply cut after "CONFIG:res=8", short of its Content-Length.
  [ "$fault" = cut ] && server_args+=(--cut-at 23)
  python3 "$HERE/hostile_server.py" "${server_args[@]}" >"$dir/server.out" 2>&1 &
  local server=$!
  echo "$server" >"$dir/server.pid"
  for _ in $(seq 1 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
  local port hole
  port=$(sed -n 's/^port //p' "$dir/port")
  hole=$(sed -n 's/^blackhole //p' "$dir/port")
  python3 "$HERE/make_case.py" "$manifest" "$prep" "$program" "$dir/dist" "$dir/game" "$hole"
  local root=http://127.0.0.1:$port
  # The runs against a host that never accepts, from the first request on.
  [ "$name" = never-accepts-root ] && root=http://127.0.0.1:$hole

  local start end rc
  start=$(date +%s.%N)
  (cd "$dir/game" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u VELMORAN_MANIFEST_KEYS \
      LOCALAPPDATA="$dir/localappdata" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" HOME="$dir/home" \
      VELMORAN_UI=terminal VELMORAN_ANSWER=yes \
      VELMORAN_DISTRIBUTION_ROOT="$root" VELMORAN_VENDOR_ROOT="$root" \
      /usr/bin/time -v -o "$dir/time.txt" timeout -k 5 "$bound" "$bin/Velmoran${program^}" \
      </dev/null >"$dir/out.txt" 2>"$dir/err.txt") &
  echo $! >"$dir/program.pid"
  wait $!
  rc=$?
  end=$(date +%s.%N)
  sleep 0.5  # a stub started detached at the very end
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null

  local wall rss requests last code
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$dir/time.txt")
  requests=$(grep -vc 'EXTRA-REQUEST-LINE' "$dir/server.log")
  last=$(tr -d '\r' <"$dir/out.txt" | grep -v '^[[:space:]]*$' | tail -n 1)
  code=$rc
  [ "$rc" = 124 ] || [ "$rc" = 137 ] && code="bound"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${program#Velmoran}" "$code" "$wall" "$rss" \
    "$requests" "$bound" "$(aftermath "$dir" "$manifest" "$prep")" "$last" >"$dir/row"
}

echo "Fault runs in $work (each run's folder keeps its output, time -v report, server log and logs)"
n=0
pids=()
for entry in "${CASES[@]}"; do
  n=$((n + 1))
  name=${entry%%|*}
  rest=${entry#*|}
  echo "$name ${rest%%|*}" | grep -q -- "$filter" || continue
  run_case "$n" "$entry" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

# Peak memory is also given against the same program's run without a fault in
# this run (x clean); a run is flagged when it went over the 64 MiB each program
# must stay under, crashed, installed wrong bytes or let a second request through.
declare -A clean_rss
for row in "$work"/*/row; do
  IFS=$'\t' read -r name program code wall rss _ <"$row"
  [ "$name" = no-fault ] && clean_rss[$program]=$rss
done
echo
printf '%-22s %-10s %-6s %7s %8s %7s %5s %5s  %s\n' fault program exit wall_s peak_MiB x_clean reqs bound \
  "left behind | last line printed"
flags=()
for row in "$work"/*/row; do
  IFS=$'\t' read -r name program code wall rss requests bound after last <"$row"
  ratio=$(awk -v a="$rss" -v b="${clean_rss[$program]:-}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-22s %-10s %-6s %7s %8s %7s %5s %5s  %s | %s\n' "$name" "$program" "$code" "$wall" "$rss" "$ratio" \
    "$requests" "$bound" "$after" "$last"
  awk -v r="$rss" 'BEGIN { exit !(r >= 64) }' && flags+=("$name $program: peak RSS $rss MiB, over 64 MiB")
  case "$code" in bound|0|1) ;; *) flags+=("$name $program: ended with exit code $code") ;; esac
  case "$after" in *WRONG*|*SMUGGLED*|*"STARTED AS PROGRAM"*) flags+=("$name $program: $after") ;; esac
done
echo
if [ ${#flags[@]} -eq 0 ]; then
  echo "No run went over 64 MiB, crashed, installed wrong bytes or let a second request through."
else
  printf 'FLAGGED: %s\n' "${flags[@]}"
fi
