#!/usr/bin/env bash
# tools/upload end to end: three signed builds published and uploaded in turn
# to a local S3-compatible server (s3rver, from npm, installed into the build
# folder when missing), the Cache-Control of each kind of object, what --prune
# removes and keeps, and the game installed from the bucket by the downloader
# in terminal mode.
#   upload_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
bin=$build/bin
unset AWS_CA_BUNDLE  # the test's own rclone calls: rclone cannot take it (tools/upload hands it over)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-upload-test.XXXXXX")
s3_pid=""
cleanup() {
  [ -n "$s3_pid" ] && kill "$s3_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Every per-user folder in the temporary one (rclone, npm and the programs).
export HOME=$tmp/home LOCALAPPDATA=$tmp/appdata XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data \
  XDG_CACHE_HOME=$tmp/cache npm_config_cache=$tmp/npm-cache
mkdir -p "$HOME" "$LOCALAPPDATA" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

# --- The S3-compatible server -------------------------------------------------------
node_dir=$build/test-node
s3rver=$node_dir/node_modules/.bin/s3rver
if [ ! -x "$s3rver" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    . "$src/scripts/packages.sh"
    ensure_packages nodejs npm
  fi
  npm install --prefix "$node_dir" --no-audit --no-fund --loglevel=error s3rver@3.7.1 >"$tmp/npm.log" 2>&1 ||
    { cat "$tmp/npm.log"; fail "npm could not install s3rver"; }
fi
mkdir -p "$tmp/s3"
"$s3rver" -d "$tmp/s3" -a 127.0.0.1 -p 0 --configure-bucket velmoran >"$tmp/s3.log" 2>&1 &
s3_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$tmp/s3.log" | head -n 1 | cut -d: -f2)
  [ -n "$port" ] && break
  kill -0 "$s3_pid" 2>/dev/null || { cat "$tmp/s3.log"; fail "s3rver did not start"; }
  sleep 0.1
done
[ -n "$port" ] || fail "s3rver reported no port within 20 s"
bucket=http://127.0.0.1:$port/velmoran

# The bucket as an rclone remote, from the environment only.
export RCLONE_CONFIG=$tmp/rclone.conf RCLONE_CONFIG_BUCKET_TYPE=s3 RCLONE_CONFIG_BUCKET_PROVIDER=Other \
  RCLONE_CONFIG_BUCKET_ENDPOINT=http://127.0.0.1:$port RCLONE_CONFIG_BUCKET_ACCESS_KEY_ID=S3RVER \
  RCLONE_CONFIG_BUCKET_SECRET_ACCESS_KEY=S3RVER RCLONE_CONFIG_BUCKET_FORCE_PATH_STYLE=true
: >"$RCLONE_CONFIG"
remote=bucket:velmoran/game

# --- Three builds -----------------------------------------------------------------------
key=$tmp/keys/studio.key
public_key=$("$bin/velmoran-publish" --keygen "$key" 2>/dev/null) || fail "no key"
make_build() {  # make_build DIR SEED FILE...
  local dir=$1 seed=$2
  shift 2
  mkdir -p "$dir"
  printf '#!/bin/sh\necho go >> "$(dirname "$0")/started.txt"\n' >"$dir/go"
  chmod +x "$dir/go"
  for f in "$@"; do
    mkdir -p "$dir/$(dirname "$f")"
    python3 -c "import random,sys; r=random.Random(sys.argv[1]); sys.stdout.buffer.write(bytes(r.randrange(256) for _ in range(150000)))" \
      "$seed:$f" >"$dir/$f"
  done
}
publish() {  # publish BUILD DIST VERSION
  "$bin/velmoran-publish" --quiet --sign "$key" --version "$3" "$1" "$2" >/dev/null || fail "publish of $1"
}
upload() {
  "$src/tools/upload" "$@" >"$tmp/upload.log" 2>&1 || { cat "$tmp/upload.log"; fail "tools/upload $*"; }
  cat "$tmp/upload.log"
}
exists() {  # exists OBJECT: the bucket serves it
  python3 - "$bucket/game/$1" <<'EOF'
import sys, urllib.request, urllib.error
try:
    urllib.request.urlopen(urllib.request.Request(sys.argv[1], method="HEAD"), timeout=10)
except urllib.error.HTTPError:
    sys.exit(1)
EOF
}
cache_control() {  # cache_control OBJECT
  python3 - "$bucket/game/$1" <<'EOF'
import sys, urllib.request
print(urllib.request.urlopen(urllib.request.Request(sys.argv[1], method="HEAD"), timeout=10).headers.get("Cache-Control"))
EOF
}

make_build "$tmp/build1" 1 "Content/a.pak" "docs/b.txt"
make_build "$tmp/build2" 2 "Content/a.pak" "c.bin"
make_build "$tmp/build3" 3 "Content/a.pak" "c.bin"

# Build 1, with a chunk beside it (content-addressed: its name is its SHA-256).
publish "$tmp/build1" "$tmp/dist1" 1
chunk=$(printf 'chunk bytes' | sha256sum | cut -d' ' -f1)
mkdir -p "$tmp/dist1/distribution/chunks/${chunk:0:2}"
printf 'chunk bytes' >"$tmp/dist1/distribution/chunks/${chunk:0:2}/$chunk"
upload "$tmp/dist1" "$remote"
for object in distribution/public.xml distribution/public.xml.sig distribution/debug.xml distribution/Content/a.pak \
  distribution/docs/b.txt "distribution/chunks/${chunk:0:2}/$chunk"; do
  exists "$object" || fail "$object is not in the bucket"
done
[ "$(cache_control "distribution/chunks/${chunk:0:2}/$chunk")" = "public, max-age=31536000, immutable" ] ||
  fail "a chunk is not immutable: $(cache_control "distribution/chunks/${chunk:0:2}/$chunk")"
for object in distribution/Content/a.pak distribution/public.xml distribution/public.xml.sig distribution/manifest-version; do
  [ "$(cache_control "$object")" = "no-cache" ] || fail "$object: Cache-Control $(cache_control "$object")"
done
# The manifests went last.
last=$(grep -o 'Uploading [a-z ]*' "$tmp/upload.log" | tail -n 1)
[ "$last" = "Uploading manifests" ] || fail "the manifests were not the last upload ($last)"
rclone copyto "$tmp/build1/go" "$remote/distribution/stray.bin" || fail "no stray object"

# Build 2 from a folder of its own: --prune removes the stray object only; the
# file of build 1 that build 2 dropped stays for players still on build 1.
publish "$tmp/build2" "$tmp/dist2" 2
upload --prune "$tmp/dist2" "$remote"
exists distribution/stray.bin && fail "--prune left an object no manifest lists"
grep -q '^Removing distribution/stray.bin$' "$tmp/upload.log" || fail "the removal was not printed"
exists distribution/docs/b.txt || fail "--prune removed a file the previous manifest lists"
exists "distribution/chunks/${chunk:0:2}/$chunk" || fail "--prune removed a chunk"

# Build 3: now neither manifest lists docs/b.txt.
publish "$tmp/build3" "$tmp/dist3" 3
upload "$tmp/dist3" "$remote" --prune
exists distribution/docs/b.txt && fail "--prune kept a file neither manifest lists"
exists distribution/c.bin || fail "c.bin is missing"

# --- A player installs the game from the bucket -------------------------------------------
game=$tmp/game
mkdir -p "$game"
printf '#!/bin/sh\necho launcher >> "$(dirname "$0")/started.txt"\n' >"$game/VelmoranLauncher"
chmod +x "$game/VelmoranLauncher"
(cd "$game" && env -u VELMORAN_ANSWER -u DISPLAY -u WAYLAND_DISPLAY VELMORAN_UI=terminal \
  VELMORAN_DISTRIBUTION_ROOT="$bucket/game" VELMORAN_MANIFEST_KEYS="$public_key" \
  timeout 120 "$bin/VelmoranDownloader") >"$tmp/downloader.txt" 2>&1
status=$?
cat "$tmp/downloader.txt"
[ $status -eq 0 ] || fail "the downloader ended with $status"
for f in go Content/a.pak c.bin; do
  cmp -s "$tmp/build3/$f" "$game/$f" || fail "$f is not installed as published"
done
[ -e "$game/docs/b.txt" ] && fail "a file of build 1 was installed"

echo "PASS: uploaded three builds, pruned what no manifest lists, installed build 3 from the bucket"
