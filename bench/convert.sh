#!/usr/bin/env bash
# Conversion figures, in one run on the same sources:
#   - CPU time (user + system) per megapixel of `crunchwell -j 1 --convert-to T`
#     for every target T;
#   - AVIF bytes against `avifenc` with the same quantizer (25), speed (6),
#     4:4:4 and lossless alpha, metadata left out;
#   - WebP bytes against `cwebp -lossless` (its defaults: quality 75, method 4).
# Sources: the PNG corpus and the JPEG corpus files of at most 2.5 megapixels.
# ms/MP counts the pixels of the files each target converted (ICO refuses
# sides over 256, after decoding them). TARGETS="png webp" limits the targets;
# the peer comparison runs when both avif and webp are among them.
# Usage: bench/convert.sh [corpus-dir]   (default: /work/bench-corpus/corpus)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/crunchwell"
corpus=${1:-/work/bench-corpus/corpus}
[[ -x "$bin" ]] || { echo "build first: make build" >&2; exit 1; }
for tool in identify avifenc cwebp; do
    command -v "$tool" >/dev/null || { echo "$tool not installed" >&2; exit 1; }
done
[[ -d "$corpus/png" ]] || bash /work/shared/bench/make-corpus.sh "$(dirname "$corpus")" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"

cpu_of() { # command... -> user+system seconds of the command and its children
    /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$work/t" | awk '{printf "%.3f", $1 + $2}'
}

# Sources are copied without their extension (detection reads the content), so
# that every target, PNG included, writes a name of its own.
sources=() pixels=0
declare -A pixels_of
while IFS= read -r f; do
    read -r w h < <(identify -format '%w %h\n' "$f[0]")
    if [[ "$f" == *.jpg ]] && (( w * h > 2500000 )); then continue; fi
    sources+=("$f")
    pixels=$((pixels + w * h))
    stem=$(basename "${f%.*}")
    pixels_of[$stem]=$((w * h))
    cp "$f" "$work/src/$stem"
done < <(find "$corpus/png" "$corpus/jpeg" -maxdepth 1 -type f \( -name '*.png' -o -name '*.jpg' \) | sort)
mp=$(awk -v p="$pixels" 'BEGIN {printf "%.2f", p / 1e6}')
echo "sources: ${#sources[@]} files, $mp megapixels"

ours_avif="" ours_webp=""
printf '%-6s %10s %10s %12s\n' target "CPU s" "ms/MP" "bytes"
for target in ${TARGETS:-jpeg png gif webp avif tiff bmp ico}; do
    rm -rf "$work/run" && cp -r "$work/src" "$work/run"
    # Named one by one: folders are searched by extension.
    cpu=$(cpu_of "$bin" -j 1 --convert-to "$target" "$work/run"/*)
    ext=$target; [[ $target == jpeg ]] && ext=jpg
    bytes=0 done_pixels=0 done_files=0
    for out in "$work/run"/*."$ext"; do
        [[ -f "$out" ]] || continue
        bytes=$((bytes + $(stat -c %s "$out")))
        stem=$(basename "${out%.*}")
        done_pixels=$((done_pixels + pixels_of[$stem]))
        done_files=$((done_files + 1))
    done
    note=""
    (( done_files < ${#sources[@]} )) && note="  ($done_files of ${#sources[@]} files converted)"
    printf '%-6s %10s %10.0f %12s%s\n' "$target" "$cpu" \
        "$(awk -v c="$cpu" -v p="$done_pixels" 'BEGIN {print p ? c * 1e9 / p : 0}')" "$bytes" "$note"
    [[ $target == avif ]] && ours_avif=$bytes && ours_avif_cpu=$cpu
    [[ $target == webp ]] && ours_webp=$bytes && ours_webp_cpu=$cpu
done

peers() {
    for f in "${sources[@]}"; do
        avifenc -j 1 --min 25 --max 25 -s 6 -y 444 --ignore-icc --ignore-exif --ignore-xmp \
            "$f" "$work/peer/$(basename "$f").avif"
    done
}
peers_webp() {
    for f in "${sources[@]}"; do cwebp -quiet -lossless "$f" -o "$work/peer/$(basename "$f").webp"; done
}
[[ -n "$ours_avif" && -n "$ours_webp" ]] || exit 0
mkdir "$work/peer"
avif_cpu=$(cpu_of bash -c "$(declare -p sources work); $(declare -f peers); peers")
webp_cpu=$(cpu_of bash -c "$(declare -p sources work); $(declare -f peers_webp); peers_webp")
peer_avif=$(find "$work/peer" -name '*.avif' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
peer_webp=$(find "$work/peer" -name '*.webp' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
echo "avifenc: $peer_avif bytes, $avif_cpu CPU s ($(find "$work/peer" -name '*.avif' | wc -l) files)"
echo "cwebp -lossless: $peer_webp bytes, $webp_cpu CPU s ($(find "$work/peer" -name '*.webp' | wc -l) files)"
awk -v a="$ours_avif" -v b="$peer_avif" -v c="$ours_avif_cpu" -v d="$avif_cpu" \
    'BEGIN {printf "AVIF bytes crunchwell / avifenc: %.4f   CPU ratio: %.3f\n", a / b, c / d}'
awk -v a="$ours_webp" -v b="$peer_webp" -v c="$ours_webp_cpu" -v d="$webp_cpu" \
    'BEGIN {printf "WebP bytes crunchwell / cwebp -lossless: %.4f   CPU ratio: %.3f\n", a / b, c / d}'
