#!/usr/bin/env bash
# The README's studio steps, run as written from a fresh clone: make a key into a
# new folder, build the programs with that key and with the hosts built in (no
# VELMORAN_* variable at run time), publish a sample build signed, serve it with
# nginx, install it with the launcher (which hands over to the downloader), then
# publish a second signed build and update to it. The vendor site is the same
# nginx, which has no rating service (404): the launcher goes on without it.
#
#   studio_steps_test.sh SOURCE_DIR [WORK_DIR]
#
# SOURCE_DIR is a git checkout; its committed HEAD is cloned. Everything is
# made below WORK_DIR (default: a new temporary folder, removed on success).
# Servers listen on 127.0.0.1 only. Exit code 0 when the update reached the
# player byte for byte.
set -euo pipefail

src=$(cd "$1" && pwd)
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/velmoran-studio.XXXXXX")}
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; echo "(kept: $work)" >&2; exit 1; }
step() { echo "== $*"; }

nginx_pid=""
cleanup() { [ -z "$nginx_pid" ] || kill "$nginx_pid" 2>/dev/null || true; }
trap cleanup EXIT

step "fresh clone"
git clone --quiet "$src" "$work/clone"
cd "$work/clone"

# The host the programs are built with: a port on 127.0.0.1 free now, for nginx later.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
root="http://127.0.0.1:$port"

step "make a key (README: Make a key)"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target velmoran-publish >/dev/null
keys="$work/velmoran-keys"
mkdir -p "$keys"
public_key=$(build/bin/velmoran-publish --keygen "$keys/studio.key" 2>/dev/null | head -n 1)
[[ "$public_key" =~ ^[0-9a-f]{64}$ ]] || fail "no public key printed: $public_key"
[ "$(stat -c %a "$keys/studio.key")" = 600 ] || fail "the key file is not mode 0600"

step "build with the key and the hosts (README: Build the programs with the public key)"
cmake -S . -B build -DVELMORAN_MANIFEST_KEYS="$public_key" \
  -DVELMORAN_DISTRIBUTION_ROOT="$root" -DVELMORAN_VENDOR_ROOT="$root" >/dev/null
cmake --build build --target VelmoranLauncher VelmoranDownloader velmoran-publish >/dev/null

step "publish signed (README: Publish signed)"
dist="$work/dist"
tools/make_sample_game.sh "$work/game-build" --pak-mib 1 >/dev/null
build/bin/velmoran-publish --sign "$keys/studio.key" --expires 30 --quiet "$work/game-build" "$dist" >/dev/null
[ -f "$dist/distribution/public.xml.sig" ] || fail "no signature beside the manifest"

step "serve with nginx"
ngx="$work/nginx"
mkdir -p "$ngx/tmp"
cat > "$ngx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/error.log notice;
events { worker_connections 64; }
http {
  access_log $ngx/access.log;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $dist;
    location / { }
  }
}
CONF
nginx=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx" -p "$ngx" -c "$ngx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done

# A player: the two programs in an empty game folder, a home of their own, the
# terminal front end, and none of the VELMORAN_* settings (the build's hosts and key).
game="$work/player/game"
home="$work/player/home"
mkdir -p "$game" "$home"
cp build/bin/VelmoranLauncher build/bin/VelmoranDownloader "$game/"
play() {
  (cd "$game" && env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    LOCALAPPDATA="$home/local" VELMORAN_UI=terminal VELMORAN_ANSWER=yes timeout 120 ./VelmoranLauncher)
}
same_as_build() {
  (cd "$1" && find . -type f | sort) | while read -r f; do
    cmp -s "$1/$f" "$game/$f" || fail "$f differs from the published build"
  done
}

step "install"
out=$(play 2>&1) || fail "the install run failed: $out"
[ "$(printf '%s\n' "$out" | tail -n 1)" = "Play" ] || fail "the install did not end at Play: $out"
same_as_build "$work/game-build"
grep -q "Manifest signature checked" "$home/local/Velmoran/Saved/logs/VelmoranDownloader.log" ||
  fail "the downloader's log shows no accepted signed manifest"

step "update to a second signed build"
tools/make_sample_game.sh "$work/game-build" --pak-mib 1 --version 2.0 >/dev/null
# (its warnings about same-size changes are expected here: the sample keeps its sizes)
build/bin/velmoran-publish --sign "$keys/studio.key" --expires 30 --quiet "$work/game-build" "$dist" \
  >/dev/null 2>"$work/publish-2.txt"
out=$(play 2>&1) || fail "the update run failed: $out"
[ "$(printf '%s\n' "$out" | tail -n 1)" = "Play" ] || fail "the update did not end at Play: $out"
same_as_build "$work/game-build"

echo "PASS: the README's studio steps, from a fresh clone to an updated player"
[ -n "${2:-}" ] || rm -rf "$work"
