#!/usr/bin/env bash
# Draws the program's icon (a rounded tile with a bold "K") and writes every size the build
# and the packages use. Needs ImageMagick and python3; the results are committed.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

draw() { # size output
  local s=$1 out=$2
  local r=$((s * 22 / 100)) pad=$((s / 32))
  convert -size "${s}x${s}" xc:none \
    \( -size "${s}x${s}" gradient:'#2a9d8f-#264653' \) \
    \( -size "${s}x${s}" xc:none -fill white -draw "roundrectangle $pad,$pad $((s - pad - 1)),$((s - pad - 1)) $r,$r" \) \
    -delete 0 -compose DstIn -composite \
    -gravity center -font "$font" -pointsize $((s * 64 / 100)) -fill '#f4d35e' -annotate +0+$((s / 40)) K \
    -define png:color-type=6 "PNG32:$out"
}

draw 32 32x32.png
draw 128 128x128.png
draw 256 128x128@2x.png
draw 512 512x512.png.tmp
draw 16 16x16.png.tmp
draw 48 48x48.png.tmp
convert 16x16.png.tmp 32x32.png 48x48.png.tmp 128x128@2x.png icon.ico

# ICNS: the "icns" header, then one entry per size, each a type, a length and PNG data.
python3 - <<'PY'
import struct
entries = [(b"icp4", "16x16.png.tmp"), (b"icp5", "32x32.png"), (b"ic07", "128x128.png"),
           (b"ic08", "128x128@2x.png"), (b"ic09", "512x512.png.tmp")]
body = b""
for kind, name in entries:
    data = open(name, "rb").read()
    body += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
rm -f ./*.tmp
