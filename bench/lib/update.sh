# Sourced by the update benchmarks: one made-up build published, and its fresh
# install timed two ways, each checked afterwards (outside the timing) against
# the build's own SHA-1 list. Needs WORK, DOWNLOADER and PUBLISH (the programs),
# and measure.sh sourced.
#
#   publish_build COUNT SIZE [PER_FOLDER]
#       writes the build (bench/lib/make_build.py) into $WORK/build, publishes it
#       into $WORK/root with velmoran-publish, reads the files into the page cache
#       and writes $WORK/files0 (the files' paths, NUL-separated, relative to the
#       build) and $WORK/expected.sums (sha1sum of each, in that order)
#   install_with_downloader NAME ROOT_URL
#       VelmoranDownloader in terminal mode in a fresh game folder, its per-user
#       folders in $WORK/appdata; timed as NAME
#   install_with_curl NAME ROOT_URL PARALLEL
#       curl fetching every file (--parallel --parallel-max PARALLEL, or one after
#       the other when PARALLEL is 1), then sha1sum of every file; timed together
#       as NAME, so the peer does the work the downloader does (minus the install)

LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

publish_build() {
  local count=$1 size=$2 perFolder=${3:-500}
  rm -rf "$WORK/build" "$WORK/root"
  python3 "$LIB_DIR/make_build.py" "$WORK/build" "$count" "$size" "$perFolder"
  "$PUBLISH" --quiet "$WORK/build" "$WORK/root" > /dev/null
  (cd "$WORK/build" && find . -type f -printf '%P\0' | sort -z > "$WORK/files0" &&
     xargs -0 sha1sum < "$WORK/files0" > "$WORK/expected.sums")
  rm -rf "$WORK/build"
  # Into the page cache, so that neither side reads the disk for the server.
  find "$WORK/root" -type f -print0 | xargs -0 cat > /dev/null
}

# Every per-user folder of the programs points below $WORK.
install_with_downloader() {
  local name=$1 url=$2 game=$WORK/game
  rm -rf "$game" "$WORK/appdata"; mkdir -p "$game" "$WORK/appdata/config"; sync
  # The downloader starts the launcher when it is done, detached; the stand-in
  # writes nothing, so that it cannot race with the removal of the folder.
  printf '#!/bin/sh\nexit 0\n' > "$game/VelmoranLauncher"
  chmod +x "$game/VelmoranLauncher"
  timed "$name" env -C "$game" VELMORAN_UI=terminal VELMORAN_DISTRIBUTION_ROOT="$url" \
      LOCALAPPDATA="$WORK/appdata" XDG_DATA_HOME="$WORK/appdata" XDG_CONFIG_HOME="$WORK/appdata/config" \
      HOME="$WORK/appdata" "$DOWNLOADER" ||
    { echo "$name: VelmoranDownloader failed:"; tail -20 "$WORK/$name.out"; return 1; }
  tail -1 "$WORK/$name.out" | grep -qx "Done" || { echo "$name: no Done:"; tail -20 "$WORK/$name.out"; return 1; }
  (cd "$game" && xargs -0 sha1sum < "$WORK/files0" 2>&1 | cmp -s - "$WORK/expected.sums") ||
    { echo "$name: the installed files differ from the build"; return 1; }
  rm -rf "$game"
}

install_with_curl() {
  local name=$1 url=$2 parallel=$3 out=$WORK/curl
  rm -rf "$out"; mkdir -p "$out"; sync
  # One config file instead of the command line: 10,000 URLs would not fit.
  tr '\0' '\n' < "$WORK/files0" |
    awk -v u="$url/distribution/" -v o="$out/" '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", u, $0, o, $0 }' \
    > "$WORK/curl.config"
  local args=(-s --fail --create-dirs -K "$WORK/curl.config")
  [ "$parallel" -gt 1 ] && args+=(--parallel --parallel-max "$parallel")
  timed "$name" bash -c 'curl "${@:3}" && cd "$1" && xargs -0 sha1sum < "$2" > ../curl.sums' \
      _ "$out" "$WORK/files0" "${args[@]}" ||
    { echo "$name: curl failed:"; tail -20 "$WORK/$name.out"; return 1; }
  cmp -s "$WORK/curl.sums" "$WORK/expected.sums" || { echo "$name: curl's files differ from the build"; return 1; }
  rm -rf "$out"
}
