#!/usr/bin/env bash
# Called by ./run test after ctest: the short fuzz run, the short fault soak, and
# the threaded test programs under ThreadSanitizer.
#   scripts/ci-extra.sh [build-dir]
# VELMORAN_CI_FUZZ_SECONDS: seconds per fuzz target (default 8).
# VELMORAN_CI_TSAN=0 leaves the ThreadSanitizer step out.
# Fails when any step finds something.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${VELMORAN_BUILD_DIR:-$ROOT/build}}
FUZZ_SECONDS=${VELMORAN_CI_FUZZ_SECONDS:-8}
# The test programs whose code runs on several threads: transfer workers, jobs,
# the connection's progress posts, window messages, the log lock, the downloader
# window's handling of worker messages, the engine under disk faults.
TSAN_TESTS=(engine_tests http_tests foundation_tests platform_tests downloader_window_tests reliability_disk_faults)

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
  [ -f "$dir/build.ninja" ] || cmake -S "$ROOT" -B "$dir" -G Ninja -DVELMORAN_SANITIZE=thread >/dev/null
  cmake --build "$dir" -j 2 --target "${TSAN_TESTS[@]}" >/dev/null
  local regex
  regex="^($(IFS='|'; echo "${TSAN_TESTS[*]}"))\$"
  TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$dir" -R "$regex" -j 2 --timeout 600 --output-on-failure
}

step "short fuzz run (${FUZZ_SECONDS}s per target)" "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
step "short fault soak" env VELMORAN_BUILD_DIR="$BUILD" "$ROOT/scripts/soak.sh" --short
if [ "${VELMORAN_CI_TSAN:-1}" != 0 ]; then
  step "ThreadSanitizer: ${TSAN_TESTS[*]}" tsan_subset
fi
[ $status -eq 0 ] || echo "ci-extra: failed: ${failed[*]}"
exit $status
