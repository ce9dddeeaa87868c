#!/usr/bin/env bash
# What --report costs: the same batch with and without the HTML report, in
# one hyperfine run, lossless and --lossy, and the size of the page.
#
#   bench/html-report.sh [IMAGES_DIR [RUNS]]
#
# IMAGES_DIR defaults to the quick corpus ($CRUNCHWELL_CORPUS or
# /work/bench-corpus/corpus); every run writes into a fresh --out-dir.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${1:-${CRUNCHWELL_CORPUS:-/work/bench-corpus/corpus}}
runs=${2:-3}
bin=$root/build/crunchwell
jobs=${JOBS:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for mode in lossless lossy; do
  flag=""
  [ "$mode" = lossy ] && flag="--lossy"
  hyperfine -N --runs "$runs" --prepare "rm -rf $work/out $work/r.html" \
    --export-json "$work/$mode.json" \
    -n "$mode" "$bin -q -j $jobs $flag --out-dir $work/out $src" \
    -n "$mode --report" "$bin -q -j $jobs $flag --out-dir $work/out --report $work/r.html $src" \
    >/dev/null
  rm -rf "$work/out"
  "$bin" -q -j "$jobs" $flag --out-dir "$work/out" --report "$work/r.html" "$src" >/dev/null
  python3 - "$work/$mode.json" "$work/r.html" "$(find "$src" -type f | wc -l)" <<'PY'
import json, os, sys
results = json.load(open(sys.argv[1]))["results"]
plain, report = results
size = os.path.getsize(sys.argv[2])
print(f"| {plain['command']} | {plain['mean']:.2f} s | {report['mean']:.2f} s | "
      f"{report['mean'] / plain['mean']:.2f} | {(report['user'] + report['system']) / (plain['user'] + plain['system']):.2f} | "
      f"{size / 1048576:.1f} MiB ({size / int(sys.argv[3]) / 1024:.1f} KiB a file) |")
PY
done
