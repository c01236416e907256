#!/usr/bin/env bash
# ./run fuzz [seconds-per-target] [target...]
#
# Builds the libFuzzer programs of fuzz/ with clang (ASan + UBSan) into
# build-fuzz/ and runs each target for the given time (default 60 s), one after
# the other. Each starts from its seeds (fuzz/corpus/<target>/) and the saved
# findings (tests/fixtures/fuzz/<target>/) and keeps what it learns in
# build-fuzz/corpus/<target>/ for the next run. A crash, a broken rule or a hang
# is saved in build-fuzz/artifacts/<target>/ and makes the script fail; copy the
# file into tests/fixtures/fuzz/<target>/ so the replay test keeps it.
#
# Targets: http_response url manifest ini hardware_reply suggested_config
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VELMORAN_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_EACH=${1:-60}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(http_response url manifest ini hardware_reply suggested_config)

. "$ROOT/scripts/packages.sh"
ensure_packages cmake ninja-build pkg-config clang libclang-rt-14-dev libpugixml-dev libpci-dev

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT/fuzz" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVELMORAN_ALLOW_UNSIGNED=ON >/dev/null
fi
# The targets run the programs' own code, which logs into the per-user data
# folder: give them a temporary one, never the real home folder.
RUN_HOME=$(mktemp -d /tmp/velmoran-fuzz-home.XXXXXX)
trap 'rm -rf "$RUN_HOME"' EXIT
export LOCALAPPDATA=$RUN_HOME/local XDG_DATA_HOME=$RUN_HOME/data XDG_CONFIG_HOME=$RUN_HOME/config

programs=()
for t in "${TARGETS[@]}"; do programs+=("fuzz_$t"); done
cmake --build "$BUILD" -j "$(nproc)" --target "${programs[@]}"

failed=()
for t in "${TARGETS[@]}"; do
  corpus=$BUILD/corpus/$t
  artifacts=$BUILD/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  inputs=("$corpus" "$ROOT/fuzz/corpus/$t")
  [ -d "$ROOT/tests/fixtures/fuzz/$t" ] && inputs+=("$ROOT/tests/fixtures/fuzz/$t")
  opts=(-max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 -max_len=65536
        -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "$ROOT/fuzz/dict_$t.txt" ] && opts+=(-dict="$ROOT/fuzz/dict_$t.txt")
  log=$BUILD/$t.log
  echo "== fuzz $t for ${SECONDS_EACH}s"
  if "$BUILD/fuzz_$t" "${opts[@]}" "${inputs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    echo "   ok: ${runs:-?} inputs, ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l) files"
  else
    echo "   FAILED (log: $log)"
    grep -E "BROKEN|ERROR: |SUMMARY|Test unit written" "$log" | head -5 | sed 's/^/   /'
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $BUILD/artifacts/)"
  exit 1
fi
echo "fuzz: all ${#TARGETS[@]} targets ran ${SECONDS_EACH}s each without a finding"
