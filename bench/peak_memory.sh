#!/usr/bin/env bash
# Peak resident memory of whole batches at full width: the corpus JPEGs plus a
# few large generated photos, lossless, lossy and converted to PNG. Prints one
# line per batch: files, workers, peak RSS in MiB.
#   usage: bench/peak_memory.sh [BUILD_DIR] [THREADS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
threads="${2:-15}"
corpus="${CRUNCHWELL_CORPUS:-/work/bench-corpus/corpus}"
[ -d "$corpus/jpeg" ] || bash /work/shared/bench/make-corpus.sh "$(dirname "$corpus")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/photos"
cp "$corpus"/jpeg/* "$work/photos/"
# Large photos made from noise blurred into shapes, so that they code like photos.
for i in 1 2 3 4; do
  convert -size 2000x1500 plasma:fractal -seed "$i" -resize 400% -quality 92 \
    "$work/photos/generated-$i-8000x6000.jpg"
done

peak() { # label, then the program's arguments
  local label="$1"
  shift
  local kb
  kb=$(/usr/bin/time -f '%M' "$build/crunchwell" "$@" 2>&1 >/dev/null | tail -1)
  echo "$label: peak RSS $((kb / 1024)) MiB"
}

n=$(ls "$work/photos" | wc -l)
peak "$n JPEGs lossless, -j $threads" -j "$threads" --out-dir "$work/out1" "$work/photos"
peak "$n JPEGs lossy, -j $threads" -j "$threads" --lossy --out-dir "$work/out2" "$work/photos"
peak "$n JPEGs to PNG, -j $threads" -j "$threads" --convert-to png "$work/photos"
