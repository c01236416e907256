#!/usr/bin/env bash
# Failover between servers through the program itself: VelmoranDownloader in
# the terminal installs one file of SIZE MiB into an empty game folder. In one
# run, alternating:
#   alone  the manifest lists the good server (nginx) alone;
#   three  it lists a dead server (nothing listens), a server that answers 503
#          and the good one, in that order of preference.
# Prints the median time of each (the whole run: manifest, transfer, digest,
# install), the ratio three / alone, and the requests spent on the 503 server.
#   bench/servers/programs.sh BUILD_DIR [SIZE_MiB] [RUNS]
# Defaults from VELMORAN_BENCH_SERVERS_MIB (71) and VELMORAN_BENCH_RUNS (3).
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
SIZE_MIB=${2:-${VELMORAN_BENCH_SERVERS_MIB:-71}}
RUNS=${3:-${VELMORAN_BENCH_RUNS:-3}}
BENCH_NAME=servers-programs
. "$(dirname "$0")/../lib/common.sh"
DOWNLOADER=$BUILD/bin/VelmoranDownloader
need_programs "$DOWNLOADER"
need_tools nginx python3 sha1sum sha256sum
make_work

SIZE=$((SIZE_MIB * 1024 * 1024))
mkdir -p "$WORK/root/distribution" "$WORK/root/alone/distribution" "$WORK/root/three/distribution"
head -c "$SIZE" /dev/urandom >"$WORK/root/distribution/big.pak"
start_nginx "$WORK/root" 64 || exit 1
GOOD=http://127.0.0.1:$PORT/distribution/
DEAD=http://127.0.0.1:1/distribution/

# The 503 server: every request answered 503, one line per request in its count file.
cat >"$WORK/busy.py" <<'EOF'
import socket, sys, threading
count_file, port_file = sys.argv[1], sys.argv[2]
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
                c.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy")
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
: >"$WORK/busy.count"
python3 "$WORK/busy.py" "$WORK/busy.count" "$WORK/busy.port" &
BUSY_PID=$!
trap 'kill "$BUSY_PID" 2>/dev/null || true; wait "$BUSY_PID" 2>/dev/null || true; bench_cleanup' EXIT
for _ in $(seq 100); do [ -s "$WORK/busy.port" ] && break; sleep 0.05; done
BUSY=http://127.0.0.1:$(cat "$WORK/busy.port")/distribution/

sha1=$(sha1sum "$WORK/root/distribution/big.pak" | cut -d' ' -f1)
sha256=$(sha256sum "$WORK/root/distribution/big.pak" | cut -d' ' -f1)
manifest() {  # manifest FOLDER SERVER...
  local folder=$1 s
  shift
  {
    echo '<?xml version="1.0"?><distribution><servers>'
    for s in "$@"; do echo "<server address=\"$s\"/>"; done
    echo "</servers><packages><file file=\"big.pak\" size=\"$SIZE\">"
    echo "<part file=\"big.pak\" sha1=\"$sha1\" sha256=\"$sha256\" size=\"$SIZE\"/></file></packages></distribution>"
  } >"$WORK/root/$folder/distribution/public.xml"
}
manifest alone "$GOOD"
manifest three "$DEAD" "$BUSY" "$GOOD"

# install NAME -> appends the seconds to $WORK/NAME.times
install() {
  local name=$1 game=$WORK/game-$1 program
  rm -rf "$game" "$WORK/home"
  mkdir -p "$game" "$WORK/home/local" "$WORK/home/config"
  for program in VelmoranLauncher VelmoranLauncher.exe go go.exe; do
    printf '#!/bin/sh\nexit 0\n' >"$game/$program"
    chmod +x "$game/$program"
  done
  local t0 t1
  t0=$(now)
  (cd "$game" && env -i PATH="$PATH" HOME="$WORK/home" LOCALAPPDATA="$WORK/home/local" \
    XDG_CONFIG_HOME="$WORK/home/config" VELMORAN_UI=terminal \
    VELMORAN_DISTRIBUTION_ROOT="http://127.0.0.1:$PORT/$name" "$DOWNLOADER" >"$WORK/$name.out" 2>&1) || {
    echo "$BENCH_NAME: $name failed:"
    cat "$WORK/$name.out"
    exit 1
  }
  t1=$(now)
  cmp -s "$game/big.pak" "$WORK/root/distribution/big.pak" || { echo "$BENCH_NAME: $name installed other bytes"; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}' >>"$WORK/$name.times"
}
median() { sort -n "$1" | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

cat "$WORK/root/distribution/big.pak" >/dev/null  # into the page cache
for _ in $(seq "$RUNS"); do
  install alone
  install three
done
alone=$(median "$WORK/alone.times")
three=$(median "$WORK/three.times")
echo "$BENCH_NAME: ${SIZE_MIB} MiB through VelmoranDownloader, median of $RUNS: good server alone ${alone} s;" \
  "dead + 503 + good ${three} s; ratio $(awk -v a="$three" -v b="$alone" 'BEGIN {printf "%.2f", a / b}')x"
echo "$BENCH_NAME: requests spent on the 503 server in $RUNS runs: $(wc -l <"$WORK/busy.count")"
