#!/usr/bin/env bash
# Draws the launcher window's pictures with ImageMagick (convert):
#   background.jpg  542 x 395  the window's background: dusk over a mountain keep
#   logo.png        357 x 137  the "VELMORAN" word mark, transparent around it
#   emblem.bmp       22 x  25  a small shield shown beside the legal notice
# The committed files are what this script made; run it again only to change them.
# The program finds them in resources/launcher/ next to its own file (the build
# copies them there), else in this folder of the source tree.
set -euo pipefail
cd "$(dirname "$0")"
. ../pictures.sh
FONT=DejaVu-Serif

# Background: an ember-to-night sky with a large soft moon, drifting cloud bands
# (a blurred plasma, for a painted look), a keep on a crag at the left, ridges
# in front, and a dark floor under the texts and buttons.
"$CONVERT" -size 542x395 gradient:'#3a1a2e'-'#07060c' \
  \( -size 542x395 radial-gradient:'rgba(214,120,60,0.55)'-'rgba(214,120,60,0)' -geometry +120-150 \) -compose over -composite \
  \( -size 542x395 plasma:'#5a3050'-'#120c1c' -seed 7 -blur 0x9 -alpha set -channel A -evaluate set 30% +channel \) -compose over -composite \
  \( -size 542x395 xc:none -fill 'rgba(255,226,170,0.18)' -draw 'circle 92,70 92,22' \
     -fill 'rgba(255,236,196,0.85)' -draw 'circle 92,70 92,42' -blur 0x2 \) -compose over -composite \
  \( -size 542x395 xc:none -fill '#ffffffa0' \
     -draw 'point 170,26 point 214,60 point 262,18 point 300,44 point 36,150 point 148,118 point 20,30 point 60,12' \
     -fill '#ffffff60' \
     -draw 'point 190,90 point 240,34 point 284,70 point 10,100 point 130,14 point 160,150' \) -compose over -composite \
  \( -size 542x395 xc:none -fill '#1c1224' \
     -draw 'path "M 0,215 L 40,180 L 70,196 L 92,152 L 142,150 L 156,162 L 190,200 L 250,186 L 320,226 L 400,204 L 470,232 L 542,214 L 542,395 L 0,395 Z"' \
     -fill '#120b18' \
     -draw 'rectangle 98,104 108,152 rectangle 112,92 124,150 rectangle 128,112 136,150' \
     -draw 'polygon 96,104 103,90 110,104' -draw 'polygon 110,92 118,72 126,92' -draw 'polygon 126,112 132,100 138,112' \
     -fill 'rgba(255,190,90,0.9)' -draw 'rectangle 116,100 118,104 rectangle 102,118 103,121' \) -compose over -composite \
  \( -size 542x395 xc:none -fill '#0d0912' \
     -draw 'path "M 0,262 Q 90,236 170,252 T 330,246 T 450,258 T 542,240 L 542,395 L 0,395 Z"' \
     -fill '#07060a' \
     -draw 'path "M 0,300 Q 120,286 250,296 T 542,292 L 542,395 L 0,395 Z"' \) -compose over -composite \
  \( -size 542x395 gradient:'rgba(0,0,0,0)'-'rgba(0,0,0,0.55)' \) -compose over -composite \
  -attenuate 0.2 +noise Gaussian -quality 88 -strip background.jpg

# Logo: the word mark in gold with a dark outline and a soft shadow, a thin rule
# with a diamond and a small line below it, on a transparent ground.
word_mark 357 137 50 14 0.85 '#2a1405' gradient:'#ffe9a8'-'#c98a2e' '#f0c25a'
"$CONVERT" -size 357x137 xc:none "${WORD_MARK[@]}" \
  -fill '#f0c25a' -draw 'rectangle 60,93 166,94' -draw 'rectangle 191,93 297,94' \
  -draw 'polygon 178,87 185,93.5 178,100 171,93.5' \
  -font "$FONT" -pointsize 12 -fill '#eadfc8' -gravity center -annotate +0+46 'THE  LAUNCHER' \
  -depth 8 -strip logo.png

# Emblem: a small gold shield with a dark "V", on the colour of the floor below it.
shield '#08070b' '#f0c25a' '#8a5f1c' '#2a1405' emblem.bmp

ls -l background.jpg logo.png emblem.bmp
