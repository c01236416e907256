#!/usr/bin/env bash
# End-to-end update of the Windows programs under Wine, against the local
# distribution server running on Linux (called by ./run windows test):
#   windows-e2e.sh BUILD_WIN64_DIR [LINUX_BUILD_DIR]
#
# BUILD_WIN64_DIR must hold bin/VelmoranLauncher.exe, bin/VelmoranDownloader.exe
# (with bin/resources/) and tests/win32_platform_tests.exe (64-bit, build-win64/).
# LINUX_BUILD_DIR (default build/) gives velmoran-publish and velmoran-distserver;
# they are built there when missing.
#
# In a temporary folder with a Wine prefix of its own (a fresh registry):
#  1. a signing key is made, a sample game is published signed (version 1,
#     expiring in 30 days) and served on a free port of 127.0.0.1 over https
#     (nginx with a test certificate in front of the distribution server; the
#     programs trust only the test CA, VELMORAN_CA_FILE); the programs run with
#     that key trusted (VELMORAN_MANIFEST_KEYS);
#  2. the two programs are copied into an empty game folder and the launcher is
#     started under wine64 in terminal mode; it rates the hardware, finds the game
#     missing and starts the downloader, which installs every file and starts the
#     launcher again;
#  3. checks: every published file is in the game folder with its published SHA-1,
#     the logs and the server's request log show the whole road, every manifest
#     fetch was followed by its signature and each check passed, no program is
#     left running, and a launcher started once more in that folder offers "Play";
#  4. the launcher's registry record (HKEY_CURRENT_USER\Software\Velmoran) is read
#     back through the registry API by win32_platform_tests.exe and compared with
#     what the launcher sent to the vendor site and what it was told;
#  5. a manifest with one byte changed is served beside the right signature:
#     the launcher refuses it ("Error with data", the log names the check) and
#     nothing in the game folder changes, nothing but the manifest and its
#     signature is fetched;
#  6. a second publication (one file changed, one added; signed, version 2) is
#     served and the same road installs just those two files.
#  7. a third publication carries a new VelmoranDownloader.exe, a same-size change
#     and drops a file: the running downloader puts its successor in place, the
#     dropped file goes, a save file stays; then the new downloader's /verify
#     finds and repairs a same-size damage the record cannot see, fetching only it.
#  8. a fourth publication changes one byte of the pak: the downloader patches it
#     by chunks (the chunk list and the changed chunk fetched, not the pak).
# The launcher starts the downloader with the verb "runas"; under Wine that just
# runs it (there is no elevation prompt to answer).
#
# Prints one line per check and the wall time; exits non-zero when any check
# fails. Every wait has a time-out (VELMORAN_E2E_TIMEOUT seconds per road, default
# 180). The temporary folder is removed on every exit unless VELMORAN_E2E_KEEP=1.
set -euo pipefail

usage() { sed -n '2,41p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

ROOT=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || usage
case "$1" in -h|--help) usage ;; esac
[ -d "$1" ] || { echo "windows-e2e: $1 is not a folder" >&2; exit 2; }
WIN_BUILD=$(cd "$1" && pwd)
LINUX_BUILD=${2:-$ROOT/build}
ROAD_TIMEOUT=${VELMORAN_E2E_TIMEOUT:-180}
START=$(date +%s.%N)

fail_setup() { echo "windows-e2e: $*" >&2; exit 1; }

for f in bin/VelmoranLauncher.exe bin/VelmoranDownloader.exe tests/win32_platform_tests.exe; do
  [ -f "$WIN_BUILD/$f" ] ||
    fail_setup "$WIN_BUILD/$f is missing (cmake --build $WIN_BUILD --target VelmoranLauncher VelmoranDownloader win32_platform_tests)"
done
if [ ! -x "$LINUX_BUILD/bin/velmoran-publish" ] || [ ! -x "$LINUX_BUILD/bin/velmoran-distserver" ]; then
  echo "windows-e2e: building velmoran-publish and velmoran-distserver in $LINUX_BUILD"
  cmake --build "$LINUX_BUILD" -j 2 --target velmoran-publish velmoran-distserver >/dev/null
fi
PUBLISH=$LINUX_BUILD/bin/velmoran-publish
DISTSERVER=$LINUX_BUILD/bin/velmoran-distserver

WINE=$(command -v wine64 2>/dev/null || true)
[ -n "$WINE" ] || { [ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64; } || true
[ -n "$WINE" ] || fail_setup "wine64 is not installed"
WINESERVER=$(dirname "$WINE")/wineserver
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver 2>/dev/null || true)
[ -n "$WINESERVER" ] || fail_setup "wineserver is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-win-e2e.XXXXXX")
game=$work/game
mkdir -p "$game"
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server_pid=""

tls_pid=""
stop_server() {
  local pid
  for pid in "$tls_pid" "$server_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  server_pid=""
  tls_pid=""
}

finish() {
  local status=$?
  trap - EXIT INT TERM
  # Ends every Windows process of this prefix (and only of this prefix).
  [ -d "$WINEPREFIX" ] && timeout 30 "$WINESERVER" -k 2>/dev/null || true
  stop_server
  if [ "${VELMORAN_E2E_KEEP:-0}" = 1 ]; then
    echo "windows-e2e: kept $work"
  else
    rm -rf "$work"
  fi
  exit $status
}
trap finish EXIT
trap 'echo "windows-e2e: interrupted" >&2; exit 130' INT TERM

failures=0
checks=0
ok() { checks=$((checks + 1)); echo "ok    $*"; }
bad() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAIL  $*"; }
check() {  # check DESCRIPTION command...
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
elapsed() { awk -v a="$START" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# Lines of a file after its first N lines, CR removed (the logs end lines with CR LF).
lines_after() { [ -f "$2" ] && tail -n +"$(($1 + 1))" "$2" | tr -d '\r' || true; }
line_count() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
count() { grep -c -- "$1" || true; }  # count PATTERN < text

# The manifest's files, one line each: URL path <TAB> local path <TAB> SHA-1.
manifest_files() {
  python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
for f in ET.parse(sys.argv[1]).getroot().iter("file"):
    for part in f.iter("part"):
        print(f"{part.get('file')}\t{f.get('file').replace(chr(92), '/')}\t{part.get('sha1').lower()}")
PY
}

start_server() {  # start_server DIST LOG
  local portfile=$work/port
  rm -f "$portfile"
  # A distinctive rating reply, so that the stored record shows it was this one.
  "$DISTSERVER" --root "$1" --port 0 --port-file "$portfile" \
    --hwtest-reply "+rating=3\r\nCONFIG:$SUGGESTED_CONFIG" >"$2" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$portfile" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$2" >&2; fail_setup "the distribution server did not start"; }
    sleep 0.1
  done
  [ -s "$portfile" ] || fail_setup "the distribution server reported no port within 10 s"
  start_tls_front "$(cat "$portfile")"
}

# The programs reach the distribution server over https: nginx with the test
# kit's certificate for 127.0.0.1 in front of it (the server's own request log
# still shows every request), the test CA trusted through VELMORAN_CA_FILE.
start_tls_front() {  # start_tls_front PLAIN_PORT
  local dir=$work/tls-front port
  rm -rf "$dir"
  mkdir -p "$dir/tmp"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log notice;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $CERTS/server.pem;
    ssl_certificate_key $CERTS/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://127.0.0.1:$1;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/nginx.out" 2>&1 &
  tls_pid=$!
  for _ in $(seq 1 100); do
    python3 -c "import socket, sys; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    kill -0 "$tls_pid" 2>/dev/null || { cat "$dir/error.log" >&2; fail_setup "nginx (https in front) did not start"; }
    sleep 0.1
  done
  URL="https://127.0.0.1:$port"
}

# Runs the launcher in the game folder; its exit code in LAUNCHER_RC, its
# standard output in the file $1.
run_launcher() {
  LAUNCHER_RC=0
  (cd "$game" && VELMORAN_DISTRIBUTION_ROOT=$URL VELMORAN_VENDOR_ROOT=$URL \
     VELMORAN_MANIFEST_KEYS=$PUBLIC_KEY VELMORAN_ANSWER=yes VELMORAN_UI=terminal \
     timeout --kill-after=10 "$ROAD_TIMEOUT" "$WINE" ./VelmoranLauncher.exe) >"$1" 2>&1 || LAUNCHER_RC=$?
}

# Waits until every Windows process of the prefix has ended (the wine server
# ends a few seconds after the last one); false on the time-out.
wait_all_ended() { timeout "$1" "$WINESERVER" -w 2>/dev/null; }

# Processes whose working folder is in the game folder (Wine's or ours).
game_processes() {
  { find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$game*" 2>/dev/null || true; } | cut -d/ -f3
}

# The road: launcher -> downloader -> launcher, then a launcher started once
# more whose own output must end at "Play". Checks the road's requests and logs
# against EXPECT_FILES (URL paths the downloader must fetch, one a line).
road() {  # road LABEL DIST SERVER_LOG EXPECT_RATING(0/1)
  local label=$1 dist=$2 server_log=$3 expect_rating=$4
  local manifest=$dist/distribution/public.xml
  local launcher_log=$logs/VelmoranLauncher.exe.log downloader_log=$logs/VelmoranDownloader.exe.log
  local l0 d0 s0
  l0=$(line_count "$launcher_log"); d0=$(line_count "$downloader_log")
  start_server "$dist" "$server_log"
  s0=1  # the server's first line says where it listens

  local road_start=$SECONDS
  run_launcher "$work/$label-launcher.txt"
  check "$label: the launcher handed over to the downloader (exit code $LAUNCHER_RC)" [ "$LAUNCHER_RC" -eq 0 ]
  local left=$((ROAD_TIMEOUT - (SECONDS - road_start)))
  [ $left -gt 5 ] || left=5
  if wait_all_ended "$left"; then
    ok "$label: downloader and second launcher ended within ${ROAD_TIMEOUT} s ($((SECONDS - road_start)) s)"
  else
    bad "$label: programs still running after ${ROAD_TIMEOUT} s; stopping them"
    timeout 30 "$WINESERVER" -k 2>/dev/null || true
  fi

  local launcher_new downloader_new requests
  launcher_new=$(lines_after "$l0" "$launcher_log")
  downloader_new=$(lines_after "$d0" "$downloader_log")
  requests=$(lines_after "$s0" "$server_log")
  check "$label: launcher log shows two starts (before and after the downloader)" \
    [ "$(count '\] Started$' <<<"$launcher_new")" -eq 2 ]
  check "$label: downloader log shows one start and \"Done\"" \
    [ "$(count '\] Started$' <<<"$downloader_new")" -eq 1 -a "$(count '\] Done$' <<<"$downloader_new")" -eq 1 ]
  local troubles
  troubles=$(grep -iE 'error|fail|cannot|not written' <<<"$launcher_new$downloader_new" || true)
  check "$label: no error in the programs' logs${troubles:+: $troubles}" [ -z "$troubles" ]
  check "$label: the manifest was fetched three times (launcher, downloader, launcher)" \
    [ "$(count ' GET /distribution/public\.xml?rnd=[^ ]* .* 200 ' <<<"$requests")" -eq 3 ]
  check "$label: its signature was fetched after each of them" \
    [ "$(count ' GET /distribution/public\.xml\.sig?rnd=[^ ]* .* 200 ' <<<"$requests")" -eq 3 ]
  check "$label: the signature check passed in the launcher (twice) and the downloader" \
    [ "$(count '\] Manifest signature checked: ' <<<"$launcher_new")" -eq 2 -a \
      "$(count '\] Manifest signature checked: ' <<<"$downloader_new")" -eq 1 ]
  if [ "$expect_rating" = 1 ]; then
    check "$label: one hardware rating request" [ "$(count ' GET /ajax/hwtest\.php?' <<<"$requests")" -eq 1 ]
  else
    check "$label: no hardware rating request (the stored rating is used)" \
      [ "$(count ' GET /ajax/hwtest\.php?' <<<"$requests")" -eq 0 ]
  fi

  # Exactly the expected files were fetched, each once and in full.
  local fetched expected
  fetched=$(sed -n 's/^.* GET \/distribution\/\([^ ?]*\) range=[^ ]* 20[06] .*$/\1/p' <<<"$requests" |
            grep -v '^public\.xml\(\.sig\)\?$' | sort || true)
  expected=$(sort <"$work/$label-expect")
  if [ "$fetched" = "$expected" ]; then
    ok "$label: the downloader fetched exactly $(wc -l <<<"$expected") file(s): $(tr '\n' ' ' <<<"$expected")"
  else
    bad "$label: fetched files differ; expected: $(tr '\n' ' ' <<<"$expected") got: $(tr '\n' ' ' <<<"$fetched")"
  fi

  # Every published file with its published SHA-1.
  local total=0 wrong=() local_path sha got
  while IFS=$'\t' read -r _ local_path sha; do
    total=$((total + 1))
    got=$(sha1sum "$game/$local_path" 2>/dev/null | cut -d' ' -f1 || true)
    [ "$got" = "$sha" ] || wrong+=("$local_path")
  done < <(manifest_files "$manifest")
  check "$label: all $total published files installed with the published SHA-1${wrong:+ (wrong: ${wrong[*]})}" \
    [ ${#wrong[@]} -eq 0 -a $total -gt 0 ]
  local leftovers
  leftovers=$(cd "$game" && find download -type f 2>/dev/null | head -n 5 || true)
  check "$label: no partial download left${leftovers:+: $leftovers}" [ -z "$leftovers" ]
  local running
  running=$(game_processes)
  check "$label: no process left running in the game folder${running:+ (pids $running)}" [ -z "$running" ]

  # The launcher once more: its own output shows the state it offers.
  run_launcher "$work/$label-play.txt"
  local last
  last=$(tr -d '\r' <"$work/$label-play.txt" | sed '/^$/d' | tail -n 1)
  check "$label: a launcher started again offers \"Play\" (exit code $LAUNCHER_RC, last line \"$last\")" \
    [ "$LAUNCHER_RC" -eq 0 -a "$last" = "Play" ]
  wait_all_ended 60 || timeout 30 "$WINESERVER" -k 2>/dev/null || true
  stop_server
}

# Reads the launcher's registry record back from a separate Windows program.
registry_readback() {  # registry_readback LABEL
  local out=$work/$1-registry.txt rc=0
  (cd "$WIN_BUILD/tests" && VELMORAN_E2E_EXPECT_REGISTRY=1 VELMORAN_E2E_HWID=$SENT_HWID \
     VELMORAN_E2E_VIDEO=$SENT_VIDEO VELMORAN_E2E_SUGGESTED_CONFIG=$SUGGESTED_CONFIG \
     timeout --kill-after=10 120 "$WINE" ./win32_platform_tests.exe --gtest_filter='LauncherRegistryAfterUpdate.*') \
    >"$out" 2>&1 || rc=$?
  local passed
  passed=$(tr -d '\r' <"$out" | sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p')
  if [ $rc -eq 0 ] && [ "${passed:-0}" -gt 0 ] && ! grep -q '\[  SKIPPED \]' "$out"; then
    ok "$1: registry record read back through the registry API ($passed cases: hwid, video, suggestedConfig)"
  elif [ $rc -eq 0 ] && [ "${passed:-0}" -eq 0 ]; then
    bad "$1: win32_platform_tests.exe ran no LauncherRegistryAfterUpdate case (built before they were added?)"
  else
    bad "$1: registry read-back (exit code $rc):"
    tr -d '\r' <"$out" | grep -E 'Failure|Expected|Which is|actual|FAILED|SKIPPED|value' | head -n 20 | sed 's/^/      /'
  fi
  timeout 30 "$WINESERVER" -w 2>/dev/null || timeout 30 "$WINESERVER" -k 2>/dev/null || true
}

echo "windows-e2e: in $work (wine: $WINE)"

# --- A Wine prefix of its own: the registry starts empty ----------------------------
# The registry files are written when the wine server ends, after wineboot.
if timeout 300 "$WINE" wineboot --init >/dev/null 2>&1 && wait_all_ended 120 && [ -f "$WINEPREFIX/system.reg" ]; then
  ok "fresh Wine prefix ($(elapsed) s)"
else
  bad "wineboot --init did not make the prefix $WINEPREFIX"; exit 1
fi
# Wine gives its programs the prefix's own LOCALAPPDATA whatever the Linux
# environment says, so the logs and the game's settings files land there.
appdata_win=$(timeout 60 "$WINE" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r' || true)
appdata=$(timeout 60 "$WINE" winepath -u "$appdata_win" 2>/dev/null || true)
[ -n "$appdata_win" ] && [ -n "$appdata" ] || fail_setup "cannot find the prefix's LOCALAPPDATA folder"
logs=$appdata/Velmoran/Saved/logs
wait_all_ended 60 || true

# --- https: a test CA and a certificate for 127.0.0.1; the programs trust only that CA -
CERTS=$work/certs
"$ROOT/tests/support/make-certs.sh" "$CERTS" || fail_setup "make-certs.sh made no certificates"
export VELMORAN_CA_FILE="Z:${CERTS//\//\\}\\ca.pem"
[ -x /usr/sbin/nginx ] || fail_setup "nginx is not installed (./run installs nginx-light)"

# --- The studio's key: the secret stays here, the public one goes to the programs -----
PUBLIC_KEY=$("$PUBLISH" --keygen "$work/studio.key" 2>/dev/null)
check "a signing key was made (public key $PUBLIC_KEY)" [ ${#PUBLIC_KEY} -eq 64 ]

# --- Publication 1 -------------------------------------------------------------------
SUGGESTED_CONFIG="fs=1,res=75,vd=2,aa=1,pp=2,sh=1,tx=2,ef=1"
"$ROOT/tools/make_sample_game.sh" "$work/sample1" >/dev/null
"$PUBLISH" --quiet --sign "$work/studio.key" --expires 30 "$work/sample1" "$work/dist1" >/dev/null
manifest_files "$work/dist1/distribution/public.xml" | cut -f1 >"$work/first-expect"

cp "$WIN_BUILD/bin/VelmoranLauncher.exe" "$WIN_BUILD/bin/VelmoranDownloader.exe" "$game/"
mkdir -p "$game/resources"
cp -R "$WIN_BUILD/bin/resources/launcher" "$WIN_BUILD/bin/resources/downloader" "$game/resources/"

road first "$work/dist1" "$work/server1.log" 1

# What the launcher sent with its rating request; the registry must hold the same.
rating_line=$(grep -m1 ' GET /ajax/hwtest\.php?' "$work/server1.log" || true)
SENT_HWID=$(sed -n 's/.*hwtest\.php?id=\([^& ]*\)&.*/\1/p' <<<"$rating_line")
SENT_VIDEO=$(sed -n 's/.*&v=\([^& ]*\)&.*/\1/p' <<<"$rating_line")
check "the rating request carried an installation id and a video text" [ -n "$SENT_HWID" -a -n "$SENT_VIDEO" ]
per_project=$appdata/Velmoran/Saved/Config/WindowsNoEditor/EditorPerProjectuserSettings.ini
check "the per-user game settings hold the same id as serverHWId" \
  grep -q "^serverHWId=$SENT_HWID"$'\r'"\?$" "$per_project"
user_settings=$appdata/Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini
check "the suggested graphics settings were written (sg.ResolutionQuality=75)" \
  grep -q "^sg.ResolutionQuality=75"$'\r'"\?$" "$user_settings"
registry_readback first

# --- A manifest changed on its way: one byte, the signature left as it was ----------
# Publication 1 with the size of its first file changed: if it were believed, the
# launcher would delete that file and start the downloader.
cp -R "$work/dist1" "$work/dist-tampered"
python3 - "$work/dist-tampered/distribution/public.xml" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, "rb").read()
match = re.search(rb'<file [^>]*size="(\d)', text)
at = match.start(1)
open(path, "wb").write(text[:at] + (b"9" if text[at:at + 1] != b"9" else b"8") + text[at + 1:])
PY
before=$(cd "$game" && find . -path ./download -prune -o -type f -print0 | sort -z | xargs -0 sha1sum)
l0=$(line_count "$logs/VelmoranLauncher.exe.log")
start_server "$work/dist-tampered" "$work/server-tampered.log"
run_launcher "$work/tampered-launcher.txt"
wait_all_ended 60 || timeout 30 "$WINESERVER" -k 2>/dev/null || true
stop_server
tampered_requests=$(lines_after 1 "$work/server-tampered.log" | sed -n 's/^.* GET \([^ ?]*\).*$/\1/p' | tr '\n' ' ')
check "tampered manifest: the launcher shows \"Error with data\" with the reason" \
  grep -q '^Error with data\. Manifest refused: the signature matches no trusted key' "$work/tampered-launcher.txt"
check "tampered manifest: its log names the failed check" \
  grep -q 'Manifest refused: the signature matches no trusted key' <(lines_after "$l0" "$logs/VelmoranLauncher.exe.log")
check "tampered manifest: only the manifest and its signature were fetched ($tampered_requests)" \
  [ "$tampered_requests" = "/distribution/public.xml /distribution/public.xml.sig " ]
after=$(cd "$game" && find . -path ./download -prune -o -type f -print0 | sort -z | xargs -0 sha1sum)
check "tampered manifest: nothing in the game folder changed" [ "$before" = "$after" ]

# --- Publication 2: one file changed (its size too), one added ------------------------
cp -R "$work/sample1" "$work/sample2"
printf 'MaxPlayers=8\n' >>"$work/sample2/Velmoran/Config/DefaultGame.ini"
printf 'Velmoran outro, added in the second build\n' >"$work/sample2/Velmoran/Content/Movies/outro.txt"
"$PUBLISH" --quiet --sign "$work/studio.key" --version 2 "$work/sample2" "$work/dist2" >/dev/null
printf '%s\n' Velmoran/Config/DefaultGame.ini Velmoran/Content/Movies/outro.txt >"$work/second-expect"

road second "$work/dist2" "$work/server2.log" 0
registry_readback second

# --- Publication 3: a new downloader, a same-size change, a file dropped ------------
# The running downloader must put its successor in place (the running .exe moved
# aside, since Windows will not replace it), the same-size change must arrive,
# and the dropped file, which the programs installed, must go.
cp -R "$work/sample2" "$work/sample3"
cp "$WIN_BUILD/bin/VelmoranDownloader.exe" "$work/sample3/VelmoranDownloader.exe"
printf 'third build\n' >>"$work/sample3/VelmoranDownloader.exe"
sed -i 's/MaxPlayers=8/MaxPlayers=9/' "$work/sample3/Velmoran/Config/DefaultGame.ini"
rm "$work/sample3/Velmoran/Content/Movies/outro.txt"
# Published over a copy of the second distribution: the warning compares with
# the build already there.
cp -R "$work/dist2" "$work/dist3"
"$PUBLISH" --quiet --sign "$work/studio.key" --version 3 "$work/sample3" "$work/dist3" >"$work/publish3.txt" 2>&1
check "publication 3: the publisher warned about the same-size change" \
  grep -q 'warning: "Velmoran/Config/DefaultGame.ini" changed its content but not its size' "$work/publish3.txt"
printf '%s\n' VelmoranDownloader.exe Velmoran/Config/DefaultGame.ini >"$work/third-expect"
game_probe=$game/Velmoran/Saved/SaveGames/slot1.sav
mkdir -p "$(dirname "$game_probe")"
printf 'the player saved here\n' >"$game_probe"

road third "$work/dist3" "$work/server3.log" 0
check "third: the new downloader is in place" \
  cmp -s "$work/sample3/VelmoranDownloader.exe" "$game/VelmoranDownloader.exe"
check "third: the file the build dropped is gone" [ ! -e "$game/Velmoran/Content/Movies/outro.txt" ]
check "third: the player's save is untouched" grep -q 'the player saved here' "$game_probe"
check "third: the old downloader moved aside was removed by a later launcher" \
  [ ! -e "$game/VelmoranDownloader.exe.old" ]
check "third: the installed-state record exists" [ -s "$game/.velmoran-installed" ]

# --- The new downloader runs: /verify repairs a same-size damage ----------------------
python3 - "$game/Velmoran/Config/DefaultGame.ini" <<'PY'
import os, sys
path = sys.argv[1]
st = os.stat(path)
data = bytearray(open(path, "rb").read())
data[0] ^= 0x20
open(path, "wb").write(bytes(data))
os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))  # invisible to the record
PY
start_server "$work/dist3" "$work/server-verify.log"
verify_rc=0
(cd "$game" && VELMORAN_DISTRIBUTION_ROOT=$URL VELMORAN_VENDOR_ROOT=$URL \
   VELMORAN_MANIFEST_KEYS=$PUBLIC_KEY VELMORAN_ANSWER=yes VELMORAN_UI=terminal \
   timeout --kill-after=10 "$ROAD_TIMEOUT" "$WINE" ./VelmoranDownloader.exe /verify) >"$work/verify.txt" 2>&1 ||
  verify_rc=$?
wait_all_ended 60 || timeout 30 "$WINESERVER" -k 2>/dev/null || true
stop_server
# (The launcher it opens at the end may print into the same console: look for the line.)
check "verify: the new downloader ran /verify to \"Done\" (exit code $verify_rc)" \
  [ "$verify_rc" -eq 0 -a "$(tr -d '\r' <"$work/verify.txt" | grep -cx 'Done')" -ge 1 ]
check "verify: one damaged file found and repaired" \
  grep -q '1 damaged, 0 missing' <(tr -d '\r' <"$work/verify.txt")
check "verify: the summary says what was repaired" grep -q '^Repaired 1 of 1 files' <(tr -d '\r' <"$work/verify.txt")
check "verify: DefaultGame.ini has the published content again" \
  cmp -s "$work/sample3/Velmoran/Config/DefaultGame.ini" "$game/Velmoran/Config/DefaultGame.ini"
verify_fetched=$(sed -n 's/^.* GET \/distribution\/\([^ ?]*\) range=.*$/\1/p' "$work/server-verify.log" |
                 grep -v '^public\.xml\(\.sig\)\?$' | tr '\n' ' ' || true)
check "verify: only the damaged file was fetched ($verify_fetched)" \
  [ "$verify_fetched" = "Velmoran/Config/DefaultGame.ini " ]

# --- Publication 4: one byte of the pak changed: a patch by chunks --------------------
cp -R "$work/sample3" "$work/sample4"
python3 - "$work/sample4/Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 2] ^= 0x01
open(path, "wb").write(bytes(data))
PY
cp -R "$work/dist3" "$work/dist4"
"$PUBLISH" --quiet --sign "$work/studio.key" --version 4 "$work/sample4" "$work/dist4" >/dev/null
# What the patch fetches: the objects the publisher stored for this build (the
# pak's new chunk list and its changed chunks), each once.
(cd "$work/dist4/distribution" && find chunks -type f | sort) >"$work/dist4-objects"
(cd "$work/dist3/distribution" && find chunks -type f | sort) >"$work/dist3-objects"
comm -13 "$work/dist3-objects" "$work/dist4-objects" >"$work/fourth-expect"
check "publication 4: the publisher stored a new chunk list and chunk ($(wc -l <"$work/fourth-expect") objects)" \
  [ "$(wc -l <"$work/fourth-expect")" -ge 2 ]

road fourth "$work/dist4" "$work/server4.log" 0
check "fourth: the pak has the published content" \
  cmp -s "$work/sample4/Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak" \
    "$game/Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak"
check "fourth: the downloader built the pak from chunks" \
  grep -q 'Chunked download of .*Velmoran-WindowsNoEditor\.pak\.download: ' "$logs/VelmoranDownloader.exe.log"

echo "Logs of the run: $logs (kept with VELMORAN_E2E_KEEP=1)"
if [ $failures -eq 0 ]; then
  echo "windows-e2e: all $checks checks passed in $(elapsed) s"
else
  echo "windows-e2e: $failures of $checks checks FAILED ($(elapsed) s)"
  exit 1
fi
