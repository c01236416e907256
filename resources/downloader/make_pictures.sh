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
CONVERT=${CONVERT:-/usr/bin/convert}
FONT_BOLD=DejaVu-Serif-Bold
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
"$CONVERT" -size 355x137 xc:none \
  \( -size 355x137 xc:none -font "$FONT_BOLD" -pointsize 47 -fill black -gravity center \
     -annotate +3+-10 'VELMORAN' -blur 0x4 -channel A -evaluate multiply 0.8 +channel \) -compose over -composite \
  \( -size 355x137 xc:none -font "$FONT_BOLD" -pointsize 47 -gravity center \
     -stroke '#2a1a05' -strokewidth 3 -annotate +0+-12 'VELMORAN' \
     -stroke none -fill '#f2c75c' -annotate +0+-12 'VELMORAN' \) -compose over -composite \
  -fill '#f2c75c' -draw 'rectangle 70,94 285,95' \
  -font "$FONT" -pointsize 13 -fill '#e8e2f5' -gravity center -annotate +0+46 'GAME UPDATER' \
  -depth 8 -strip logo.png

# Mark: a small gold shield with a dark "V".
"$CONVERT" -size 22x25 xc:'#07080f' \
  -fill '#f2c75c' -stroke '#8a6a1c' -draw 'path "M 2,2 L 19,2 L 19,12 Q 19,20 10.5,23 Q 2,20 2,12 Z"' \
  -stroke none -fill '#2a1a05' -draw 'polygon 6,6 9,6 10.5,13 12,6 15,6 11.5,17 9.5,17' \
  -type truecolor BMP3:mark.bmp

ls -l background.jpg logo.png mark.bmp
