#!/usr/bin/env bash
# Draws the downloader window's pictures with ImageMagick (convert):
#   background.jpg  548 x 395  the window's background: a night sky over hills
#   logo.png        355 x 137  the "VELMORAN" word mark, transparent around it
#   mark.bmp         22 x  25  a small shield shown beside the distributor's notice
# The committed files are what this script made; run it again only to change them.
# The build copies them to <bin>/resources/downloader/ beside VelmoranDownloader,
# where the window looks first; when they are not there it uses this folder.
set -euo pipefail
cd "$(dirname "$0")"
. ../pictures.sh
FONT=DejaVu-Sans

# Background: a deep blue-violet sky, a soft glow behind the logo, a few stars,
# dark hill silhouettes along the bottom where the white texts sit.
"$CONVERT" -size 548x395 gradient:'#1b1f45'-'#07080f' \
  \( -size 640x640 radial-gradient:'rgba(120,86,185,0.62)'-'rgba(120,86,185,0)' \) -geometry +37-250 -compose over -composite \
  \( -size 520x520 radial-gradient:'rgba(60,90,170,0.35)'-'rgba(60,90,170,0)' \) -geometry -260+120 -compose over -composite \
  \( -size 548x395 xc:none -fill '#ffffffb0' \
     -draw 'point 40,30 point 95,70 point 130,22 point 60,120 point 150,95 point 22,160 point 505,150 point 520,60 point 470,170 point 110,150' \
     -fill '#ffffff70' \
     -draw 'point 75,45 point 160,50 point 30,90 point 140,135 point 500,110 point 530,20 point 480,130 point 12,60' \
     -fill white -draw 'circle 88,58 89,58' -draw 'circle 512,96 513,96' \) -compose over -composite \
  \( -size 548x395 xc:none -fill '#10122a' \
     -draw 'path "M 0,345 Q 70,318 140,332 T 290,322 T 430,336 T 548,318 L 548,395 L 0,395 Z"' \
     -fill '#07080f' \
     -draw 'path "M 0,368 Q 100,350 210,362 T 400,356 T 548,364 L 548,395 L 0,395 Z"' \) -compose over -composite \
  -attenuate 0.25 +noise Gaussian -quality 88 -strip background.jpg

# Logo: the word mark in gold with a dark outline and a soft shadow, a thin rule
# and a subtitle below it, on a transparent ground.
word_mark 355 137 47 12 0.8 '#2a1a05' '#f2c75c'
"$CONVERT" -size 355x137 xc:none "${WORD_MARK[@]}" \
  -fill '#f2c75c' -draw 'rectangle 70,94 285,95' \
  -font "$FONT" -pointsize 13 -fill '#e8e2f5' -gravity center -annotate +0+46 'GAME UPDATER' \
  -depth 8 -strip logo.png

# Mark: a small gold shield with a dark "V".
shield '#07080f' '#f2c75c' '#8a6a1c' '#2a1a05' mark.bmp

ls -l background.jpg logo.png mark.bmp
