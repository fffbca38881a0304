#!/usr/bin/env bash
# Draws the launcher's artwork with ImageMagick and the WenQuanYi Zen Hei font
# (Debian: imagemagick, fonts-wqy-zenhei). The results are committed; run this
# only to change the pictures:
#   background.jpg  702x332 baseline JPEG, 2x2 chroma subsampling, 96 dpi
#   button1..3.bmp  142x24 24-bit uncompressed bitmaps (the bar in columns 1-140,
#                   rows 0-21; the rest and the bar's corners in the key colour)
#   icon.png        256x256 RGBA application icon
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
font=${ARTWORK_FONT:-/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Colours shared by the panel and the button corners: the speed buttons key
# their glyphs on the bottom-left pixel, so the corners must be one exact
# colour close to the panel's, or the panel shows a ring around each bar.
panel_top='#FBFCFE'
panel_bottom='#E9EFF6'
key='#F3F6FA'
navy='#123E6B'

# The logo mark: a ring with a stylised V, drawn at any size.
logo() { # size out
  local s=$1 out=$2
  local c=$((s / 2)) r=$((s / 2 - s / 16)) w=$((s / 12))
  convert -size "${s}x${s}" xc:none \
    -fill '#1A5C9E' -draw "circle $c,$c $c,$((c - r))" \
    -fill '#2F86D0' -draw "circle $c,$c $c,$((c - r + w))" \
    -stroke white -strokewidth "$w" -fill none -draw \
      "polyline $((s * 28 / 100)),$((s * 32 / 100)) $c,$((s * 72 / 100)) $((s * 72 / 100)),$((s * 32 / 100))" \
    -stroke '#F39A1E' -strokewidth "$((w * 2 / 3 + 1))" -draw \
      "line $((s * 40 / 100)),$((s * 30 / 100)) $((s * 60 / 100)),$((s * 30 / 100))" \
    "$out"
}

# --- background ------------------------------------------------------------
# Right part: an evening city over water in place of a photograph.
convert -size 702x332 gradient:'#0A2D55-#2F8FCB' \
  \( -size 702x332 xc:none -fill '#FFE2A8' -draw 'ellipse 560,215 150,90 0,360' -blur 0x45 \) \
  -compose over -composite "$work/sky.png"
skyline=()
x=300
seed=7
while [ $x -lt 702 ]; do
  seed=$(( (seed * 1103515245 + 12345) % 2147483648 ))
  w=$(( 14 + seed % 26 ))
  h=$(( 40 + (seed / 97) % 110 ))
  skyline+=(-fill '#0C2442' -draw "rectangle $x,$((250 - h)) $((x + w)),250" -fill '#F6D27A')
  # a few lit windows per building
  for ((k = 0; k < 4; k++)); do
    seed=$(( (seed * 1103515245 + 12345) % 2147483648 ))
    wx=$(( x + 3 + seed % (w - 6) ))
    wy=$(( 250 - h + 6 + (seed / 13) % (h - 12) ))
    skyline+=(-draw "rectangle $wx,$wy $((wx + 2)),$((wy + 3))")
  done
  x=$((x + w + 2 + (seed / 31) % 6))
done
convert "$work/sky.png" "${skyline[@]}" \
  \( -size 702x82 gradient:'#134A7A-#071A30' \) -geometry +0+250 -compose over -composite \
  -fill '#FFD98A' -draw "rectangle 300,250 702,251" \
  -blur 0x0.6 "$work/scene.png"
convert "$work/scene.png" \
  -font "$font" -fill white -pointsize 30 -annotate +380+78 '安全 · 便捷 · 可信' \
  -pointsize 17 -fill '#DCEBFA' -annotate +384+110 '让每一次交易都安心，随时随地尽在掌握' \
  "$work/scene2.png"

# Left part: the light panel with the product's name, room for the buttons,
# and the operator's mark and contacts at the bottom.
logo 56 "$work/logo56.png"
convert -size 314x332 gradient:"$panel_top-$panel_bottom" \
  "$work/logo56.png" -geometry +30+24 -compose over -composite \
  -font "$font" -fill "$navy" -pointsize 30 -annotate +96+56 'Velmora' \
  -fill '#5C7390' -pointsize 13 -annotate +98+78 '网上服务客户端' \
  -fill '#C9D5E3' -draw 'rectangle 30,95 284,95' \
  -fill '#C9D5E3' -draw 'rectangle 30,236 284,236' \
  -fill '#1A5C9E' -draw 'roundrectangle 30,256 50,276 4,4' \
  -fill white -pointsize 14 -annotate +34+272 'K' \
  -fill "$navy" -pointsize 13 -annotate +58+271 'Kelvor 网上服务中心' \
  -fill '#5C7390' -pointsize 11 -annotate +30+296 '客户服务：support@example.com' \
  -annotate +30+313 '网址：www.example.com' \
  "$work/panel.png"
convert "$work/scene2.png" \
  \( -size 12x332 gradient:'#00000055-#00000000' -rotate -90 -resize 12x332! \) -geometry +314+0 -compose over -composite \
  "$work/panel.png" -geometry +0+0 -compose over -composite \
  -strip -sampling-factor 2x2 -interlace none -quality 86 -density 96 -units PixelsPerInch \
  "JPEG:$here/background.jpg"

# --- buttons -----------------------------------------------------------------
button() { # out from to text_colour label
  local out=$1 from=$2 to=$3 ink=$4 label=$5
  # A speed button shows its picture 2 pixels wider and higher than itself,
  # clipped: columns 1-140 and rows 0-21 of the 142x24 bitmap. The bar is
  # drawn for that part alone; the column on either side and the two bottom
  # rows hold only the key colour. The label's ink, not its font box, is
  # centred on the bar.
  local w=140 h=22
  local bar="roundrectangle 0,0 $((w - 1)),$((h - 1)) 10,10"
  # The label cut to its ink (faint anti-aliased edges left out of the box).
  convert -background none -font "$font" -pointsize 13 -fill "$ink" label:"$label" "$work/label.png"
  local ink_box
  ink_box=$(convert "$work/label.png" -alpha extract -threshold 50% -format '%@' info:)
  convert "$work/label.png" -crop "$ink_box" +repage "$work/label.png"
  convert -size ${w}x${h} xc:"$key" \
    \( -size ${w}x${h} gradient:"$from-$to" \
       \( -size ${w}x${h} xc:black -fill white -draw "$bar" \) \
       -alpha off -compose CopyOpacity -composite \) \
    -compose over -composite \
    \( -size ${w}x${h} xc:none -fill '#FFFFFF40' -draw "roundrectangle 3,1 $((w - 4)),9 8,4" \) \
    -compose over -composite \
    "$work/label.png" -gravity center -compose over -composite \
    -alpha off -type TrueColor "$work/b.png"
  # Anti-aliasing may leave corner pixels a shade off the key; the corners
  # outside the bar must be exactly the key colour.
  convert "$work/b.png" \( -size ${w}x${h} xc:"$key" \) \
    \( -size ${w}x${h} xc:white -fill black -draw "$bar" -threshold 99% \) \
    -composite \
    -background "$key" -gravity northwest -splice 1x0 -extent 142x24 \
    -alpha off -type TrueColor "BMP3:$out"
}
button "$here/button1.bmp" '#FFB04A' '#E86A0C' white '登录Velmora系统'
button "$here/button2.bmp" '#FFB04A' '#E86A0C' white '登录模拟系统'
button "$here/button3.bmp" '#FFE680' '#F2C21A' '#3A2A00' '退出'

# --- icon --------------------------------------------------------------------
logo 176 "$work/logo176.png"
convert -size 256x256 xc:none \
  "$work/logo176.png" -geometry +40+8 -compose over -composite \
  -font "$font" -pointsize 44 -fill "$navy" -gravity south -annotate +0+10 'Velmora' \
  -strip "PNG32:$here/icon.png"

ls -l "$here"/background.jpg "$here"/button?.bmp "$here"/icon.png
