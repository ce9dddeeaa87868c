#!/usr/bin/env bash
# Lossless JPEG figures against jpegtran on the same files, in one run:
#   - total bytes: crunchwell's output (already-optimal files at their size)
#     against the smaller of `jpegtran -copy none -optimize` and `-progressive`
#     per file;
#   - CPU time (user + system): crunchwell -j 1 against running both jpegtran
#     commands on every file;
#   - files per second for a batch at full width (default pool).
# Usage: bench/jpeg.sh [corpus-dir]   (default: /work/bench-corpus/corpus/jpeg)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/crunchwell"
corpus=${1:-/work/bench-corpus/corpus/jpeg}
[[ -x "$bin" ]] || { echo "build first: make build" >&2; exit 1; }
command -v jpegtran >/dev/null || { echo "jpegtran not installed" >&2; exit 1; }
if [[ ! -d "$corpus" ]]; then
    bash /work/shared/bench/make-corpus.sh "$(dirname "$(dirname "$corpus")")" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t files < <(find "$corpus" -maxdepth 1 -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | sort)
(( ${#files[@]} > 0 )) || { echo "no JPEG files in $corpus" >&2; exit 1; }

cpu_of() { # command... -> user+system seconds of the command and its children
    /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1 || true
    awk '{printf "%.3f", $1 + $2}' "$work/t"
}
wall_of() {
    /usr/bin/time -f '%e' -o "$work/t" "$@" >/dev/null 2>&1 || true
    cat "$work/t"
}

both_jpegtran() {
    for f in "${files[@]}"; do
        jpegtran -copy none -optimize "$f" >"$work/o.jpg"
        jpegtran -copy none -progressive "$f" >"$work/p.jpg"
    done
}

original=0 ours=0 peer=0 peer_or_original=0 equal=0 peer_icc=0 equal_icc=0
rm -rf "$work/out"
"$bin" -j 1 --out-dir "$work/out" "${files[@]}" >"$work/report.txt" 2>&1 || true
for f in "${files[@]}"; do
    size=$(stat -c %s "$f")
    name=$(basename "$f")
    out=$size
    [[ -f "$work/out/$name" ]] && out=$(stat -c %s "$work/out/$name")
    o=$(jpegtran -copy none -optimize "$f" | wc -c)
    p=$(jpegtran -copy none -progressive "$f" | wc -c)
    best=$(( o < p ? o : p ))
    best_or_original=$(( best < size ? best : size ))
    (( out == best_or_original )) && equal=$((equal + 1))
    # The default policy keeps ICC profiles, as `-copy icc` does.
    oi=$(jpegtran -copy icc -optimize "$f" | wc -c)
    pi=$(jpegtran -copy icc -progressive "$f" | wc -c)
    icc=$(( oi < pi ? oi : pi )); icc=$(( icc < size ? icc : size ))
    (( out == icc )) && equal_icc=$((equal_icc + 1))
    peer_icc=$((peer_icc + icc))
    original=$((original + size)) ours=$((ours + out)) peer=$((peer + best))
    peer_or_original=$((peer_or_original + best_or_original))
done

ours_cpu=$(cpu_of "$bin" -j 1 --out-dir "$work/cpu" "${files[@]}"); rm -rf "$work/cpu"
peer_cpu=$(cpu_of bash -c "$(declare -p files work); $(declare -f both_jpegtran); both_jpegtran")
full_wall=$(wall_of "$bin" --out-dir "$work/full" "${files[@]}")

echo "files: ${#files[@]}   original bytes: $original"
echo "crunchwell lossless output bytes: $ours"
echo "smaller jpegtran run per file:    $peer"
echo "  ... or the original when smaller: $peer_or_original   (files equal to that: $equal)"
awk -v a="$ours" -v b="$peer" 'BEGIN {printf "size ratio crunchwell / jpegtran: %.4f\n", a / b}'
echo "same with -copy icc, or the original: $peer_icc   (files equal to that: $equal_icc)"
echo "CPU s: crunchwell -j 1 $ours_cpu, both jpegtran runs $peer_cpu"
awk -v a="$ours_cpu" -v b="$peer_cpu" 'BEGIN {printf "CPU ratio: %.3f\n", a / b}'
awk -v n="${#files[@]}" -v t="$full_wall" 'BEGIN {printf "full width: %.2f s wall, %.1f files/s\n", t, n / t}'
