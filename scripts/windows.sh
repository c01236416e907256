#!/usr/bin/env bash
# The Windows builds, cross-compiled with mingw-w64 (called by ./run windows).
#   ./run windows -DVELMORAN_MANIFEST_KEYS=KEY [-DNAME=VALUE ...]
#                        32-bit (i686) build in build-win32/: the two programs
#                        (build-win32/bin/VelmoranLauncher.exe, VelmoranDownloader.exe),
#                        the deliverables: they need the studio's public key (a build
#                        that was given one keeps it); --unsigned instead builds
#                        programs that accept unsigned manifests, on purpose
#   ./run windows test   64-bit (x86_64) build in build-win64/ and its test programs
#                        run under wine64 (32-bit Windows programs cannot run on this
#                        machine's kernel; the 64-bit build exercises the same code),
#                        then the GUI smoke run below
#   ./run windows smoke  both 64-bit programs under Xvfb + wine64, a screenshot of
#                        each in build-win64/screenshots/
# Installs what is missing (Debian packages), builds googletest for Windows from
# Debian's sources in /usr/src/googletest, and prints how long each step took.
# VELMORAN_WINDOWS_JOBS sets the build jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${VELMORAN_WINDOWS_JOBS:-2}
TEST_TIMEOUT=${VELMORAN_WINDOWS_TEST_TIMEOUT:-600}  # seconds per test program

# The test programs built and run as Windows programs; the others need Linux
# (the Qt windows, the terminal, the end-to-end runs of the Linux programs).
WINDOWS_TESTS=(win32_platform_tests sha_tests ui_tests ui_select_tests http_tests engine_tests engine_startup_tests platform_tests launcher_core_tests)
# Cases left out under Wine. The backend choice's "no display -> terminal" row
# holds on Linux only: on Windows the default is the Win32 window backend
# (tests/win32 checks that choice instead).
declare -A TEST_FILTER=(
  [ui_select_tests]="--gtest_filter=-BackendChoice.FollowsVelmoranUiAndFallsBackToTheTerminalWithoutADisplay"
)
PROGRAMS=(VelmoranLauncher VelmoranDownloader)

BUILD_PACKAGES=(cmake ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools googletest
                libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev)
# fonts-wine: a Tahoma with the real metrics for the windows' text (without it Wine
# falls back to a font whose wider letters push words into each other).
TEST_PACKAGES=(wine64 xvfb imagemagick fonts-wine)

now() { date +%s.%N; }
# CPU seconds (user + system) used so far by finished child processes, into
# CHILD_CPU. `times` must run in this shell, not in a command substitution.
TIMES_FILE=$(mktemp)
trap 'rm -f "$TIMES_FILE"' EXIT
child_cpu() {
  times >"$TIMES_FILE"
  CHILD_CPU=$(awk 'NR == 2 { n = split($0, f, " "); s = 0
                             for (i = 1; i <= n; i++) { split(f[i], p, "m"); s += p[1] * 60 + p[2] }
                             print s }' "$TIMES_FILE")
}
TIMINGS=()
timed() {  # timed LABEL command...   (wall time, and CPU time of the programs it ran)
  local label=$1; shift
  local start cpu
  start=$(now)
  child_cpu
  cpu=$CHILD_CPU
  local rc=0
  "$@" || rc=$?
  child_cpu
  TIMINGS+=("$(awk -v label="$label" -v a="$start" -v b="$(now)" -v c="$cpu" -v d="$CHILD_CPU" \
      'BEGIN { printf "%-28s %7.1f s wall %7.1f s CPU", label, b - a, d - c }')")
  return $rc  # the step's own status: callers write `timed ... || status=$?`
}
report_timings() {
  echo "Windows build timings:"
  for t in "${TIMINGS[@]}"; do echo "  $t"; done
}

. "$ROOT/scripts/packages.sh"

# googletest for Windows, built once per build folder from Debian's sources.
build_googletest() {
  local build=$1 toolchain=$2
  local prefix=$build/googletest
  [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$build/googletest-build" -j "$JOBS" >/dev/null
  cmake --install "$build/googletest-build" >/dev/null
}

configure() {  # configure BUILD TOOLCHAIN [-DNAME=VALUE ...]
  local build=$1 toolchain=$2
  shift 2
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$ROOT" -B "$build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DVELMORAN_WITH_QT=OFF -DGTest_DIR="$build/googletest/lib/cmake/GTest" "$@" >/dev/null
  else
    cmake "$build" "$@" >/dev/null  # picks up new folders and files
  fi
}

# The test builds check unsigned and signed manifests alike (the tests give keys
# through the environment).
TEST_SETTINGS=(-DVELMORAN_ALLOW_UNSIGNED=ON)

# Every built program must import system DLLs only (static libgcc, libstdc++,
# winpthreads, libgcrypt and libgpg-error): no mingw DLL may be needed beside it.
check_imports() {
  local build=$1 objdump=$2 bad=0
  while IFS= read -r exe; do
    local dlls
    dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
    if grep -qiE '^(libstdc\+\+|libgcc|libwinpthread|libssp|libgomp|libgcrypt|libgpg-error)' <<<"$dlls"; then
      echo "$exe needs a mingw runtime DLL:"; echo "$dlls"; bad=1
    fi
  done < <(find "$build/bin" "$build/tests" -maxdepth 1 -name '*.exe' 2>/dev/null)
  return $bad
}

# The 32-bit programs: PE32 (pei-i386) with the GUI subsystem, the manifest
# (RT_MANIFEST, id 1: common controls 6, asInvoker) and the version resource
# with the expected file version embedded.
check_program() {  # check_program EXE FILE-VERSION
  local exe=$1 version=$2 objdump=i686-w64-mingw32-objdump bad=0 headers rsrc
  headers=$("$objdump" -p "$exe")
  grep -q 'file format pei-i386' <<<"$headers" || { echo "$exe: not a PE32 (i386) program"; bad=1; }
  grep -qE '^Subsystem[[:space:]]+00000002' <<<"$headers" || { echo "$exe: not a Windows GUI program"; bad=1; }
  rsrc=$(mktemp)
  i686-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$rsrc"
  python3 - "$rsrc" "$version" <<'PY' || bad=1
import struct, sys
data = open(sys.argv[1], "rb").read()
want = sys.argv[2]
def entries(offset):  # (id, value) pairs of one resource directory table
    named, ids = struct.unpack_from("<HH", data, offset + 12)
    return [struct.unpack_from("<II", data, offset + 16 + 8 * i) for i in range(named + ids)]
types = dict(entries(0))
ok = True
for rtype, label in ((24, "manifest (RT_MANIFEST)"), (16, "version (RT_VERSION)")):
    if rtype not in types or not any(i == 1 for i, _ in entries(types[rtype] & 0x7FFFFFFF)):
        print(f"{sys.argv[1]}: no {label} resource with id 1"); ok = False
if b"Microsoft.Windows.Common-Controls" not in data or b'level="asInvoker"' not in data:
    print("manifest without common controls 6 or asInvoker"); ok = False
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    print("no VS_FIXEDFILEINFO"); ok = False
else:
    ms, ls = struct.unpack_from("<II", data, at + 8)
    got = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    if got != want:
        print(f"file version {got}, expected {want}"); ok = False
sys.exit(0 if ok else 1)
PY
  rm -f "$rsrc"
  [ $bad -eq 0 ] && echo "$(basename "$exe"): PE32 GUI program, manifest and version $version embedded"
  return $bad
}

check_programs() {
  local build=$1
  check_program "$build/bin/VelmoranLauncher.exe" 1.0.2.13 &&
    check_program "$build/bin/VelmoranDownloader.exe" 1.0.0.0
}

build_windows() {  # build_windows BUILD TOOLCHAIN TARGET...   (settings in SETTINGS)
  local build=$1 toolchain=$2; shift 2
  local targets=("$@")
  timed "googletest ($(basename "$build"))" build_googletest "$build" "$toolchain"
  timed "configure ($(basename "$build"))" configure "$build" "$toolchain" "${SETTINGS[@]}"
  echo "Building in $(basename "$build"): ${targets[*]}"
  timed "build ($(basename "$build"))" cmake --build "$build" -j "$JOBS" --target "${targets[@]}"
}

wine_binary() {
  command -v wine64 2>/dev/null || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true
}

# A Wine prefix of the build's own, created once; no Mono or Gecko prompts.
prepare_wine() {
  export WINEPREFIX=$1/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINE=$(wine_binary)
  [ -n "$WINE" ] || { echo "wine64 is not installed"; exit 1; }
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$WINE" wineboot --init >/dev/null 2>&1 || true
  fi
  # Wine finds fonts in the prefix's Fonts folder and through fontconfig, not in
  # fonts-wine's folder: without this copy "Tahoma" falls back to DejaVu Sans,
  # whose wider letters push the windows' texts into each other and off the edge.
  local fonts=$WINEPREFIX/drive_c/windows/Fonts
  for font in /usr/share/wine/fonts/tahoma.ttf /usr/share/wine/fonts/tahomabd.ttf; do
    [ -f "$font" ] && [ -d "$fonts" ] && [ ! -f "$fonts/$(basename "$font")" ] && cp "$font" "$fonts/"
  done
  return 0
}

stop_wine() {
  local server
  server=$(dirname "$WINE")/wineserver
  [ -x "$server" ] || server=$(command -v wineserver 2>/dev/null || true)
  [ -n "$server" ] && WINEPREFIX=$WINEPREFIX "$server" -k 2>/dev/null || true
}

run_wine_test() {  # run_wine_test BUILD NAME
  (cd "$1/tests" && VELMORAN_SOURCE_DIR="$ROOT" VELMORAN_BINARY_DIR="$1" \
     timeout --kill-after=10 "$TEST_TIMEOUT" "$WINE" "$1/tests/$2.exe" --gtest_brief=1 ${TEST_FILTER[$2]:-})
}

# A program that fails is run once more: on a machine loaded by parallel builds,
# Wine's sockets to the Linux helper servers have now and then failed a whole
# run of the socket tests (refused connections, then no socket could listen).
# The second attempt is reported, so a flaky program shows in the log.
run_wine_tests() {
  local build=$1 failed=() passed=0 retried=()
  for t in "${WINDOWS_TESTS[@]}"; do
    echo "== $t (wine64)"
    if run_wine_test "$build" "$t"; then
      passed=$((passed + 1))
    else
      echo "== $t failed under Wine; running it once more"
      if run_wine_test "$build" "$t"; then
        passed=$((passed + 1))
        retried+=("$t")
      else
        failed+=("$t")
      fi
    fi
  done
  echo "Windows test programs under Wine: $passed passed, ${#failed[@]} failed${failed:+ (${failed[*]})}"
  [ ${#retried[@]} -eq 0 ] || echo "Passed only at the second attempt: ${retried[*]}"
  [ ${#failed[@]} -eq 0 ]
}

# GUI smoke run: each 64-bit program in a virtual X display under wine64, a
# screenshot of the screen once its window is up (build-win64/screenshots/),
# then the program is ended.
SMOKE_WAIT=${VELMORAN_WINDOWS_SMOKE_WAIT:-20}  # seconds before the screenshot
gui_smoke() {
  local build=$1 display=:$((90 + RANDOM % 9)) xvfb status=0
  mkdir -p "$build/screenshots"
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 2
  for program in "${PROGRAMS[@]}"; do
    local exe=$build/bin/$program.exe shot=$build/screenshots/$program.png pid
    [ -f "$exe" ] || { echo "$exe is missing"; status=1; continue; }
    (cd "$build/bin" && DISPLAY=$display exec "$WINE" "$exe") >"$build/screenshots/$program.log" 2>&1 &
    pid=$!
    sleep "$SMOKE_WAIT"
    if DISPLAY=$display import -window root "$shot"; then
      # The screen is black (mean 0) until a window is drawn on it.
      local mean
      mean=$(convert "$shot" -format '%[fx:mean]' info:)
      if awk -v m="$mean" 'BEGIN { exit !(m > 0.01) }'; then
        echo "$program: screenshot $shot"
      else
        echo "$program: no window on the screen (see $shot and $build/screenshots/$program.log)"; status=1
      fi
    else
      echo "$program: no screenshot"; status=1
    fi
    kill "$pid" 2>/dev/null || true
    stop_wine
    wait "$pid" 2>/dev/null || true
  done
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  return $status
}

cmd=${1:-build}
case "$cmd" in
  -*) cmd=build ;;  # settings for the build
  *) shift || true ;;
esac
SETTINGS=()
case "$cmd" in
  build)
    unsigned=0
    for a in "$@"; do
      case "$a" in
        --unsigned) unsigned=1 ;;
        -D*) SETTINGS+=("$a") ;;
        *) echo "./run windows: unexpected argument $a (settings are -DNAME=VALUE, or --unsigned)"; exit 2 ;;
      esac
    done
    keyed=0
    for a in "${SETTINGS[@]}"; do
      [[ $a =~ ^-DVELMORAN_MANIFEST_KEYS(:STRING)?=.*[0-9A-Fa-f] ]] && keyed=1
    done
    grep -Eq '^VELMORAN_MANIFEST_KEYS:STRING=.*[0-9A-Fa-f]' "$ROOT/build-win32/CMakeCache.txt" 2>/dev/null && keyed=1
    if [ $unsigned = 1 ]; then
      SETTINGS+=(-DVELMORAN_ALLOW_UNSIGNED=ON)
      echo "./run windows: --unsigned: the programs accept unsigned manifests from whoever answers their requests"
    elif [ $keyed = 0 ]; then
      echo "./run windows builds the programs players get: give the studio's public manifest key,"
      echo "  ./run windows -DVELMORAN_MANIFEST_KEYS=<64 hex digits>"
      echo "(velmoran-publish --keygen makes a key and prints it; see README.md, \"Signing the manifest\"),"
      echo "or --unsigned for programs that accept unsigned manifests."
      exit 2
    else
      SETTINGS+=(-DVELMORAN_ALLOW_UNSIGNED=OFF)
    fi
    timed "packages" ensure_packages "${BUILD_PACKAGES[@]}"
    build_windows "$ROOT/build-win32" "$ROOT/cmake/toolchain-mingw-i686.cmake" "${PROGRAMS[@]}"
    check_imports "$ROOT/build-win32" i686-w64-mingw32-objdump
    check_programs "$ROOT/build-win32"
    report_timings
    ls -l "$ROOT/build-win32/bin/"*.exe
    ;;
  test)
    SETTINGS=("${TEST_SETTINGS[@]}")
    timed "packages" ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    build_windows "$ROOT/build-win64" "$ROOT/cmake/toolchain-mingw-x86_64.cmake" "${WINDOWS_TESTS[@]}"
    check_imports "$ROOT/build-win64" x86_64-w64-mingw32-objdump
    timed "wine prefix" prepare_wine "$ROOT/build-win64"
    trap 'stop_wine; rm -f "$TIMES_FILE"' EXIT
    status=0
    timed "tests under wine" run_wine_tests "$ROOT/build-win64" || status=$?
    timed "build programs (build-win64)" cmake --build "$ROOT/build-win64" -j "$JOBS" --target "${PROGRAMS[@]}"
    timed "end-to-end update (wine)" "$ROOT/scripts/windows-e2e.sh" "$ROOT/build-win64" || status=$?
    timed "GUI smoke run" gui_smoke "$ROOT/build-win64" || status=$?
    report_timings
    exit $status
    ;;
  smoke)
    timed "packages" ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    timed "googletest (build-win64)" build_googletest "$ROOT/build-win64" "$ROOT/cmake/toolchain-mingw-x86_64.cmake"
    timed "configure (build-win64)" configure "$ROOT/build-win64" "$ROOT/cmake/toolchain-mingw-x86_64.cmake" \
      "${TEST_SETTINGS[@]}"
    timed "build programs (build-win64)" cmake --build "$ROOT/build-win64" -j "$JOBS" --target "${PROGRAMS[@]}"
    timed "wine prefix" prepare_wine "$ROOT/build-win64"
    trap 'stop_wine; rm -f "$TIMES_FILE"' EXIT
    status=0
    timed "GUI smoke run" gui_smoke "$ROOT/build-win64" || status=$?
    report_timings
    exit $status
    ;;
  *)
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
