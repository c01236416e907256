#!/usr/bin/env bash
# Makes a small sample game build for demos and end-to-end tests:
#   make_sample_game.sh OUT_DIR [--pak-mib N] [--version TEXT]
# OUT_DIR receives (contents are the same on every run with the same options):
#   go                                   the game's start program ("go.exe" on Windows):
#                                        a shell script that says the game started
#   Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak   N MiB of data (default 6)
#   Velmoran/Config/DefaultGame.ini      a small text file in a sub-folder
#   Velmoran/Content/Movies/intro.txt    another one, one folder deeper
#   Manual/Read me.txt                   a name with a blank (percent-encoded in URLs)
# --version changes the text files' contents, so that a second build differs from the first.
set -euo pipefail

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

out=""
pak_mib=6
version="1.0"
while [ $# -gt 0 ]; do
  case "$1" in
    --pak-mib) [ $# -ge 2 ] || usage; pak_mib=$2; shift 2 ;;
    --version) [ $# -ge 2 ] || usage; version=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "make_sample_game.sh: unknown option $1" >&2; usage ;;
    *) [ -z "$out" ] || usage; out=$1; shift ;;
  esac
done
[ -n "$out" ] || usage
case "$pak_mib" in ''|*[!0-9]*) echo "make_sample_game.sh: --pak-mib takes a whole number" >&2; exit 2 ;; esac

mkdir -p "$out/Velmoran/Content/Paks" "$out/Velmoran/Config" "$out/Velmoran/Content/Movies" "$out/Manual"

cat > "$out/go" <<EOF
#!/bin/sh
# Stand-in for the game's start program (go.exe on Windows).
echo "Velmoran $version started (sample game) in \$(pwd)"
EOF
chmod +x "$out/go"

# Deterministic filler: the same bytes for the same size on every machine.
{ yes "Velmoran sample pak $version - this stands for the game's packed content." || true; } \
  | head -c "$((pak_mib * 1024 * 1024))" > "$out/Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak"

cat > "$out/Velmoran/Config/DefaultGame.ini" <<EOF
[/Script/EngineSettings.GeneralProjectSettings]
ProjectName=Velmoran
ProjectVersion=$version
EOF

printf 'Intro movie placeholder, build %s.\n' "$version" > "$out/Velmoran/Content/Movies/intro.txt"

cat > "$out/Manual/Read me.txt" <<EOF
Velmoran $version - sample game build
Start the game with the launcher; it keeps these files up to date.
EOF

echo "sample game build $version in $out"
