#!/usr/bin/env bash
# Time per document for SVGs of about 2.3 MB, each stretching one dimension of
# the simplifier (see bench/svg/hostile_shapes.py): one crunchwell run per file.
#
#   bench/svg-shapes.sh [BIN]      (default build/crunchwell)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/crunchwell}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/svg/hostile_shapes.py "$work/in"
echo "| document | bytes | wall s | peak RSS KB | result |"
echo "|---|---|---|---|---|"
for f in "$work"/in/*.svg; do
    name=$(basename "$f" .svg)
    rm -rf "$work/out"
    /usr/bin/time -f "%e %M" -o "$work/time" "$bin" -j 1 --out-dir "$work/out" "$f" > "$work/report" 2>&1 || true
    read -r wall rss < "$work/time"
    result=$(grep -oE '\((already optimal|left as it is: [^)]*|-[0-9]+%)\)|error: .*' "$work/report" | head -1)
    echo "| $name | $(stat -c %s "$f") | $wall | $rss | $result |"
done
