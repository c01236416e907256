#!/usr/bin/env bash
# The whole road of an update on this machine, against the built-in local server:
#   demo.sh BUILD_DIR [--terminal] [--clean] [--timeout SECONDS] [--pak-mib N]
#
# 1. makes a sample game build (tools/make_sample_game.sh),
# 2. makes a signing key for the demo and publishes the build with
#    velmoran-publish --sign into a distribution folder (manifest + signature),
# 3. serves that folder with velmoran-distserver on a free port of 127.0.0.1; the
#    same server stands in for the vendor site (hardware rating),
# 4. copies VelmoranLauncher and VelmoranDownloader (with their pictures) into an
#    empty game folder and starts the launcher there, with the demo's public key
#    trusted (VELMORAN_MANIFEST_KEYS): it rates the hardware, checks the
#    manifest's signature, finds
#    the game's files missing and starts the downloader, which downloads, verifies
#    and installs every file and starts the launcher again, which offers "Play".
#
# With a display the programs show their windows; without one (or with --terminal)
# they run in the terminal and print every status line. Everything lives in one
# temporary folder that is printed at the end and kept (unless --clean): the game
# folder, the logs, the per-user settings store and the server's request log.
# The demo never touches the real per-user folders: LOCALAPPDATA (logs, game
# settings) and XDG_CONFIG_HOME (the programs' settings store) point into it.
#
#   --terminal     use the terminal front end even when a display exists
#   --clean        delete the temporary folder at the end
#   --timeout S    give up when the road has not reached "Play" after S seconds (default 120)
#   --pak-mib N    size of the sample's large file in MiB (default 6); a large one
#                  lets you watch the downloader's progress
set -euo pipefail

usage() { sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

ROOT=$(cd "$(dirname "$0")/.." && pwd)
build=""
terminal=0
clean=0
timeout=120
pak_mib=6
while [ $# -gt 0 ]; do
  case "$1" in
    --terminal) terminal=1; shift ;;
    --clean) clean=1; shift ;;
    --timeout) [ $# -ge 2 ] || usage; timeout=$2; shift 2 ;;
    --pak-mib) [ $# -ge 2 ] || usage; pak_mib=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "demo: unknown option $1" >&2; usage ;;
    *) [ -z "$build" ] || usage; build=$1; shift ;;
  esac
done
[ -n "$build" ] || usage
case "$timeout" in ''|*[!0-9]*|0) echo "demo: --timeout takes a whole number of seconds" >&2; exit 2 ;; esac
case "$pak_mib" in ''|*[!0-9]*) echo "demo: --pak-mib takes a whole number" >&2; exit 2 ;; esac
build=$(cd "$build" && pwd)
bin=$build/bin

for program in VelmoranLauncher VelmoranDownloader velmoran-publish velmoran-distserver; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing; build first (./run build)" >&2
    exit 1
  fi
done

if [ $terminal -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: the programs run in the terminal."
  terminal=1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-demo.XXXXXX")
sample=$work/sample-build
dist=$work/dist
game=$work/game
appdata=$work/localappdata
config=$work/config
logs=$appdata/Velmoran/Saved/logs
server_log=$work/server.log
transcript=$work/transcript.txt
mkdir -p "$game" "$appdata" "$config"

server_pid=""
chain_pid=""

# The programs start each other detached (a session of their own), so they are
# found by their working folder: only processes running in this demo's game folder.
demo_processes() {
  # find complains (and fails) about processes it may not look into: not ours.
  { find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$game" 2>/dev/null || true; } | cut -d/ -f3
}

stop_demo_processes() {
  local pids
  pids=$(demo_processes)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -z "$(demo_processes)" ] && return 0
    sleep 0.2
  done
  pids=$(demo_processes)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}

finish() {
  local status=$?
  trap - EXIT INT TERM
  stop_demo_processes
  if [ -n "$chain_pid" ]; then
    kill "$chain_pid" 2>/dev/null || true
    wait "$chain_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ $clean -eq 1 ]; then
    rm -rf "$work"
  fi
  exit $status
}
trap finish EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }

# --- 1. A sample game build -----------------------------------------------------
step "1. A sample game build (what a studio's build machine produces)"
"$ROOT/tools/make_sample_game.sh" "$sample" --pak-mib "$pak_mib" >/dev/null
(cd "$sample" && find . -type f | sort | while read -r f; do
   printf '   %10s  %s\n' "$(stat -c %s "$f")" "${f#./}"
 done)

# --- 2. Sign and publish it ---------------------------------------------------------
# The secret key stays beside the build, never in the folder that is served.
key=$work/studio-secret.key
step "2. A signing key and the signed publish: velmoran-publish --keygen $key"
public_key=$("$bin/velmoran-publish" --keygen "$key" 2>/dev/null)
echo "   public key (built into the programs as VELMORAN_MANIFEST_KEYS): $public_key"
echo "   velmoran-publish --sign $key --expires 30 $sample $dist"
"$bin/velmoran-publish" --quiet --sign "$key" --expires 30 "$sample" "$dist" | sed 's/^/   /'
echo "   manifest:  $dist/distribution/public.xml"
echo "   signature: $dist/distribution/public.xml.sig"
echo "   $(grep -m1 -o '<distribution [^>]*>' "$dist/distribution/public.xml")"

# --- 3. Serve it ------------------------------------------------------------------
step "3. Serve it: velmoran-distserver on a free port of 127.0.0.1"
"$bin/velmoran-distserver" --root "$dist" --port 0 --port-file "$work/port" >"$server_log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the distribution server did not start:" >&2
    cat "$server_log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$work/port" ]; then
  echo "demo: the distribution server did not report its port within 10 seconds" >&2
  exit 1
fi
port=$(cat "$work/port")
url="http://127.0.0.1:$port"
echo "   $(head -n 1 "$server_log")"
echo "   distribution root and vendor site: $url"

# --- 4. An empty game folder with the two programs --------------------------------
step "4. A fresh game folder with the two programs: $game"
cp "$bin/VelmoranLauncher" "$bin/VelmoranDownloader" "$game/"
mkdir -p "$game/resources"
cp -R "$bin/resources/launcher" "$bin/resources/downloader" "$game/resources/"
(cd "$game" && ls -p | sed 's/^/   /')

export VELMORAN_DISTRIBUTION_ROOT=$url
export VELMORAN_VENDOR_ROOT=$url
export LOCALAPPDATA=$appdata
export XDG_CONFIG_HOME=$config
export VELMORAN_ANSWER=yes
# The demo's key stands in for the one a studio builds in (cmake -DVELMORAN_MANIFEST_KEYS=...).
export VELMORAN_MANIFEST_KEYS=$public_key
if [ $terminal -eq 1 ]; then
  export VELMORAN_UI=terminal
  mode="terminal"
else
  export VELMORAN_UI=qt
  mode="windows"
fi

# --- 5. The road of an update -------------------------------------------------------
step "5. Start the launcher ($mode): ./VelmoranLauncher in $game"
echo "   launcher -> hardware rating -> signed manifest -> downloader -> download, verify, install -> launcher -> Play"
echo

count_lines() {  # count_lines PATTERN FILE (the logs end their lines with CR LF)
  local n
  n=$(tr -d '\r' 2>/dev/null <"$2" | grep -c -- "$1") || true
  echo "${n:-0}"
}

deadline=$((SECONDS + timeout))
reached=0
if [ $terminal -eq 1 ]; then
  # Every program of the chain inherits this pipe as its standard output, so the
  # pipe ends when the last of them (the final launcher) has ended.
  (cd "$game" && ./VelmoranLauncher 2>&1 | tee "$transcript" | sed -u 's/^/   | /') &
  chain_pid=$!
  while kill -0 "$chain_pid" 2>/dev/null; do
    [ $SECONDS -ge $deadline ] && break
    sleep 0.2
  done
  if kill -0 "$chain_pid" 2>/dev/null; then
    echo
    echo "demo: the road did not reach its end within $timeout seconds; stopping the programs" >&2
    stop_demo_processes
  fi
  wait "$chain_pid" 2>/dev/null || true
  chain_pid=""
  if [ "$(tail -n 1 "$transcript" | tr -d '\r')" = "Play" ]; then
    reached=1
  fi
else
  (cd "$game" && exec ./VelmoranLauncher) &
  # The windows print nothing: the road is followed through the logs and the
  # server's request log. Play is offered once the launcher has started a second
  # time (after the downloader's "Done") and has fetched the manifest again.
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(count_lines '\] Started$' "$logs/VelmoranLauncher.log")" -ge 2 ] &&
       [ "$(count_lines '\] Done$' "$logs/VelmoranDownloader.log")" -ge 1 ] &&
       [ "$(count_lines ' /distribution/public.xml?' "$server_log")" -ge 3 ]; then
      sleep 1
      reached=1
      break
    fi
    if [ -z "$(demo_processes)" ] && [ $SECONDS -gt $((deadline - timeout + 5)) ]; then
      ended_early=1  # every program has ended before reaching the end of the road
      break
    fi
    sleep 0.2
  done
  if [ $reached -eq 0 ] && [ "${ended_early:-0}" -eq 1 ]; then
    echo "demo: the programs ended before the launcher offered \"Play\"" >&2
  elif [ $reached -eq 0 ]; then
    echo "demo: the road did not reach \"Play\" within $timeout seconds" >&2
  fi
fi

# --- 6. What happened ----------------------------------------------------------------
step "6. What the distribution server saw (one line per request)"
tail -n +2 "$server_log" | grep -v '^stopped$' | sed 's/^/   /'

step "7. The manifest's signature, as the programs checked it (from their logs)"
for log in "$logs/VelmoranLauncher.log" "$logs/VelmoranDownloader.log"; do
  [ -e "$log" ] || continue
  tr -d '\r' <"$log" | grep -E 'Manifest (signature checked|refused|is not signed)' |
    sed "s/^/   $(basename "$log" .log): /"
done

step "8. The installed game folder"
missing=0
(cd "$sample" && find . -type f | sort) | while read -r f; do
  if cmp -s "$sample/$f" "$game/$f"; then
    printf '   installed  %s\n' "${f#./}"
  else
    printf '   MISSING    %s\n' "${f#./}"
  fi
done
while read -r f; do
  cmp -s "$sample/$f" "$game/$f" || missing=$((missing + 1))
done < <(cd "$sample" && find . -type f)

echo
echo "Logs:           $logs/"
for log in "$logs"/*.log; do
  [ -e "$log" ] && echo "                  $(basename "$log") ($(wc -l <"$log") lines)"
done
echo "Game folder:    $game"
echo "Server log:     $server_log"
[ $terminal -eq 1 ] && echo "Transcript:     $transcript"
echo "Settings store: $config/Velmoran/registry"
if [ $clean -eq 1 ]; then
  echo "(--clean: $work is deleted now)"
else
  echo "Everything is kept in $work (delete it when done)."
fi

if [ $reached -eq 1 ] && [ $missing -eq 0 ]; then
  echo
  if [ $terminal -eq 1 ]; then
    echo "The road ended at \"Play\": every file is installed."
    echo "In the window, \"Play\" starts the game's start program; the sample one says:"
    (cd "$game" && sh ./go) | sed 's/^/   /' || true
  else
    echo "The launcher window offers \"Play\": every file is installed."
    if [ -t 0 ]; then
      echo "Click \"Play\" to start the sample game, or close the window. Press Enter here to end the demo."
      while [ -n "$(demo_processes)" ]; do
        if read -r -t 1 _; then break; fi
      done
    else
      echo "(No terminal to wait on: the demo ends here and closes the window.)"
    fi
  fi
  exit 0
fi
echo
echo "The demo did not end at \"Play\" ($missing file(s) not installed); see the logs above." >&2
exit 1
