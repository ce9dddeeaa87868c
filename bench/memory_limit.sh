#!/usr/bin/env bash
# Peak resident memory of batches of large photos under --memory-limit, for
# this build and, side by side in the same run, a baseline build (an earlier
# crunchwell) and the baseline with glibc's arenas capped by the environment.
#
#   bench/memory_limit.sh BUILD/crunchwell [BASELINE/crunchwell]
#
# Needs ImageMagick (convert) to make the photos and GNU time. Prints one
# Markdown table row per case; every run is a dry run, so nothing is written.
set -euo pipefail

bin=${1:?usage: memory_limit.sh BUILD/crunchwell [BASELINE/crunchwell]}
baseline=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Distinct files of one picture: the bytes after the image differ.
make_set() { # name count extension convert-arguments...
    local name=$1 count=$2 ext=$3
    shift 3
    mkdir -p "$work/$name"
    convert "$@" "$work/base.$ext"
    for i in $(seq 1 "$count"); do
        cp "$work/base.$ext" "$work/$name/p$i.$ext"
        printf '%s' "$i" >>"$work/$name/p$i.$ext"
    done
}
make_set jpeg24 28 jpg -size 3000x2000 plasma:fractal -resize 6000x4000 \
    -sampling-factor 4:2:0 -quality 92
make_set png4 8 png -size 1224x816 plasma:fractal -resize 2448x1632

# Peak RSS in KiB and wall seconds of one run.
measure() { # env binary args...
    local env=$1 program=$2
    shift 2
    # GNU time prints last; the program's own output is dropped.
    env $env /usr/bin/time -f '%M %e' "$program" -q -n "$@" 2>&1 >/dev/null | tail -1
}

mib() { echo $(( $1 / 1024 )); }

printf '| set | options | limit | peak, this build | peak / limit |'
[ -n "$baseline" ] && printf ' peak, baseline | baseline, MALLOC_ARENA_MAX=1 | this / baseline | time this / baseline |'
printf '\n|---|---|---|---|---|'
[ -n "$baseline" ] && printf -- '---|---|---|---|'
printf '\n'

run_case() { # set limit threads options...
    local set=$1 limit=$2 threads=$3
    shift 3
    local args=(-j "$threads" --memory-limit "$limit" "$@" "$work/$set")
    local limit_mib
    case $limit in *M) limit_mib=${limit%M} ;; *G) limit_mib=$(( ${limit%G} * 1024 )) ;; esac
    read -r this_kb this_s < <(measure "" "$bin" "${args[@]}")
    local ratio
    ratio=$(awk -v p="$this_kb" -v l="$limit_mib" 'BEGIN { printf "%.2f", p / 1024 / l }')
    printf '| %s | -j %s %s | %s | %s MiB | %s |' "$set" "$threads" "$*" "$limit" \
        "$(mib "$this_kb")" "$ratio"
    if [ -n "$baseline" ]; then
        read -r base_kb base_s < <(measure "" "$baseline" "${args[@]}")
        read -r one_kb _ < <(measure "MALLOC_ARENA_MAX=1" "$baseline" "${args[@]}")
        printf ' %s MiB | %s MiB | %s | %s |' "$(mib "$base_kb")" "$(mib "$one_kb")" \
            "$(awk -v a="$this_kb" -v b="$base_kb" 'BEGIN { printf "%.2f", a / b }')" \
            "$(awk -v a="$this_s" -v b="$base_s" 'BEGIN { printf "%.2f", a / b }')"
    fi
    printf '\n'
}

run_case jpeg24 200M 15
run_case jpeg24 200M 4
run_case jpeg24 400M 15
run_case jpeg24 1G 15
run_case jpeg24 400M 15 --lossy
run_case png4 200M 15
run_case png4 400M 15
