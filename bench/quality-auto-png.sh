#!/usr/bin/env bash
# Palette PNGs by --quality auto against pngquant --quality 80-95 on the same
# files, in one run: total bytes (a file a tool leaves or cannot quantise
# within its bounds counts at its own size), mean and worst Butteraugli
# distance (`crunchwell compare` on the written files) and CPU seconds, for
# several target distances.
# Usage: bench/quality-auto-png.sh [DIR_OF_PNGS] [EVERY]   (every EVERY-th file; default
#   the wide corpus's screenshots and illustrations, every 8th)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/crunchwell"
corpus=${CRUNCHWELL_CORPUS:-/work/wide-corpus}
every=${2:-8}
command -v pngquant >/dev/null || { echo "needs pngquant" >&2; exit 1; }
jobs=${JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
if [ -n "${1:-}" ]; then
  mapfile -t files < <(find "$1" -maxdepth 1 -type f -iname '*.png' | sort | awk -v e="$every" 'NR % e == 1')
else
  mapfile -t files < <(find "$corpus/png" -maxdepth 1 -type f \( -name 'screenshots-*' -o -name 'illustrations-*' \) |
    sort | awk -v e="$every" 'NR % e == 1')
fi
for i in "${!files[@]}"; do cp "${files[$i]}" "$work/src/$i.png"; done
n=${#files[@]}
cpu_of() {
  /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1 || true
  tail -1 "$work/t" | awk '{printf "%.2f", $1 + $2}'
}
measure() { # name -> lines "i bytes distance"
  local name=$1
  seq 0 $((n - 1)) | xargs -P "$jobs" -I{} sh -c '
    out="'"$work/$name"'/{}.png"; src="'"$work/src"'/{}.png"
    if [ ! -s "$out" ] || [ $(stat -c %s "$out") -ge $(stat -c %s "$src") ]; then out=$src; fi
    d=$("'"$bin"'" compare "$src" "$out" 2>/dev/null | awk "/3-norm/ { print \$3 }")
    echo "{} $(stat -c %s "$out") ${d:-0}"' | sort -n
}
mkdir -p "$work/pngquant"
cpu=$(cpu_of sh -c "seq 0 $((n - 1)) | xargs -P $jobs -I{} pngquant --quality 80-95 --output '$work/pngquant/{}.png' '$work/src/{}.png'")
source_bytes=$(cat "$work"/src/*.png | wc -c)
printf '%s PNG files, %s bytes\n\n| tool | bytes | of source | of pngquant | mean distance | worst distance | CPU s |\n|---|---|---|---|---|---|---|\n' "$n" "$source_bytes"
row() { # label cpu file
  awk -v label="$1" -v cpu="$2" -v src="$source_bytes" -v pq="${pq_bytes:-0}" '
    { b += $2; d += $3; if ($3 > w) w = $3 }
    END { printf "| %s | %d | %.3f | %s | %.3f | %.3f | %s |\n", label, b, b / src, pq ? sprintf("%.3f", b / pq) : "1.000", d / NR, w, cpu }' "$3"
}
measure pngquant >"$work/pngquant.d"
pq_bytes=$(awk '{ s += $2 } END { print s }' "$work/pngquant.d")
row "pngquant --quality 80-95" "$cpu" "$work/pngquant.d"
for target in 1.0 2.0 3.0 4.0; do
  name=auto-$target
  cpu=$(cpu_of "$bin" -j "$jobs" -q --lossy --lossy-alpha --quality auto --target-distance "$target" --out-dir "$work/$name" "$work/src")
  measure "$name" >"$work/$name.d"
  row "crunchwell --quality auto --target-distance $target" "$cpu" "$work/$name.d"
done
name=lossless
cpu=$(cpu_of "$bin" -j "$jobs" -q --out-dir "$work/$name" "$work/src")
measure "$name" >"$work/$name.d"
row "crunchwell (lossless)" "$cpu" "$work/$name.d"
