#!/usr/bin/env bash
# JPEG XL beside cjxl/djxl on one corpus, in one run:
#  - JPEG → JXL: crunchwell --convert-to jxl (its in-memory rebuild check
#    included) against cjxl at the same effort; bytes as a share of the JPEG
#    bytes, CPU (user + system of all processes) as a ratio, and every result
#    rebuilt by djxl and compared with its source byte for byte;
#  - PNG → lossless JXL: against crunchwell's own PNG output (compress mode,
#    files it leaves as they are counted at their size) and cjxl -d 0 at the
#    same effort, over the whole corpus and over its icons (file names
#    starting with "icons-", or from an icon theme package of the quick
#    sample); every result
#    decoded by djxl and compared by ImageMagick (changed pixels must be 0).
#
#   bench/jxl.sh [CORPUS [EFFORT]]     (EFFORT: normal = 7, max = 9, fast = 3)
#
# JOBS (default 8) files are worked on at once by both programs. PNG_EVERY=k
# takes every k-th PNG of the corpus in name order (default 1: all of them),
# so that a share of a large corpus, spread over its categories, fits a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:-${CRUNCHWELL_CORPUS:-/work/bench-corpus/corpus}}
effort=${2:-normal}
jobs=${JOBS:-8}
bin=$root/build/crunchwell
every=${PNG_EVERY:-1}
case "$effort" in normal) e=7 ;; max) e=9 ;; fast) e=3 ;; *) echo "effort: normal, max or fast" >&2; exit 2 ;; esac
for tool in cjxl djxl compare; do
  command -v $tool >/dev/null || { echo "needs $tool (libjxl-tools, imagemagick)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CPU seconds (user + system) of a command and all its children.
cpu() {
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>&1 || true
  # The last line: a failing command's status line comes first.
  tail -1 "$work/time" | awk '{printf "%.2f", $1 + $2}'
}
sum_sizes() { find "$@" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

# ---- JPEG ----
mkdir -p "$work/jpeg/cw" "$work/jpeg/cjxl" "$work/jpeg/back"
cp "$corpus"/jpeg/*.jpg "$corpus"/jpeg/*.jpeg "$work/jpeg/cw/" 2>/dev/null || true
jpegs=$(find "$work/jpeg/cw" -type f | wc -l)
jpeg_bytes=$(sum_sizes "$work/jpeg/cw")
cw_cpu=$(cpu "$bin" -j "$jobs" --effort "$effort" --convert-to jxl "$work/jpeg/cw")
cjxl_cpu=$(cpu bash -c "cd '$work/jpeg/cw' && ls | grep -iE '\.jpe?g$' |
  xargs -P $jobs -I{} cjxl -e $e --num_threads 0 {} '$work/jpeg/cjxl/{}.jxl'")
cw_jxl=$(sum_sizes "$work/jpeg/cw" -name '*.jxl')
cjxl_jxl=$(sum_sizes "$work/jpeg/cjxl")
converted=$(find "$work/jpeg/cw" -name '*.jxl' | wc -l)
# Each result rebuilt by djxl and compared with its source.
exact=$(cd "$work/jpeg/cw" && ls | grep '\.jxl$' | xargs -P "$jobs" -I{} bash -c '
  stem=${1%.jxl}; src=$(ls "$stem".jp*g | head -1)
  djxl "$1" "$2/$stem.jpg" >/dev/null 2>&1 && cmp -s "$src" "$2/$stem.jpg" && echo exact' _ {} \
  "$work/jpeg/back" | wc -l)

# ---- PNG ----
mkdir -p "$work/png/src" "$work/png/own" "$work/png/cjxl" "$work/png/back"
ls "$corpus"/png | grep '\.png$' | sort | awk -v k="$every" 'NR % k == 1 || k == 1' |
  while read -r f; do cp "$corpus/png/$f" "$work/png/src/"; done
pngs=$(find "$work/png/src" -type f | wc -l)
png_bytes=$(sum_sizes "$work/png/src")
own_cpu=$(cpu "$bin" -j "$jobs" --effort "$effort" --out-dir "$work/png/own" --copy-unchanged \
  "$work/png/src")
cwp_cpu=$(cpu "$bin" -j "$jobs" --effort "$effort" --convert-to jxl "$work/png/src")
cjxlp_cpu=$(cpu bash -c "cd '$work/png/src' && ls | grep '\.png$' |
  xargs -P $jobs -I{} cjxl -d 0 -e $e --num_threads 0 {} '$work/png/cjxl/{}.jxl'")
is_icon() { [[ "$1" == icons-* || "$1" == adwaita--* || "$1" == gnomeicontheme--* ]]; }
own=0 own_i=0 cw=0 cw_i=0 cj=0 cj_i=0 icons=0 missing=0
for src in "$work"/png/src/*.png; do
  name=$(basename "$src" .png)
  out="$work/png/src/$name.jxl"
  [ -e "$out" ] || { missing=$((missing + 1)); continue; }
  o=$(stat -c %s "$work/png/own/$name.png" 2>/dev/null || stat -c %s "$src") c=$(stat -c %s "$out")
  j=$(stat -c %s "$work/png/cjxl/$name.png.jxl" 2>/dev/null || echo 0)
  own=$((own + o)) cw=$((cw + c)) cj=$((cj + j))
  if is_icon "$name"; then
    icons=$((icons + 1)) own_i=$((own_i + o)) cw_i=$((cw_i + c)) cj_i=$((cj_i + j))
  fi
done
# Each result decoded by djxl and compared with its source by ImageMagick.
changed_files=$(cd "$work/png/src" && ls | grep '\.jxl$' | xargs -P "$jobs" -I{} bash -c '
  name=${1%.jxl}
  djxl "$1" "$2/$name.png" >/dev/null 2>&1 &&
    ae=$(compare -quiet -metric AE "$name.png" "$2/$name.png" null: 2>&1) || ae=failed
  # The count comes first; a warning about the source'"'"'s chunks may follow.
  [ "${ae%%[!0-9]*}" = "0" ] || echo "changed: $name ($ae)" >&2' _ {} "$work/png/back" 2>&1 |
  tee /dev/stderr | wc -l)
cat <<EOF
corpus: $corpus, effort $effort (libjxl $e), $jobs files at once, every $every-th PNG

JPEG → JXL, $jpegs files, $jpeg_bytes bytes
| | bytes / JPEG bytes | CPU s | CPU / cjxl |
|---|---|---|---|
| crunchwell --convert-to jxl (check included) | $(ratio "$cw_jxl" "$jpeg_bytes") | $cw_cpu | $(ratio "$cw_cpu" "$cjxl_cpu") |
| cjxl -e $e | $(ratio "$cjxl_jxl" "$jpeg_bytes") | $cjxl_cpu | 1.000 |
converted $converted of $jpegs; rebuilt byte for byte by djxl: $exact of $converted

PNG → lossless JXL, $pngs files ($icons icons), $png_bytes bytes; $missing not converted
| | all: bytes / crunchwell PNG | icons: bytes / crunchwell PNG | CPU s |
|---|---|---|---|
| crunchwell PNG output | 1.000 ($own bytes) | 1.000 ($own_i bytes) | $own_cpu |
| crunchwell --convert-to jxl | $(ratio "$cw" "$own") | $( [ "$own_i" -gt 0 ] && ratio "$cw_i" "$own_i" || echo -) | $cwp_cpu |
| cjxl -d 0 -e $e | $(ratio "$cj" "$own") | $( [ "$own_i" -gt 0 ] && ratio "$cj_i" "$own_i" || echo -) | $cjxlp_cpu |
files with changed pixels (djxl, then ImageMagick compare -metric AE): $changed_files
EOF
