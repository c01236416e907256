#!/usr/bin/env bash
# How builds are configured: without manifest keys the configuration stops and
# says how to make one; a folder first configured by hand (another generator,
# failed for want of a key) is then finished by ./run build; programs of an
# unsigned build say so under --version; ./run windows wants a key.
#   build_settings_test.sh SOURCE_DIR DOWNLOADER_PROGRAM UNSIGNED_BUILD(ON|OFF)
set -euo pipefail
ROOT=$1
DOWNLOADER=$2
UNSIGNED=$3
work=$(mktemp -d /tmp/velmoran-build-settings.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME LOCALAPPDATA VELMORAN_BUILD_DIR VELMORAN_MANIFEST_KEYS
failures=0
check() {  # check TEXT COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
contains() { grep -qF -- "$2" <<<"$1"; }

# 1. No key, nothing allowed: the configuration stops and says what to do.
rc=0
out=$(cmake -S "$ROOT" -B "$work/by-hand" -G "Unix Makefiles" -DVELMORAN_WITH_QT=OFF 2>&1) || rc=$?
check "configuring without keys fails" test "$rc" -ne 0
check "the message says how to make a key" contains "$out" "velmoran-publish --keygen"
check "the message names the key setting" contains "$out" "-DVELMORAN_MANIFEST_KEYS="
check "the message names the development switch" contains "$out" "-DVELMORAN_ALLOW_UNSIGNED=ON"

# A mistyped key would make programs that refuse every manifest: refused here.
rc=0
out=$(cmake -S "$ROOT" -B "$work/mistyped" -G Ninja -DVELMORAN_WITH_QT=OFF -DVELMORAN_MANIFEST_KEYS="0123;abcd" 2>&1) ||
  rc=$?
check "configuring with a key that is not one fails" test "$rc" -ne 0
check "the message names the item that is no key" contains "$out" '"0123"'

# 2. ./run build finishes that folder: its generator is kept, the switch is passed and said.
rc=0
out=$(VELMORAN_BUILD_DIR=$work/by-hand VELMORAN_BUILD_TARGETS=velmoran_sha "$ROOT/run" build 2>&1) || rc=$?
check "./run build after cmake -S . -B by hand (another generator) succeeds" test "$rc" -eq 0
check "./run build says it is a development build" contains "$out" "VELMORAN_ALLOW_UNSIGNED=ON"
[ "$rc" -eq 0 ] || echo "$out" | tail -20

# 3. --version of the programs of this build.
version=$("$DOWNLOADER" --version)
if [ "$UNSIGNED" = ON ]; then
  check "an unsigned build says so under --version" contains "$version" "Unsigned build"
else
  check "a build with keys says nothing of it" test -z "$(grep -i unsigned <<<"$version" || true)"
fi

# 4. ./run windows without a key stops before building (unless build-win32 has one).
if ! grep -Eq '^VELMORAN_MANIFEST_KEYS:STRING=.*[0-9A-Fa-f]' "$ROOT/build-win32/CMakeCache.txt" 2>/dev/null; then
  rc=0
  out=$("$ROOT/run" windows 2>&1) || rc=$?
  check "./run windows without a key stops (exit code 2)" test "$rc" -eq 2
  check "./run windows says how to give the key" contains "$out" "-DVELMORAN_MANIFEST_KEYS="
fi

[ $failures -eq 0 ]
