#!/usr/bin/env bash
# Icons with several sizes at --effort max: total bytes before, after the
# default effort and after `crunchwell --effort max --out-dir`, and every entry
# of every --effort max output compared with the same entry of its source
# (ImageMagick, 8-bit RGBA).
# Sets, each built fresh in one run:
#   corpus   - the ICO files of the benchmark corpus;
#   bmp      - Adwaita's legacy icons at 16, 24, 32 and 48 pixels, made with
#              `icotool -c` (every entry a bitmap);
#   png      - the same with `icotool -c -r` for every size (every entry a PNG);
#   with-256 - icons whose theme has 16, 32, 48 and 256 pixels, `icotool -c`
#              (the 256-pixel entry a bitmap too).
# Usage: bench/ico-sizes.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CRUNCHWELL_BIN:-$root/build/crunchwell}
corpus=${CRUNCHWELL_CORPUS:-/work/bench-corpus/corpus}
[[ -x "$bin" ]] || { echo "build first: make build" >&2; exit 1; }
for tool in icotool convert identify; do
    command -v "$tool" >/dev/null || { echo "$tool not installed" >&2; exit 1; }
done
theme=/usr/share/icons/Adwaita
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/corpus" "$work/bmp" "$work/png" "$work/with-256"
cp "$corpus"/ico/*.ico "$work/corpus/"
for f in "$theme"/48x48/legacy/*.png; do
    name=$(basename "$f" .png)
    sizes=()
    for s in 16 24 32 48; do
        [[ -f "$theme/${s}x${s}/legacy/$name.png" ]] && sizes+=("$theme/${s}x${s}/legacy/$name.png")
    done
    (( ${#sizes[@]} == 4 )) || continue
    icotool -c -o "$work/bmp/$name.ico" "${sizes[@]}"
    raw=()
    for s in "${sizes[@]}"; do raw+=(-r "$s"); done
    icotool -c -o "$work/png/$name.ico" "${raw[@]}"
done
for dir in /usr/share/icons/Adwaita /usr/share/icons/hicolor; do
    for f in "$dir"/256x256/*/*.png; do
        [[ -f "$f" ]] || continue
        rel=${f#"$dir"/256x256/}
        sizes=()
        for s in 16 32 48; do [[ -f "$dir/${s}x${s}/$rel" ]] && sizes+=("$dir/${s}x${s}/$rel"); done
        (( ${#sizes[@]} == 3 )) || continue
        icotool -c -o "$work/with-256/$(basename "$rel" .png).ico" "${sizes[@]}" "$f"
    done
done

printf '%-10s %6s %10s %10s %10s %8s %10s %9s\n' set files before default max ratio rewritten "entries≠"
for set in corpus bmp png with-256; do
    out="$work/out-$set"
    "$bin" -j 4 --effort max --out-dir "$out" "$work/$set" >"$work/report-$set.txt" 2>&1 || true
    "$bin" -j 4 --out-dir "$out-normal" "$work/$set" >/dev/null 2>&1 || true
    before=0 after=0 normal=0 files=0 rewritten=0 differ=0
    for f in "$work/$set"/*.ico; do
        name=$(basename "$f")
        size=$(stat -c %s "$f")
        new=$size
        if [[ -f "$out/$name" ]]; then
            new=$(stat -c %s "$out/$name")
            rewritten=$((rewritten + 1))
            count=$(identify "$f" 2>/dev/null | wc -l)
            for ((i = 0; i < count; i++)); do
                a=$(convert "$f[$i]" -depth 8 rgba:- 2>/dev/null | sha256sum)
                b=$(convert "$out/$name[$i]" -depth 8 rgba:- 2>/dev/null | sha256sum)
                [[ "$a" == "$b" ]] || differ=$((differ + 1))
            done
        fi
        n=$size
        [[ -f "$out-normal/$name" ]] && n=$(stat -c %s "$out-normal/$name")
        files=$((files + 1)) before=$((before + size)) after=$((after + new)) normal=$((normal + n))
    done
    ratio=$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.3f", a / b}')
    printf '%-10s %6d %10d %10d %10d %8s %10d %9d\n' "$set" "$files" "$before" "$normal" "$after" \
        "$ratio" "$rewritten" "$differ"
done
