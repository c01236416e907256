#!/usr/bin/env bash
# The cost of the manifest's signature check on a manifest of 100,000 files
# (about 26 MB), beside the cost of parsing it, which every fetch pays anyway:
# manifest_trust_bench (Google Benchmark), median of REPS repetitions, each
# line as milliseconds (wall and processor time of the thread: on a machine
# shared with other work the processor time is the steadier figure) and as a
# ratio to the parse measured in the same run.
# Target: the check adds under 5 ms to a manifest fetch. VerifyDigestTaken is
# the check after the last byte when the fetch took the SHA-256 as the bytes
# arrived (what the programs' memory fetch does), beside Verify, which takes it.
#   bench/trust/run.sh BUILD_DIR [REPS] [FILES]
set -euo pipefail
export LC_ALL=C
BUILD=${1:?build dir}
REPS=${2:-5}
export VELMORAN_BENCH_FILES=${3:-100000}
BENCH_NAME=trust
. "$(dirname "$0")/../lib/common.sh"
BENCH=$BUILD/bin/manifest_trust_bench
need_programs "$BENCH"
make_work
out=$WORK/result.json
"$BENCH" --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" "$VELMORAN_BENCH_FILES" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
median = {}
size = 0
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    median[name] = (b["real_time"], b["cpu_time"])  # milliseconds
    size = size or b.get("manifest_bytes", 0)
parse_wall, parse_cpu = median["Parse"]
print(f"trust: manifest of {sys.argv[2]} files, {size / 1e6:.1f} MB; medians of the repetitions")
for name in ["Parse", "Verify", "VerifySecondKey", "VerifyDigestTaken", "Sha256"]:
    wall, cpu = median[name]
    print(f"trust: {name:<16} wall {wall:8.2f} ms ({wall / parse_wall:4.2f}x parse)"
          f"   cpu {cpu:8.2f} ms ({cpu / parse_cpu:4.2f}x parse, {size / cpu / 1e3:5.0f} MB/s)")
PY
