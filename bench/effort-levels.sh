#!/usr/bin/env bash
# The effort levels side by side, per format: total bytes (files left alone
# count at their size) and CPU time (user + system, -j 1) of fast and max as
# ratios to normal, on every STEP-th file of each format's folder.
# Usage: bench/effort-levels.sh [corpus-dir [step [formats...]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CRUNCHWELL_BIN:-$root/build/crunchwell}
corpus=${1:-/work/wide-corpus}
step=${2:-1}
shift 2 || true
formats=("$@")
[[ ${#formats[@]} -gt 0 ]] || formats=(png jpeg gif webp tiff ico)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpu_of() {
    /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1 || true
    tail -1 "$work/t" | awk '{printf "%.2f", $1 + $2}'
}
echo "| format | files | fast bytes | max bytes | fast CPU | max CPU | normal CPU (s) |"
echo "|---|---|---|---|---|---|---|"
for f in "${formats[@]}"; do
    mkdir -p "$work/$f/in"
    ls "$corpus/$f" | awk -v s="$step" 'NR % s == 0' | while read -r n; do
        cp "$corpus/$f/$n" "$work/$f/in/$n"
    done
    declare -A cpu=()
    for e in fast normal max; do
        cpu[$e]=$(cpu_of "$bin" -j 1 --effort "$e" --out-dir "$work/$f/$e" "$work/$f/in")
    done
    python3 - "$work/$f" "$f" "${cpu[fast]}" "${cpu[normal]}" "${cpu[max]}" <<'PY'
import os, sys
d, fmt, cf, cn, cm = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
names = os.listdir(os.path.join(d, "in"))
tot = {}
for e in ("fast", "normal", "max"):
    t = 0
    for n in names:
        orig = os.path.getsize(os.path.join(d, "in", n))
        p = os.path.join(d, e, n)
        t += min(orig, os.path.getsize(p)) if os.path.exists(p) else orig
    tot[e] = t
r = lambda a, b: f"{a / b:.4f}×" if b else "—"
print(f"| {fmt} | {len(names)} | {r(tot['fast'], tot['normal'])} | {r(tot['max'], tot['normal'])} | "
      f"{r(cf, cn)} | {r(cm, cn)} | {cn:.2f} |")
PY
done
