#!/usr/bin/env bash
# Failover between servers, with the engine's own transfer (bench program
# failover_fetch: TDownloader over a list of servers with the real health rules
# and waits). In one run, alternating:
#   alone  the good server (nginx) alone;
#   three  a dead server (nothing listens), a server that answers 503 and the
#          good one, in that order of preference.
# Prints the median time of each, the ratio three / alone, and the requests
# spent on the bad servers. Then, once, the give-up when every server is dead
# or broken (dead, 503, a server that stalls after the reply head): its time
# and its error.
#   bench/servers/run.sh BUILD_DIR [SIZE_MiB] [RUNS]
# Defaults from VELMORAN_BENCH_SERVERS_MIB (71) and VELMORAN_BENCH_RUNS (3).
set -euo pipefail
BUILD=${1:?build dir}
SIZE_MIB=${2:-${VELMORAN_BENCH_SERVERS_MIB:-71}}
RUNS=${3:-${VELMORAN_BENCH_RUNS:-3}}
BENCH_NAME=servers
. "$(dirname "$0")/../lib/common.sh"
FETCH=$BUILD/bin/failover_fetch
need_programs "$FETCH"
need_tools nginx curl python3
make_work

mkdir -p "$WORK/root/distribution" "$WORK/out" "$WORK/appdata"
SIZE=$((SIZE_MIB * 1024 * 1024))
head -c "$SIZE" /dev/urandom >"$WORK/root/distribution/big.pak"
start_nginx "$WORK/root" 64 || exit 1
GOOD=http://127.0.0.1:$PORT/distribution/
DEAD=http://127.0.0.1:1/distribution/
cat "$WORK/root/distribution/big.pak" >/dev/null  # into the page cache

# Bad servers: "503" answers every request with 503; "stall" sends a reply
# head and then nothing. Each appends a line per request to its count file.
cat >"$WORK/bad.py" <<'EOF'
import socket, sys, threading, time
kind, count_file, port_file, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(64)
open(port_file, "w").write(str(s.getsockname()[1]))
def serve(c):
    buf = b""
    try:
        while True:
            d = c.recv(65536)
            if not d: return
            buf += d
            while b"\r\n\r\n" in buf:
                _, buf = buf.split(b"\r\n\r\n", 1)
                with open(count_file, "a") as f: f.write("request\n")
                if kind == "503":
                    c.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy")
                else:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                    time.sleep(3600)
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
BAD_PIDS=()
start_bad() {  # start_bad KIND -> sets BAD_URL; requests counted in $WORK/KIND.count
  rm -f "$WORK/$1.port"
  : >"$WORK/$1.count"
  python3 "$WORK/bad.py" "$1" "$WORK/$1.count" "$WORK/$1.port" "$SIZE" &
  BAD_PIDS+=($!)
  for _ in $(seq 100); do [ -s "$WORK/$1.port" ] && break; sleep 0.05; done
  BAD_URL=http://127.0.0.1:$(cat "$WORK/$1.port")/distribution/
}
stop_bad() { local p; for p in "${BAD_PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap 'stop_bad; bench_cleanup' EXIT
start_bad 503
BUSY=$BAD_URL
start_bad stall
STALL=$BAD_URL

export LOCALAPPDATA=$WORK/appdata XDG_CONFIG_HOME=$WORK/config HOME=$WORK/home
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
engine_log() { find "$LOCALAPPDATA" -name '*.log' | head -n 1; }

# fetch NAME BASE... -> appends the seconds to $WORK/NAME.times
fetch() {
  local name=$1
  shift
  rm -f "$WORK/out/big.pak"
  "$FETCH" "$WORK/out/big.pak" "$SIZE" big.pak "$@" >"$WORK/$name.out" || {
    echo "servers: $name failed:"
    cat "$WORK/$name.out"
    exit 1
  }
  cmp -s "$WORK/out/big.pak" "$WORK/root/distribution/big.pak" || { echo "servers: $name wrote other bytes"; exit 1; }
  sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$WORK/$name.out" >>"$WORK/$name.times"
}
median() { sort -n "$1" | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

refused_before=0
for _ in $(seq "$RUNS"); do
  fetch alone "$GOOD"
  fetch three "$DEAD" "$BUSY" "$GOOD"
done
alone=$(median "$WORK/alone.times")
three=$(median "$WORK/three.times")
refused=$(grep -c 'Cannot connect to 127.0.0.1:1:' "$(engine_log)" || true)
busy=$(wc -l <"$WORK/503.count")
echo "servers: ${SIZE_MIB} MiB, median of $RUNS: good server alone ${alone} s; dead + 503 + good ${three} s;" \
  "ratio $(awk -v a="$three" -v b="$alone" 'BEGIN {printf "%.2f", a / b}')x"
echo "servers: requests spent on the bad servers in $RUNS runs: dead $refused (connects refused), 503 $busy"

# Every server dead or broken: how long until the transfer gives up.
: >"$WORK/503.count"
: >"$WORK/stall.count"
rm -f "$WORK/out/big.pak"
"$FETCH" "$WORK/out/big.pak" "$SIZE" big.pak "$DEAD" "$BUSY" "$STALL" >"$WORK/dead.out" || true
echo "servers: every server dead or broken (dead, 503, stall): $(sed 's/^result=//' "$WORK/dead.out")"
echo "servers: requests: 503 $(wc -l <"$WORK/503.count"), stall $(wc -l <"$WORK/stall.count")"

# The same case through VelmoranDownloader itself.
"$(dirname "$0")/programs.sh" "$BUILD" "$SIZE_MIB" "$RUNS"
