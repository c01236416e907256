# Sourced first by every benchmark script: the checks and the scratch folder
# they all start with. Set BENCH_NAME (the prefix of the script's lines) first.
#
#   need_programs PATH...   exits with a message when one of the built programs
#                           is missing, naming the target to build
#   need_tools TOOL...      exits with a message when a tool is missing: nginx
#                           (sets NGINX and sources nginx.sh), time
#                           (/usr/bin/time), or any command by its name
#   make_work               WORK: a fresh scratch folder, removed on exit after
#                           the servers in NGINX_PID and DS_PID
#                           (whichever are set) are stopped
#   now                     the time in seconds, with nanoseconds

BENCH_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

bench_fail() { echo "$BENCH_NAME: $*"; exit 1; }

need_programs() {
  local p
  for p in "$@"; do
    [ -x "$p" ] || bench_fail "$p is missing (build the $(basename "$p") target)"
  done
}

need_tools() {
  local t
  for t in "$@"; do
    case $t in
      nginx)
        NGINX=$(command -v nginx || echo /usr/sbin/nginx)
        [ -x "$NGINX" ] || bench_fail "nginx is missing (./run installs nginx-light)"
        . "$BENCH_LIB/nginx.sh"
        ;;
      time) [ -x /usr/bin/time ] || bench_fail "/usr/bin/time is missing (package time)" ;;
      *) command -v "$t" >/dev/null || bench_fail "$t is missing" ;;
    esac
  done
}

NGINX_PID= DS_PID=
bench_cleanup() {
  local pid
  for pid in $NGINX_PID $DS_PID; do
    # A server ended by the signal reports it in wait's status; under set -e
    # that must not end the cleanup before the folder is removed.
    { kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; } || true
  done
  rm -rf "$WORK"
}

make_work() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-bench-$BENCH_NAME.XXXXXX")
  trap bench_cleanup EXIT
}

now() { date +%s.%N; }
