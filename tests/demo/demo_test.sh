#!/usr/bin/env bash
# Runs tools/demo.sh --terminal and checks that the road of an update ends at
# "Play" with the sample game installed byte for byte.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-demo-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

# The demo's temporary folder goes below ours, so it is found and removed with it.
TMPDIR=$tmp "$src/tools/demo.sh" "$build" --terminal --timeout 150 >"$tmp/output.txt" 2>&1
status=$?
cat "$tmp/output.txt"
[ $status -eq 0 ] || fail "demo.sh ended with exit code $status"

work=$(find "$tmp" -maxdepth 1 -name 'velmoran-demo.*' -type d)
[ -n "$work" ] && [ "$(echo "$work" | wc -l)" -eq 1 ] || fail "no single demo folder below $tmp"
game=$work/game
logs=$work/localappdata/Velmoran/Saved/logs

grep -q '^The road ended at "Play": every file is installed\.$' "$tmp/output.txt" || fail "no Play line in the output"
[ "$(tail -n 1 "$work/transcript.txt")" = "Play" ] || fail "the transcript does not end with Play"

# Every file of the sample build is in the game folder, with the same bytes.
count=0
while read -r f; do
  cmp -s "$work/sample-build/$f" "$game/$f" || fail "$f is not installed as published"
  count=$((count + 1))
done < <(cd "$work/sample-build" && find . -type f)
[ $count -ge 4 ] || fail "the sample build has only $count files"

# The road went launcher -> downloader -> launcher.
[ "$(tr -d '\r' <"$logs/VelmoranLauncher.log" | grep -c '\] Started$')" -eq 2 ] || fail "the launcher did not start twice"
tr -d '\r' <"$logs/VelmoranDownloader.log" | grep -q '\] Done$'  || fail "the downloader log has no Done"
grep -q ' GET /ajax/hwtest.php?' "$work/server.log" || fail "the hardware rating was not asked"
grep -q ' GET /distribution/Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak ' "$work/server.log" ||
  fail "the pak file was not downloaded"

# The partial-download folder is gone or empty, and no program of the demo is left running.
if [ -d "$game/download" ] && [ -n "$(find "$game/download" -type f)" ]; then
  fail "files are left in $game/download"
fi
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/cwd" 2>/dev/null)" = "$game" ] && fail "process ${p#/proc/} still runs in the game folder"
done

echo "PASS: the demo ended at Play with $count files installed"
