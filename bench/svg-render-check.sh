#!/usr/bin/env bash
# SVG benchmark and rendering check: crunchwell's svgmin against svgo (default
# preset) and scour, on icon sets published on npm plus the bench corpus SVGs.
# For each tool: total bytes, CPU seconds, and the files whose rendering
# changed under resvg and under rsvg-convert.
#
#   bench/svg-render-check.sh [PER_SET]     (PER_SET files from each icon set, default 150)
#
# ONLY_SVGMIN=1 runs crunchwell alone (for a quick or wider rendering check).
# DOCUMENTS=1 takes instead every SVG of the Debian packages the corpus recipe
# downloads (wallpapers, application artwork, help figures; duplicates once),
# the whole of @mdi/svg and bootstrap-icons and the bench corpus SVGs, and
# also runs crunchwell at --effort max ("svgmin-max"). Files crunchwell leaves
# as they are are counted by reason.
# RENDER_TOOLS="svgmin-max" (a space-separated list) renders only those
# tools' outputs; the others get their bytes and CPU time but "-" for
# changed files.
# Scratch data lives outside the repository in $SVG_CORPUS_DIR
# (default /tmp/crunchwell-svg-corpus); npm tools go to build/node.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-build}
PER_SET=${1:-150}
SCRATCH=${SVG_CORPUS_DIR:-/tmp/crunchwell-svg-corpus}
JOBS=${JOBS:-6}
BENCH_CORPUS=${BENCH_CORPUS:-/work/bench-corpus/corpus}
SETS=(@mdi/svg bootstrap-icons flag-icons @twemoji/svg feather-icons @primer/octicons
      super-tiny-icons cryptocurrency-icons @fortawesome/fontawesome-free ionicons simple-icons)

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCRUNCHWELL_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 8 --target svgmin_run >/dev/null

NODE_DIR=$ROOT/$BUILD/node
if [ ! -x "$NODE_DIR/node_modules/.bin/svgo" ] || [ ! -d "$NODE_DIR/node_modules/@resvg/resvg-js" ]; then
    npm install --silent --prefix "$NODE_DIR" svgo @resvg/resvg-js >/dev/null
fi
CORPUS_CACHE=${CORPUS_CACHE:-$(dirname "$BENCH_CORPUS")/corpus-cache}
if [ -z "${DOCUMENTS:-}" ] && [ ! -d "$SCRATCH/pkgs/node_modules/@mdi/svg" ]; then
    npm install --silent --prefix "$SCRATCH/pkgs" "${SETS[@]}" >/dev/null
fi
if [ ! -d "$BENCH_CORPUS/svg" ] && [ -x /work/shared/bench/make-corpus.sh ]; then
    bash /work/shared/bench/make-corpus.sh "$(dirname "$BENCH_CORPUS")" >/dev/null || true
fi

# A flat folder of originals, an even sample of each set.
IN=$SCRATCH/in
rm -rf "$IN" "$SCRATCH/out"
mkdir -p "$IN"
if [ -n "${DOCUMENTS:-}" ]; then
    if [ ! -d "$CORPUS_CACHE/src/deb" ]; then
        bash /work/shared/bench/make-corpus.sh "$(dirname "$BENCH_CORPUS")" >/dev/null || true
    fi
    # Each distinct document once (help figures repeat across languages).
    find "$CORPUS_CACHE/src" -name '*.svg' -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum |
        awk '!seen[$1]++ { sub(/^[0-9a-f]+  /, ""); print }' |
        while read -r f; do
            rel=${f#"$CORPUS_CACHE/src/"}
            cp "$f" "$IN/$(echo "$rel" | sed 's#/usr/share/#--#; s#/#-#g')"
        done
    SETS=()
fi
for set in "${SETS[@]}"; do
    dir=$SCRATCH/pkgs/node_modules/$set
    mapfile -t files < <(find "$dir" -name '*.svg' -type f | LC_ALL=C sort)
    n=${#files[@]}
    [ "$n" -eq 0 ] && continue
    step=$(( (n + PER_SET - 1) / PER_SET ))
    for ((i = 0; i < n; i += step)); do
        rel=${files[$i]#"$dir/"}
        cp "${files[$i]}" "$IN/$(echo "${set#@}" | tr '/' '-')--$(echo "$rel" | tr '/' '-')"
    done
done
if [ -d "$BENCH_CORPUS/svg" ]; then cp "$BENCH_CORPUS"/svg/*.svg "$IN"/; fi
ls "$IN" > "$SCRATCH/list"
count=$(wc -l < "$SCRATCH/list")
in_bytes=$(cat "$IN"/* | wc -c)
echo "corpus: $count files, $in_bytes bytes"

cpu() { # prints user+sys seconds of the command
    /usr/bin/time -f "%U %S" -o "$SCRATCH/time" "$@" >/dev/null 2>&1 || true
    awk '{printf "%.2f", $1 + $2}' "$SCRATCH/time"
}

declare -A BYTES CPU
mkdir -p "$SCRATCH/out/svgmin" "$SCRATCH/out/svgo" "$SCRATCH/out/scour"
CPU[svgmin]=$(cd "$IN" && cpu bash -c 'xargs -a "$1" "$2" "$3" 2>"$4"' _ "$SCRATCH/list" "$ROOT/$BUILD/svgmin_run" "$SCRATCH/out/svgmin" "$SCRATCH/left.svgmin")
if [ -n "${DOCUMENTS:-}" ]; then
    mkdir -p "$SCRATCH/out/svgmin-max"
    CPU[svgmin-max]=$(cd "$IN" && cpu bash -c 'xargs -a "$1" "$2" --effort-max "$3" 2>"$4"' _ "$SCRATCH/list" "$ROOT/$BUILD/svgmin_run" "$SCRATCH/out/svgmin-max" "$SCRATCH/left.svgmin-max")
fi
[ -z "${ONLY_SVGMIN:-}" ] && CPU[svgo]=$(cpu "$NODE_DIR/node_modules/.bin/svgo" -q -f "$IN" -o "$SCRATCH/out/svgo")
TOOLS=(svgmin svgo)
if [ -n "${DOCUMENTS:-}" ]; then TOOLS=(svgmin svgmin-max svgo); fi
if [ -n "${ONLY_SVGMIN:-}" ]; then TOOLS=(svgmin); fi
if [ -z "${ONLY_SVGMIN:-}" ] && [ -z "${DOCUMENTS:-}" ] && command -v scour >/dev/null; then
    CPU[scour]=$(cpu bash -c 'cd "$1"; while read -r f; do scour -q -i "$f" -o "$2/$f" 2>/dev/null || cp "$f" "$2/$f"; done < "$3"' \
        _ "$IN" "$SCRATCH/out/scour" "$SCRATCH/list")
    TOOLS+=(scour)
fi
for tool in "${TOOLS[@]}"; do
    # A tool that wrote nothing for a file leaves the original in place.
    while read -r f; do [ -s "$SCRATCH/out/$tool/$f" ] || cp "$IN/$f" "$SCRATCH/out/$tool/$f"; done < "$SCRATCH/list"
    BYTES[$tool]=$(cat "$SCRATCH/out/$tool"/* | wc -c)
done

# Runs the comparison over one list; when the renderer aborts the process on a
# file, that file is noted (as unrenderable when the original crashed it, as
# changed when only the output did) and the rest of the list goes on.
compare_part() { # list tool renderer → results file
    local list=$1 tool=$2 renderer=$3 result=$1.$2.$3 todo=$1.$2.$3.todo
    : > "$result"
    cp "$list" "$todo"
    while [ -s "$todo" ]; do
        NODE_PATH=$NODE_DIR/node_modules node bench/svg/render-compare.mjs "$IN" "$SCRATCH/out/$tool" "$todo" "$renderer" \
            > "$todo.log" 2>/dev/null || true
        cat "$todo.log" >> "$result"
        if grep -q '^end$' "$todo.log"; then break; fi
        last=$(grep '^begin-' "$todo.log" | tail -1)
        [ -z "$last" ] && break
        name=${last#* }
        case $last in
            begin-original*) echo "unrenderable $name (renderer aborted)" >> "$result" ;;
            *) echo "changed $name renderer aborted on the output" >> "$result" ;;
        esac
        awk -v n="$name" 'found {print} $0 == n {found = 1}' "$todo" > "$todo.next"
        mv "$todo.next" "$todo"
    done
    rm -f "$todo" "$todo.log"
}

rm -f "$SCRATCH"/part.*
# Sprites and font files render as nothing themselves; what matters there is
# that every symbol and glyph survives. They are counted apart.
entries() { { grep -o -E '<(symbol|glyph)[ >/]' "$1" || true; } | wc -l; }
: > "$SCRATCH/libraries"
while read -r f; do [ "$(entries "$IN/$f")" -gt 0 ] && echo "$f" >> "$SCRATCH/libraries"; done < "$SCRATCH/list"
lib_count=$(wc -l < "$SCRATCH/libraries")
lib_entries=0
while read -r f; do lib_entries=$((lib_entries + $(entries "$IN/$f"))); done < "$SCRATCH/libraries"
sum_bytes() { # dir list-file [exclude-file]
    local total=0
    while read -r f; do
        if [ -n "${3:-}" ] && grep -qxF "$f" "$3"; then continue; fi
        total=$((total + $(stat -c %s "$1/$f")))
    done < "$2"
    echo "$total"
}
in_plain=$(sum_bytes "$IN" "$SCRATCH/list" "$SCRATCH/libraries")
echo "sprites and fonts: $lib_count files with $lib_entries symbols and glyphs"

split -n "l/$JOBS" "$SCRATCH/list" "$SCRATCH/part."
echo
echo "| tool | total bytes | vs input | bytes without sprites/fonts | vs input | symbols+glyphs kept | CPU s | files/CPU s | changed (resvg) | changed (rsvg-convert) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for tool in "${TOOLS[@]}"; do
    declare -A CHANGED=([resvg]=- [rsvg]=-)
    if [ -n "${RENDER_TOOLS:-}" ] && [[ " $RENDER_TOOLS " != *" $tool "* ]]; then renderers=(); else renderers=(resvg rsvg); fi
    for renderer in "${renderers[@]}"; do
        for part in "$SCRATCH"/part.??; do compare_part "$part" "$tool" "$renderer" & done
        wait
        cat "$SCRATCH"/part.??."$tool.$renderer" | grep '^changed' > "$SCRATCH/changed.$tool.$renderer" || true
        cat "$SCRATCH"/part.??."$tool.$renderer" | grep '^unrenderable' > "$SCRATCH/unrenderable.$renderer" || true
        CHANGED[$renderer]=$(wc -l < "$SCRATCH/changed.$tool.$renderer")
    done
    pct=$(awk -v a="${BYTES[$tool]}" -v b="$in_bytes" 'BEGIN{printf "%.1f%%", 100*a/b}')
    rate=$(awk -v n="$count" -v c="${CPU[$tool]}" 'BEGIN{ if (c > 0) printf "%.0f", n/c; else print "-" }')
    plain=$(sum_bytes "$SCRATCH/out/$tool" "$SCRATCH/list" "$SCRATCH/libraries")
    plain_pct=$(awk -v a="$plain" -v b="$in_plain" 'BEGIN{printf "%.1f%%", 100*a/b}')
    kept=0
    while read -r f; do kept=$((kept + $(entries "$SCRATCH/out/$tool/$f"))); done < "$SCRATCH/libraries"
    echo "| $tool | ${BYTES[$tool]} | $pct | $plain | $plain_pct | $kept of $lib_entries | ${CPU[$tool]} | $rate | ${CHANGED[resvg]} | ${CHANGED[rsvg]} |"
done
echo
for tool in svgmin svgmin-max; do
    [ -f "$SCRATCH/left.$tool" ] || continue
    echo "files $tool leaves as they are, by reason:"
    sed 's/^left [^:]*: //' "$SCRATCH/left.$tool" | sort | uniq -c | sort -rn
done
echo "changed files are listed in $SCRATCH/changed.<tool>.<renderer>"
