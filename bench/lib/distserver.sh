# Sourced by the benchmark scripts: velmoran-distserver serving one folder on a
# free loopback port. Needs WORK and DISTSERVER (the binary).
# start_distserver ROOT sets DS_PORT and DS_PID and returns once it listens.
start_distserver() {
  local root=$1
  rm -f "$WORK/distserver.port"
  # The request log goes to a file: a line per request is part of its work.
  "$DISTSERVER" --root "$root" --port 0 --port-file "$WORK/distserver.port" > "$WORK/distserver.log" 2>&1 &
  DS_PID=$!
  local _
  for _ in $(seq 100); do
    if [ -s "$WORK/distserver.port" ]; then
      DS_PORT=$(cat "$WORK/distserver.port")
      return 0
    fi
    sleep 0.05
  done
  echo "velmoran-distserver did not start (see $WORK/distserver.log)" >&2
  return 1
}
