#!/bin/sh
# Makes the window pictures of the README and docs/ from the current build: the
# offscreen Qt screenshot tests draw every window state the README shows, and
# their pictures are copied into docs/ under the names the README uses. Run it
# after a change to what a window shows, and commit the pictures with it, so
# that the README never shows an older build.
#
#   resources/readme_pictures.sh            # the build in build/ (or $VELMORAN_BUILD_DIR)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORAN_BUILD_DIR:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "readme_pictures: no build in $build (run ./run build first)" >&2
  exit 1
fi

cmake --build "$build" --target launcher_qt_tests downloader_screenshot_tests
# Only this run's pictures: a test that no longer draws one must not leave an old one behind.
rm -rf "$build/screenshots"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure \
  -R '^(launcher_qt_tests|downloader_screenshot_tests)$'

# picture of the test run -> picture of docs/
while read -r from to; do
  if [ ! -f "$build/screenshots/$from" ]; then
    echo "readme_pictures: the tests drew no $from" >&2
    exit 1
  fi
  cp "$build/screenshots/$from" "$root/docs/$to"
  echo "docs/$to  <- $from"
done <<'LIST'
downloader-mid-download.png demo-downloader.png
downloader-done.png demo-downloader-done.png
launcher_6_play.png demo-launcher-play.png
downloader-paused.png downloader-paused.png
downloader-not-enough-disk-space.png downloader-not-enough-disk-space.png
launcher_play_offline.png launcher-play-offline.png
launcher_game_missing.png launcher-game-missing.png
LIST
