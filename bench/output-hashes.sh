#!/usr/bin/env bash
# Hash list of everything crunchwell writes for a corpus, for checking that a
# change of the inside leaves the output byte for byte as it was:
#
#   bench/output-hashes.sh BIN CORPUS > before.txt   (old build)
#   bench/output-hashes.sh BIN CORPUS > after.txt    (new build)
#   diff before.txt after.txt
#
# Each option set runs with --out-dir into a fresh folder per format folder
# (names repeat across formats); every line is "SET FORMAT/FILE SHA256", plus
# one line per run with its exit status and a hash of its report lines (which
# hold no timings), with the corpus path taken out and sorted, since workers
# finish in any order.
set -euo pipefail
bin=${1:?usage: output-hashes.sh BIN CORPUS}
corpus=${2:?usage: output-hashes.sh BIN CORPUS}
bin=$(realpath "$bin")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sets=("default::" "lossy::--lossy" "keepall::--metadata keep-all" "lossy-keepall::--lossy --metadata keep-all")
for entry in "${sets[@]}"; do
  name=${entry%%::*}
  # shellcheck disable=SC2206
  opts=(${entry#*::})
  for fmt in "$corpus"/*/; do
    fmt=$(basename "$fmt")
    out="$work/$name/$fmt"
    mkdir -p "$out"
    status=0
    report=$("$bin" -j 4 "${opts[@]}" --out-dir "$out" "$corpus/$fmt" 2>&1) || status=$?
    echo "$name $fmt/ status=$status report=$(printf '%s\n' "$report" | sed "s#$corpus/##g" | LC_ALL=C sort | sha256sum | cut -c1-16)"
    (cd "$out" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum) |
      while read -r sum file; do echo "$name $fmt/${file#./} $sum"; done
  done
done
