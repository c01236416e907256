# Sourced by resources/*/make_pictures.sh: ImageMagick, the bold font, and the
# two pieces both windows draw alike with their own colours.
#
#   word_mark W H POINTSIZE DY SHADOW_ALPHA OUTLINE FILL...
#       sets WORD_MARK to the convert arguments that draw "VELMORAN" with a 3 px
#       OUTLINE, DY pixels above the middle of a W x H picture, over a soft black
#       shadow (3 px right, 2 px lower, of opacity SHADOW_ALPHA); each FILL is
#       given as -fill in turn (a gradient pattern stays under a later colour)
#   shield GROUND GOLD RIM INK FILE
#       writes FILE, a 22 x 25 BMP: a gold shield with a dark "V" on GROUND
CONVERT=${CONVERT:-/usr/bin/convert}
FONT_BOLD=DejaVu-Serif-Bold

word_mark() {
  local size=$1x$2 points=$3 dy=$4 alpha=$5 outline=$6 fill=() f
  shift 6
  for f in "$@"; do fill+=(-fill "$f"); done
  WORD_MARK=(
    \( -size "$size" xc:none -font "$FONT_BOLD" -pointsize "$points" -fill black -gravity center
       -annotate "+3+-$((dy - 2))" 'VELMORAN' -blur 0x4 -channel A -evaluate multiply "$alpha" +channel \)
    -compose over -composite
    \( -size "$size" xc:none -font "$FONT_BOLD" -pointsize "$points" -gravity center
       -stroke "$outline" -strokewidth 3 -annotate "+0+-$dy" 'VELMORAN'
       -stroke none "${fill[@]}" -annotate "+0+-$dy" 'VELMORAN' \)
    -compose over -composite
  )
}

shield() {
  "$CONVERT" -size 22x25 xc:"$1" \
    -fill "$2" -stroke "$3" -draw 'path "M 2,2 L 19,2 L 19,12 Q 19,20 10.5,23 Q 2,20 2,12 Z"' \
    -stroke none -fill "$4" -draw 'polygon 6,6 9,6 10.5,13 12,6 15,6 11.5,17 9.5,17' \
    -type truecolor BMP3:"$5"
}
