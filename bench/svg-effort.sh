#!/usr/bin/env bash
# SVG by category: crunchwell's simplifier at each setting beside svgo, for
# bytes, CPU, ids, symbols and glyphs kept, and renderings changed.
#
#   bench/svg-effort.sh
#
# Categories: icons, illustrations (drawn documents), sprites (files of
# <symbol>s) and fonts (SVG fonts). With WIDE_CORPUS=DIR (a folder of SVGs
# named CATEGORY-…, as the wide corpus writes them) the files come from
# there; otherwise from the bench corpus, PER_SET files of each icon set
# published on npm, the sprites and fonts of a few npm packages and every
# distinct SVG of a few Debian packages of artwork and documentation.
#
# Tools: svgmin-previous (the default as it was before the deeper rules
# joined it), svgmin (the default), svgmin-max, svgo (default preset) and
# svgo-keep-ids (default preset with cleanupIds off). RENDER_TOOLS (default
# "svgmin svgmin-max") are drawn with resvg and rsvg-convert at their own
# size and 4× (bench/svg/render-compare.mjs); the others get "-".
# Scratch data lives in $SVG_EFFORT_DIR (default /tmp/crunchwell-svg-effort).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-build}
PER_SET=${PER_SET:-150}
SCRATCH=${SVG_EFFORT_DIR:-/tmp/crunchwell-svg-effort}
JOBS=${JOBS:-6}
BENCH_CORPUS=${BENCH_CORPUS:-/work/bench-corpus/corpus}
RENDER_TOOLS=${RENDER_TOOLS-svgmin svgmin-max}
ICON_SETS=(@mdi/svg bootstrap-icons flag-icons @twemoji/svg feather-icons @primer/octicons simple-icons)
LIBRARY_PACKAGES=(font-awesome@4.7.0 bootstrap@3.4.1 @fortawesome/fontawesome-free)
DEBS=(gnome-user-docs ktuberling-data gnome-backgrounds adwaita-icon-theme pidgin-data tuxpaint-data
      inkscape-tutorials)

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCRUNCHWELL_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 8 --target svgmin_run >/dev/null
NODE_DIR=$ROOT/$BUILD/node
if [ ! -x "$NODE_DIR/node_modules/.bin/svgo" ] || [ ! -d "$NODE_DIR/node_modules/@resvg/resvg-js" ]; then
    npm install --silent --prefix "$NODE_DIR" svgo @resvg/resvg-js >/dev/null
fi
SVGO=$NODE_DIR/node_modules/.bin/svgo
mkdir -p "$SCRATCH"
cat > "$SCRATCH/svgo-keep-ids.mjs" <<'EOF'
export default {
  plugins: [{ name: 'preset-default', params: { overrides: { cleanupIds: false } } }],
};
EOF

# What a file is, by content first: fonts hold glyphs, sprites symbols.
category_of() { # file origin-category
    if grep -q '<glyph[ >/]' "$1"; then echo fonts
    elif [ "$(grep -o '<symbol[ >]' "$1" | wc -l)" -ge 2 ]; then echo sprites
    else echo "$2"; fi
}
IN=$SCRATCH/in
rm -rf "$IN" "$SCRATCH/out" "$SCRATCH/seen"
mkdir -p "$IN"
: > "$SCRATCH/seen"
add() { # file origin-category name
    local sum
    sum=$(sha256sum < "$1" | cut -d' ' -f1)
    grep -qxF "$sum" "$SCRATCH/seen" && return 0
    echo "$sum" >> "$SCRATCH/seen"
    local cat
    cat=$(category_of "$1" "$2")
    mkdir -p "$IN/$cat"
    cp "$1" "$IN/$cat/$3"
}
if [ -n "${WIDE_CORPUS:-}" ]; then
    for f in "$WIDE_CORPUS"/*.svg; do
        b=$(basename "$f")
        add "$f" "${b%%-*}" "$b"
    done
else
    if [ ! -d "$SCRATCH/pkgs/node_modules/@mdi/svg" ]; then
        npm install --silent --prefix "$SCRATCH/pkgs" "${ICON_SETS[@]}" "${LIBRARY_PACKAGES[@]}" >/dev/null
    fi
    if [ ! -d "$SCRATCH/deb-x" ]; then
        mkdir -p "$SCRATCH/deb" "$SCRATCH/deb-x"
        (cd "$SCRATCH/deb" && apt-get download "${DEBS[@]}" >/dev/null 2>&1)
        for d in "$SCRATCH"/deb/*.deb; do
            n=$(basename "$d" | cut -d_ -f1)
            mkdir -p "$SCRATCH/deb-x/$n"
            dpkg-deb -x "$d" "$SCRATCH/deb-x/$n"
        done
    fi
    for f in "$BENCH_CORPUS"/svg/*.svg; do
        b=$(basename "$f")
        case $b in
            gnomebackgrounds--* | ktuberlingdata--*) origin=illustrations ;;
            *) origin=icons ;;
        esac
        add "$f" "$origin" "corpus--$b"
    done
    for set in "${ICON_SETS[@]}"; do
        dir=$SCRATCH/pkgs/node_modules/$set
        mapfile -t files < <(find "$dir" -name '*.svg' -type f | LC_ALL=C sort)
        n=${#files[@]}
        [ "$n" -eq 0 ] && continue
        step=$(((n + PER_SET - 1) / PER_SET))
        for ((i = 0; i < n; i += step)); do
            rel=${files[$i]#"$dir/"}
            add "${files[$i]}" icons "$(echo "${set#@}" | tr '/' '-')--$(echo "$rel" | tr '/' '-')"
        done
    done
    # Sprites and fonts: every file of the npm packages that is one.
    while read -r f; do
        rel=${f#"$SCRATCH/pkgs/node_modules/"}
        add "$f" icons "$(echo "${rel#@}" | tr '/' '-')"
    done < <(find "$SCRATCH/pkgs/node_modules" -name '*.svg' -type f -print0 |
        xargs -0 grep -l -E '<(glyph|symbol)[ >]' | LC_ALL=C sort)
    for d in "$SCRATCH"/deb-x/*; do
        n=$(basename "$d")
        case $n in
            adwaita-icon-theme | pidgin-data) origin=icons ;;
            *) origin=illustrations ;;
        esac
        while read -r f; do
            rel=${f#"$d/usr/share/"}
            add "$f" "$origin" "$n--$(echo "$rel" | tr '/' '-')"
        # One drawing once: translations (NAME.de.svg, help/de/...) are left out.
        done < <(find "$d" -name '*.svg' -type f | LC_ALL=C sort |
            grep -v -E '\.[a-z]{2,3}(_[A-Za-z]+)?(@[a-z]+)?\.svg$|/help/[^C/][^/]*/')
    done
fi
CATEGORIES=()
for c in icons illustrations sprites fonts; do [ -d "$IN/$c" ] && CATEGORIES+=("$c"); done
for c in "$IN"/*; do
    c=$(basename "$c")
    [[ " ${CATEGORIES[*]} " == *" $c "* ]] || CATEGORIES+=("$c")
done

cpu() { # prints user+sys seconds of the command
    /usr/bin/time -f "%U %S" -o "$SCRATCH/time" "$@" >/dev/null 2>&1 || true
    # The last line: a command that fails also has its status noted first.
    awk 'END {printf "%.2f", $1 + $2}' "$SCRATCH/time"
}
TOOLS=(svgmin-previous svgmin svgmin-max svgo svgo-keep-ids)
declare -A CPU FLAG=([svgmin-previous]=--previous-default [svgmin]= [svgmin-max]=--effort-max)
for c in "${CATEGORIES[@]}"; do
    (cd "$IN/$c" && ls) > "$SCRATCH/list.$c"
    for tool in "${TOOLS[@]}"; do
        out=$SCRATCH/out/$tool/$c
        mkdir -p "$out"
        case $tool in
            svgmin*)
                # shellcheck disable=SC2086
                CPU[$tool.$c]=$(cd "$IN/$c" && cpu bash -c 'xargs -a "$1" "$2" $3 "$4"' _ \
                    "$SCRATCH/list.$c" "$ROOT/$BUILD/svgmin_run" "${FLAG[$tool]}" "$out") ;;
            svgo) CPU[$tool.$c]=$(cpu "$SVGO" -q -f "$IN/$c" -o "$out") ;;
            svgo-keep-ids)
                CPU[$tool.$c]=$(cpu "$SVGO" -q --config "$SCRATCH/svgo-keep-ids.mjs" -f "$IN/$c" -o "$out") ;;
        esac
        # A tool that wrote nothing (or something larger) for a file leaves
        # the original, as crunchwell itself does.
        while read -r f; do
            if [ ! -s "$out/$f" ] || [ "$(stat -c %s "$out/$f")" -gt "$(stat -c %s "$IN/$c/$f")" ]; then
                cp "$IN/$c/$f" "$out/$f"
            fi
        done < "$SCRATCH/list.$c"
    done
done

# ids: every id value of the input still on some element of the output.
ids_of() { grep -o -E '\sid="[^"]*"' "$1" | sed 's/^\s*id=//' | sort -u || true; }
entries() { { grep -o -E '<(symbol|glyph)[ >/]' "$1" || true; } | wc -l; }
count_kept() { # category tool → "ids_kept ids_in entries_kept entries_in"
    local c=$1 tool=$2 ik=0 it=0 ek=0 et=0 a b
    while read -r f; do
        a=$(ids_of "$IN/$c/$f")
        if [ -n "$a" ]; then
            b=$(ids_of "$SCRATCH/out/$tool/$c/$f")
            it=$((it + $(echo "$a" | wc -l)))
            ik=$((ik + $(comm -12 <(echo "$a") <(echo "$b") | wc -l)))
        fi
        et=$((et + $(entries "$IN/$c/$f")))
        ek=$((ek + $(entries "$SCRATCH/out/$tool/$c/$f")))
    done < "$SCRATCH/list.$c"
    echo "$ik $it $ek $et"
}
compare_part() { # list category tool renderer → results file
    local list=$1 c=$2 tool=$3 renderer=$4 result=$1.$3.$4 todo=$1.$3.$4.todo
    : > "$result"
    cp "$list" "$todo"
    while [ -s "$todo" ]; do
        NODE_PATH=$NODE_DIR/node_modules node bench/svg/render-compare.mjs "$IN/$c" "$SCRATCH/out/$tool/$c" \
            "$todo" "$renderer" > "$todo.log" 2>/dev/null || true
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

echo "| category | files | input bytes | tool | bytes | vs svgo | vs svgo-keep-ids | ids kept | symbols+glyphs kept | CPU s | files/CPU s | changed (resvg) | changed (rsvg-convert) |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
declare -A TOTAL_BYTES TOTAL_CPU
total_files=0
for c in "${CATEGORIES[@]}"; do
    n=$(wc -l < "$SCRATCH/list.$c")
    total_files=$((total_files + n))
    in_bytes=$(cat "$IN/$c"/* | wc -c)
    declare -A B=()
    for tool in "${TOOLS[@]}"; do B[$tool]=$(cat "$SCRATCH/out/$tool/$c"/* | wc -c); done
    rm -f "$SCRATCH"/part.*
    split -n "l/$JOBS" "$SCRATCH/list.$c" "$SCRATCH/part."
    for tool in "${TOOLS[@]}"; do
        TOTAL_BYTES[$tool]=$((${TOTAL_BYTES[$tool]:-0} + B[$tool]))
        TOTAL_CPU[$tool]=$(awk -v a="${TOTAL_CPU[$tool]:-0}" -v b="${CPU[$tool.$c]}" 'BEGIN{printf "%.2f", a + b}')
        declare -A CHANGED=([resvg]=- [rsvg]=-)
        if [[ " $RENDER_TOOLS " == *" $tool "* ]]; then
            for renderer in resvg rsvg; do
                for part in "$SCRATCH"/part.??; do compare_part "$part" "$c" "$tool" "$renderer" & done
                wait
                cat "$SCRATCH"/part.??."$tool.$renderer" | grep '^changed' > "$SCRATCH/changed.$tool.$c.$renderer" || true
                CHANGED[$renderer]=$(wc -l < "$SCRATCH/changed.$tool.$c.$renderer")
            done
        fi
        read -r ik it ek et < <(count_kept "$c" "$tool")
        vs=$(awk -v a="${B[$tool]}" -v b="${B[svgo]}" 'BEGIN{printf "%.3f", a/b}')
        vk=$(awk -v a="${B[$tool]}" -v b="${B[svgo-keep-ids]}" 'BEGIN{printf "%.3f", a/b}')
        rate=$(awk -v n="$n" -v c="${CPU[$tool.$c]}" 'BEGIN{ if (c > 0) printf "%.0f", n/c; else print "-" }')
        echo "| $c | $n | $in_bytes | $tool | ${B[$tool]} | $vs | $vk | $ik of $it | $ek of $et | ${CPU[$tool.$c]} | $rate | ${CHANGED[resvg]} | ${CHANGED[rsvg]} |"
    done
done
echo
echo "| all | tool | bytes | vs svgo | vs svgo-keep-ids | CPU s | files/CPU s |"
echo "|---|---|---|---|---|---|---|"
for tool in "${TOOLS[@]}"; do
    vs=$(awk -v a="${TOTAL_BYTES[$tool]}" -v b="${TOTAL_BYTES[svgo]}" 'BEGIN{printf "%.3f", a/b}')
    vk=$(awk -v a="${TOTAL_BYTES[$tool]}" -v b="${TOTAL_BYTES[svgo-keep-ids]}" 'BEGIN{printf "%.3f", a/b}')
    rate=$(awk -v n="$total_files" -v c="${TOTAL_CPU[$tool]}" 'BEGIN{ if (c > 0) printf "%.0f", n/c; else print "-" }')
    echo "| $total_files files | $tool | ${TOTAL_BYTES[$tool]} | $vs | $vk | ${TOTAL_CPU[$tool]} | $rate |"
done
echo "changed files are listed in $SCRATCH/changed.<tool>.<category>.<renderer>"
