#!/usr/bin/env bash
# Formats the C++ sources git tracks with clang-format and the tree's .clang-format.
#   scripts/format.sh           rewrites every file that is not in the style
#   scripts/format.sh --check   changes nothing; names each file that is not in
#                               the style and exits 1 when there is one
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
command -v "$CLANG_FORMAT" >/dev/null || { echo "format: $CLANG_FORMAT is missing (package clang-format)" >&2; exit 2; }

mode=write
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac

mapfile -t files < <(git ls-files -- sha platform http engine ui launcher downloader tools tests bench fuzz |
                     grep -E '\.(cpp|h)$')
if [ "$mode" = write ]; then
  "$CLANG_FORMAT" -i "${files[@]}"
  exit 0
fi
# One warning per change, each beginning with its file's name: one line a file.
unformatted=$("$CLANG_FORMAT" --dry-run "${files[@]}" 2>&1 |
              sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
[ -z "$unformatted" ] || { echo "$unformatted"; exit 1; }
