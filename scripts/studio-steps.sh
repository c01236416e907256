#!/usr/bin/env bash
# The README's studio steps ("The studio's steps, from a fresh clone"), run as
# written: the shell blocks marked <!-- studio-steps: NAME --> are taken from
# README.md of a fresh clone of this repository and run in that clone, with
# HOME in a temporary folder. Only these are this script's own:
#   settings  the four variables, pointed at temporary folders and loopback hosts
#             (the README's block must set the same four, and nothing else)
#   serve     nginx on 127.0.0.1 with docs/production-nginx.conf's server block
#             (listen and root rewritten), in place of the system's nginx
#   and the vendor site stand-in (velmoran-distserver), the sample game builds,
#   and the checks after the install and after the update.
#   scripts/studio-steps.sh [WORK_DIR]
# WORK_DIR (default build/studio-steps, emptied first) holds the clone and its build.
# The clone builds only what the steps use (VELMORAN_BUILD_TARGETS): velmoran-publish
# for the tools, then the four programs with the key and the hosts.
# Fails when a step fails or a check does not hold.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-$ROOT/build/studio-steps}

# ccache keeps its own cache; the clone's compiles share it when ccache is in use.
if command -v ccache >/dev/null && [ -z "${CCACHE_DIR:-}" ]; then
  CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null || true)
  [ -n "$CCACHE_DIR" ] && export CCACHE_DIR
fi
# Paths below the base folder are hashed relative to the build folder and the
# build folder is left out of the hash (only the debug information's folder name
# differs), so a later run's clone finds the compiles of the one before.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=1

rm -rf "$WORK"
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
clone=$WORK/clone
git clone --quiet --no-hardlinks "$ROOT" "$clone"
echo "studio-steps: a fresh clone of $(git -C "$clone" rev-parse --short HEAD) in $clone"

# The README's blocks, by name.
python3 - "$clone/README.md" "$WORK" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
blocks = re.findall(r"<!-- studio-steps: (\w+) -->\s*```sh\n(.*?)```", text, re.S)
names = [n for n, _ in blocks]
want = ["settings", "tools", "programs", "serve", "install", "update"]
if names != want:
    sys.exit(f"studio-steps: README.md has the blocks {names}, expected {want}")
for name, body in blocks:
    open(f"{sys.argv[2]}/step-{name}.sh", "w").write(body)
PY
readme_settings=$(sed -n 's/^\([A-Z_]*\)=.*/\1/p' "$WORK/step-settings.sh" | tr '\n' ' ')
if [ "$readme_settings" != "DIST_ROOT VENDOR_ROOT GAME_BUILD_DIR DIST_DIR " ]; then
  echo "studio-steps: the README's settings block sets \"$readme_settings\"; this script sets" \
       "DIST_ROOT VENDOR_ROOT GAME_BUILD_DIR DIST_DIR" >&2
  exit 1
fi

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
dist_port=$(free_port)
vendor_port=$(free_port)
while [ "$vendor_port" = "$dist_port" ]; do vendor_port=$(free_port); done

cat >"$WORK/settings.sh" <<EOF
DIST_ROOT=http://127.0.0.1:$dist_port
VENDOR_ROOT=http://127.0.0.1:$vendor_port
GAME_BUILD_DIR=$WORK/game-build
DIST_DIR=$WORK/dist
EOF

# This script's own steps, called from the run below.
cat >"$WORK/hooks.sh" <<'EOF'
pids=()
on_exit() {
  local rc=$?
  exec 1>&3 2>&4
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ $rc -ne 0 ] && [ -n "${transcript:-}" ]; then
    echo "studio-steps: the last step's output:"; tail -n 40 "$transcript" | sed 's/^/   | /'
  fi
}
exec 3>&1 4>&2
trap on_exit EXIT
# Runs the README's block that follows with its output in a file, then shows it.
transcript=""
capture() { transcript=$STUDIO_WORK/$1.out; exec >"$transcript" 2>&1; }
shown() { exec 1>&3 2>&4; sed 's/^/   | /' "$transcript"; }
check() {  # check TEXT COMMAND...
  if "${@:2}"; then echo "   ok: $1"; else echo "   FAILED: $1" >&2; exit 1; fi
}
wait_for_port() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "studio-steps: nothing answers on port $1" >&2; return 1
}
make_game_build() {  # make_game_build VERSION
  rm -rf "$GAME_BUILD_DIR"
  tools/make_sample_game.sh "$GAME_BUILD_DIR" --pak-mib 2 --version "$1" >/dev/null
}
serve() {
  local dir=$STUDIO_WORK/nginx port=${DIST_ROOT##*:}
  mkdir -p "$dir/tmp"
  # The example site's server block, listening on loopback and serving DIST_DIR.
  local site
  site=$(sed -n '/^server {/,/^}/p' docs/production-nginx.conf |
         sed -e "s|^\( *\)listen 80;|\1listen 127.0.0.1:$port;|" -e '/listen \[::\]:80;/d' \
             -e "s|root /srv/velmoran/dist;|root $DIST_DIR;|")
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log notice;
events { worker_connections 256; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
$site
}
CONF
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  pids+=($!)
  build/bin/velmoran-distserver --root "$STUDIO_WORK/vendor" --port "${VENDOR_ROOT##*:}" \
    >"$STUDIO_WORK/vendor.log" 2>&1 &
  pids+=($!)
  wait_for_port "$port"
  wait_for_port "${VENDOR_ROOT##*:}"
  local header
  for file in public.xml public.xml.sig debug.xml.sig manifest-version Velmoran/Config/DefaultGame.ini; do
    header=$(curl -s -o /dev/null -D - "$DIST_ROOT/distribution/$file" | tr -d '\r' | grep -i '^cache-control:' || true)
    check "nginx serves distribution/$file with Cache-Control: no-cache" \
      test "$header" = "Cache-Control: no-cache"
  done
}
check_game() {  # check_game LABEL
  check "$1: the launcher offered Play" test "$(tail -n 1 "$transcript" | tr -d '\r')" = "Play"
  local wrong=()
  while IFS= read -r f; do
    cmp -s "$GAME_BUILD_DIR/$f" "$GAME_DIR/$f" || wrong+=("$f")
  done < <(cd "$GAME_BUILD_DIR" && find . -type f | sed 's|^\./||')
  check "$1: every file of the game build is in the game folder, byte for byte${wrong:+ (not: ${wrong[*]})}" \
    test ${#wrong[@]} -eq 0
}
EOF

# The run: the README's blocks as they stand, between this script's own steps.
{
  echo 'set -euo pipefail'
  echo ". \"$WORK/settings.sh\""
  echo ". \"$WORK/hooks.sh\""
  echo 'make_game_build 1.0'
  echo 'echo "== the README: tools"'
  echo 'export VELMORAN_BUILD_TARGETS=velmoran-publish'
  cat "$WORK/step-tools.sh"
  echo 'echo "== the README: programs"'
  echo 'export VELMORAN_BUILD_TARGETS="velmoran-publish velmoran-distserver VelmoranLauncher VelmoranDownloader"'
  cat "$WORK/step-programs.sh"
  echo 'check "the programs carry the key" test -z "$(build/bin/VelmoranDownloader --version | grep -i unsigned)"'
  echo 'check "the manifest is signed" test -s "$DIST_DIR/distribution/public.xml.sig"'
  echo 'echo "== serve (nginx with docs/production-nginx.conf)"'
  echo 'serve'
  echo 'echo "== the README: install"'
  echo 'capture install'
  cat "$WORK/step-install.sh"
  echo 'shown'
  echo 'check_game "install"'
  echo 'make_game_build 2.0'
  echo 'echo "== the README: update"'
  echo 'capture update'
  cat "$WORK/step-update.sh"
  echo 'shown'
  echo 'check_game "update"'
  echo 'check "the update signed version 2" grep -q "version=\"2\"" "$DIST_DIR/distribution/public.xml"'
} >"$WORK/run.sh"

mkdir -p "$WORK/home" "$WORK/vendor"
start=$SECONDS
(
  cd "$clone"
  export HOME=$WORK/home STUDIO_WORK=$WORK
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME LOCALAPPDATA VELMORAN_BUILD_DIR VELMORAN_MANIFEST_KEYS
  unset VELMORAN_DISTRIBUTION_ROOT VELMORAN_VENDOR_ROOT
  export VELMORAN_ANSWER=yes  # the player's answer to any question on the way
  bash "$WORK/run.sh"
)
echo "studio-steps: the README's studio steps hold ($((SECONDS - start)) s)"
