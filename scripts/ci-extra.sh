#!/usr/bin/env bash
# Called by ./run test after ctest: the style check, the short fuzz run, the short fault soak, the
# threaded test programs under ThreadSanitizer, and the README's studio steps from a fresh clone.
#   scripts/ci-extra.sh [build-dir]
# VELMORAN_CI_FUZZ_SECONDS: seconds per fuzz target (default 8).
# VELMORAN_CI_TSAN=0 leaves the ThreadSanitizer step out; VELMORAN_CI_STUDIO_STEPS=0 the
# studio steps (a clone and a build of the four programs they use, in BUILD/studio-steps).
# Fails when any step finds something.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${VELMORAN_BUILD_DIR:-$ROOT/build}}
FUZZ_SECONDS=${VELMORAN_CI_FUZZ_SECONDS:-8}
# The test programs whose code runs on several threads: transfer workers, jobs,
# the connection's progress posts, window messages, the log lock, the downloader
# window's handling of worker messages, the engine under disk faults.
TSAN_TESTS=(engine_tests engine_chunk_tests http_tests engine_startup_tests platform_tests downloader_window_tests reliability_disk_faults)

# Tests and tools must never write into the player's own folders. Every step runs
# with HOME in an empty temporary folder and none of the per-user folders set, so
# the programs' defaults (~/.local/share, ~/.config) would land there; the last
# step fails when anything did. ccache keeps its own cache.
if command -v ccache >/dev/null && [ -z "${CCACHE_DIR:-}" ]; then
  CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null || true)
  [ -n "$CCACHE_DIR" ] && export CCACHE_DIR
fi
CHECKED_HOME=$(mktemp -d /tmp/velmoran-ci-home.XXXXXX)
trap 'rm -rf "$CHECKED_HOME"' EXIT
export HOME=$CHECKED_HOME
unset LOCALAPPDATA XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME

status=0
failed=()
step() {
  local name=$1; shift
  local start=$SECONDS
  echo "== $name"
  if "$@"; then echo "   $name: ok, $((SECONDS - start))s"; else status=1; failed+=("$name"); echo "   $name: FAILED, $((SECONDS - start))s"; fi
}

tsan_subset() {
  local dir=$ROOT/build-thread
  if [ ! -f "$dir/build.ninja" ] || ! grep -q '^VELMORAN_ALLOW_UNSIGNED:BOOL=ON' "$dir/CMakeCache.txt"; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DVELMORAN_SANITIZE=thread -DVELMORAN_ALLOW_UNSIGNED=ON >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)" --target "${TSAN_TESTS[@]}" >/dev/null
  local regex
  regex="^($(IFS='|'; echo "${TSAN_TESTS[*]}"))\$"
  TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$dir" -R "$regex" -j 3 --timeout 600 --output-on-failure
}

step "sources in the house style (scripts/format.sh --check)" "$ROOT/scripts/format.sh" --check
step "short fuzz run (${FUZZ_SECONDS}s per target)" "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
step "short fault soak" env VELMORAN_BUILD_DIR="$BUILD" "$ROOT/scripts/soak.sh" --short
if [ "${VELMORAN_CI_TSAN:-1}" != 0 ]; then
  step "ThreadSanitizer: ${TSAN_TESTS[*]}" tsan_subset
fi
if [ "${VELMORAN_CI_STUDIO_STEPS:-1}" != 0 ]; then
  step "the README's studio steps from a fresh clone (scripts/studio-steps.sh)" \
    "$ROOT/scripts/studio-steps.sh" "$BUILD/studio-steps"
fi
home_is_empty() {
  local written
  written=$(find "$CHECKED_HOME" -mindepth 1 | head -20)
  [ -z "$written" ] && return 0
  echo "   written into the home folder of the run ($CHECKED_HOME):"
  echo "$written" | sed 's/^/     /'
  return 1
}
step "nothing written into the home folder" home_is_empty
[ $status -eq 0 ] || echo "ci-extra: failed: ${failed[*]}"
exit $status
