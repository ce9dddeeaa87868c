#!/usr/bin/env bash
# The README's picture of --target-distance: one crop of a photo, compressed
# with --quality auto at distances 0.5, 1, 2 and 3, shown side by side at twice
# its size so that the differences can be seen, each labelled with the
# distance reached and the bytes written for the whole photo at that target.
# The photo is the wide corpus's Elephants.jpg from Debian's mate-backgrounds
# (GPL-2+, by Wyng Stancikaite), or any JPEG given.
# Usage: scripts/quality-crops.sh [PHOTO.jpg] [OUT.png]   (needs ImageMagick, fonts-dejavu-core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/crunchwell"
photo=${1:-${CRUNCHWELL_CORPUS:-/work/wide-corpus}/jpeg/photos-mate-backgrounds-Elephants.jpg}
out=${2:-$root/docs/quality-auto-crops.png}
[ -x "$bin" ] || { echo "build first: make build" >&2; exit 1; }
[ -f "$photo" ] || { echo "no photo at $photo (build the wide corpus: bench/corpus/README.md)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The crop, chosen where the picture has both fine detail and smooth areas.
crop=192x128+860+460
convert "$photo" -crop "$crop" +repage "$work/source.png"
tiles=("$work/source.png")
labels=("source, $(( $(stat -c %s "$photo") / 1024 )) KB")
for d in 0.5 1 2 3; do
  cp "$photo" "$work/photo-$d.jpg"
  "$bin" -q --lossy --quality auto --target-distance "$d" --in-place "$work/photo-$d.jpg" >/dev/null
  reached=$("$bin" compare "$photo" "$work/photo-$d.jpg" | awk '/3-norm/ { printf "%.2f", $3 }')
  kb=$(( $(stat -c %s "$work/photo-$d.jpg") / 1024 ))
  convert "$work/photo-$d.jpg" -crop "$crop" +repage "$work/tile-$d.png"
  tiles+=("$work/tile-$d.png")
  # Nothing within the target smaller than the lossless rewrite: that is written.
  [ "$reached" = 0.00 ] && reached="lossless"
  labels+=("target $d: $reached, $kb KB")
done
args=()
for i in "${!tiles[@]}"; do args+=(-label "${labels[$i]}" "${tiles[$i]}"); done
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[ -f "$font" ] || { echo "needs fonts-dejavu-core for the labels" >&2; exit 1; }
montage "${args[@]}" -filter point -resize 200% -tile 5x1 -geometry +4+4 -font "$font" -pointsize 15 "$out"
echo "$out ($(( $(stat -c %s "$photo") / 1024 )) KB source)"
