#!/usr/bin/env bash
# --quality auto against fixed-quality JPEG encoders and jpeg-recompress on the
# same files, in one run. For each tool: total bytes (a file a tool does not
# make smaller counts at its own size), mean and worst Butteraugli distance
# (3-norm, measured by `crunchwell compare` on the written bytes), mean and
# worst SSIM (ssim.js over RGBA), and CPU seconds (user + system, one file at a
# time, summed over the processes; every tool runs JOBS (6) at a time). The fixed-quality baseline is the lowest single libjpeg-turbo quality
# (4:4:4, optimised, progressive) that keeps every file within the target:
# what a user of a fixed-quality tool must pick to be sure of it.
# Usage: bench/quality-auto.sh [DIR_OF_JPEGS] [TARGET]
#   (default: /work/bench-corpus/corpus/jpeg, 1.0)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/crunchwell"
dir=${1:-/work/bench-corpus/corpus/jpeg}
target=${2:-1.0}
[ -x "$bin" ] || { echo "build first: make build" >&2; exit 1; }
peers=$(bash "$root/bench/quality-peers.sh" | tail -1)
node_modules="$root/build/node/node_modules"
[ -d "$node_modules/ssim.js" ] || npm install --prefix "$root/build/node" --no-audit --no-fund ssim.js >/dev/null
command -v djpeg >/dev/null && command -v cjpeg >/dev/null || { echo "needs libjpeg-turbo-progs" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t files < <(find "$dir" -maxdepth 1 -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | sort)
(( ${#files[@]} > 0 )) || { echo "no JPEG files in $dir" >&2; exit 1; }
mkdir -p "$work/src"
for i in "${!files[@]}"; do cp "${files[$i]}" "$work/src/$i.jpg"; done
n=${#files[@]}
# Large photos take about 1 GB each to measure: a few at a time.
jobs=${JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}

cpu_of() { # command... -> user+system seconds
  /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1 || true
  tail -1 "$work/t" | awk '{printf "%.2f", $1 + $2}'
}

# Each tool writes $work/<tool>/<i>.jpg, one process per file, $jobs at a time;
# a missing or larger output counts as the source.
run_tool() { # name command (with $in and $out)
  local name=$1 template=$2
  mkdir -p "$work/$name"
  cat >"$work/$name.sh" <<SCRIPT
in="$work/src/\$1.jpg"; out="$work/$name/\$1.jpg"
$template
SCRIPT
  cpu_of sh -c "seq 0 $((n - 1)) | xargs -P $jobs -n 1 sh '$work/$name.sh'"
}

declare -A cpu
cpu[auto]=$(cpu_of "$bin" -j "$jobs" -q --lossy --quality auto --target-distance "$target" --out-dir "$work/auto" "$work/src")
cpu[jpeg-recompress]=$(run_tool jpeg-recompress "\"$peers/jpeg-recompress\" -Q -q medium \"\$in\" \"\$out\" >/dev/null 2>&1 || true")
cpu[mozjpeg-q82]=$(run_tool mozjpeg-q82 "\"$peers/cjpeg\" -quality 82 \"\$in\" >\"\$out\"")
cpu[turbo-q82]=$(run_tool turbo-q82 "djpeg \"\$in\" | cjpeg -quality 82 -optimize -progressive >\"\$out\"")
cpu[crunchwell-q82]=$(cpu_of "$bin" -j "$jobs" -q --lossy --jpeg-quality 82 --out-dir "$work/crunchwell-q82" "$work/src")

# The distance of every output of a tool, in parallel; a missing output is the source itself.
measure() { # name -> $work/<name>.d lines "i bytes distance psnr"
  local name=$1
  for i in $(seq 0 $((n - 1))); do echo "$i"; done |
    xargs -P "$jobs" -I{} sh -c '
      out="'"$work/$name"'/{}.jpg"; src="'"$work/src"'/{}.jpg"
      if [ ! -s "$out" ] || [ $(stat -c %s "$out") -ge $(stat -c %s "$src") ]; then out=$src; fi
      d=$("'"$bin"'" compare "$src" "$out" | awk "/3-norm/ { print \$3 }")
      echo "{} $(stat -c %s "$out") $d $out"' | sort -n >"$work/$name.d"
}

# The fixed-quality baseline: the lowest quality at which no file is beyond the target.
fixed_quality() { # q -> writes $work/fixed-q<q>, prints the worst distance
  local q=$1
  run_tool "fixed-q$q" "djpeg \"\$in\" | cjpeg -quality $q -sample 1x1 -optimize -progressive >\"\$out\"" >"$work/fixed-q$q.cpu"
  measure "fixed-q$q"
  awk '{ if ($3 > w) w = $3 } END { print w + 0 }' "$work/fixed-q$q.d"
}
lo=50 hi=100
while (( lo < hi )); do
  mid=$(( (lo + hi) / 2 ))
  if awk -v w="$(fixed_quality $mid)" -v t="$target" 'BEGIN { exit !(w <= t) }'; then hi=$mid; else lo=$((mid + 1)); fi
done
fixed=$lo
[ -f "$work/fixed-q$fixed.d" ] || fixed_quality "$fixed" >/dev/null
cpu[fixed-q$fixed]=$(cat "$work/fixed-q$fixed.cpu")

ssim_of() { # name -> mean and worst SSIM of its outputs
  local name=$1
  while read -r i bytes d out; do
    size=$(identify -format '%w %h' "$work/src/$i.jpg[0]" 2>/dev/null)
    convert "$work/src/$i.jpg[0]" -depth 8 "rgba:$work/a$i.rgba" 2>/dev/null
    convert "$out[0]" -depth 8 "rgba:$work/b$i.rgba" 2>/dev/null
    echo "$size $work/a$i.rgba $work/b$i.rgba"
  done <"$work/$name.d" | node "$root/bench/ssim.js" "$node_modules" |
    awk '$1 != "-" { s += $1; n++; if (n == 1 || $1 < w) w = $1 } END { printf "%.4f | %.4f", s / n, w }'
}

source_bytes=$(cat "$work"/src/*.jpg | wc -c)
printf '%s files, %s bytes, target distance %s; fixed quality for the guarantee: q%s\n\n' "$n" "$source_bytes" "$target" "$fixed"
printf '| tool | bytes | of source | of fixed q%s | mean distance | worst distance | files over %s | mean SSIM | worst SSIM | CPU s |\n|---|---|---|---|---|---|---|---|---|---|\n' "$fixed" "$target"
fixed_bytes=$(awk '{ s += $2 } END { print s }' "$work/fixed-q$fixed.d")
for name in auto "fixed-q$fixed" jpeg-recompress mozjpeg-q82 turbo-q82 crunchwell-q82; do
  [ -f "$work/$name.d" ] || measure "$name"
  label=$name
  case $name in
    auto) label="crunchwell --quality auto" ;;
    fixed-q*) label="libjpeg-turbo q$fixed 4:4:4 (fixed)" ;;
    mozjpeg-q82) label="mozjpeg cjpeg q82" ;;
    turbo-q82) label="libjpeg-turbo cjpeg q82" ;;
    crunchwell-q82) label="crunchwell --lossy (q82)" ;;
  esac
  awk -v label="$label" -v src="$source_bytes" -v fixed="$fixed_bytes" -v t="$target" -v cpu="${cpu[$name]}" -v ssim="$(ssim_of "$name")" '
    { b += $2; d += $3; if ($3 > w) w = $3; if ($3 > t) over++ }
    END { printf "| %s | %d | %.3f | %.3f | %.3f | %.3f | %d | %s | %s |\n", label, b, b / src, b / fixed, d / NR, w, over, ssim, cpu }' "$work/$name.d"
done
