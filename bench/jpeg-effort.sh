#!/usr/bin/env bash
# Lossless JPEG at every effort level against mozjpeg's jpegtran, one run:
# bytes per corpus category (files left alone count at their size; crunchwell
# at its default metadata policy, the peer with -copy none, as this jpegtran
# has no way to keep the profile alone), and CPU time (user + system, -j 1 /
# one process at a time) as ratios to the peer.
# Usage: bench/jpeg-effort.sh [jpeg-dir [manifest.tsv [previous-binary]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CRUNCHWELL_BIN:-$root/build/crunchwell}
dir=${1:-/work/wide-corpus/jpeg}
manifest=${2:-$(dirname "$dir")/manifest.tsv}
before=${3:-}
moz=${MOZJPEGTRAN:-/work/bench-tools/peers/bin/jpegtran}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpu_of() {
    /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1 || true
    tail -1 "$work/t" | awk '{printf "%.2f", $1 + $2}'
}
declare -A cpu
levels=(fast normal max)
for e in "${levels[@]}"; do
    cpu[$e]=$(cpu_of "$bin" -j 1 --effort "$e" --out-dir "$work/$e" "$dir")
done
if [[ -n "$before" ]]; then
    cpu[before]=$(cpu_of "$before" -j 1 --out-dir "$work/before" "$dir")
    levels=(before "${levels[@]}")
fi
mkdir -p "$work/moz"
cpu[moz]=$(cpu_of bash -c 'for f in "$1"/*.jp*g; do "$2" -copy none "$f" >"$3/${f##*/}"; done' _ "$dir" "$moz" "$work/moz")
for e in moz "${levels[@]}"; do echo "${e}=${cpu[$e]}"; done >"$work/cpu"
python3 - "$dir" "$manifest" "$work" "${levels[@]}" <<'PY'
import collections, os, sys
src, manifest, work, levels = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
cpu = dict(l.strip().split("=") for l in open(os.path.join(work, "cpu")))
cat = {}
for line in open(manifest):
    f = line.rstrip("\n").split("\t")
    if len(f) > 2 and f[2] == "jpeg":
        cat[os.path.basename(f[0])] = f[1]
files = sorted(n for n in os.listdir(src) if n.lower().endswith((".jpg", ".jpeg")))
tot = collections.defaultdict(lambda: collections.Counter())
for n in files:
    c = cat.get(n, "other")
    orig = os.path.getsize(os.path.join(src, n))
    for k in ["moz"] + levels:
        p = os.path.join(work, k, n)
        size = os.path.getsize(p) if os.path.exists(p) and os.path.getsize(p) > 0 else orig
        if k != "moz":
            size = min(size, orig)
        for g in (c, "all"):
            tot[g][k] += size
            tot[g]["files"] += 1 if k == "moz" else 0
print("| category | files | " + " | ".join(f"{l} bytes vs peer" for l in levels) + " |")
print("|---|---|" + "---|" * len(levels))
for g in sorted(tot, key=lambda g: (g == "all", g)):
    t = tot[g]
    print(f"| {g} | {t['files']} | " + " | ".join(f"{t[l] / t['moz']:.4f}×" for l in levels) + " |")
print()
print("| CPU, one process | " + " | ".join(levels) + " |")
print("|---|" + "---|" * len(levels))
print("| vs mozjpeg jpegtran | " + " | ".join(f"{float(cpu[l]) / float(cpu['moz']):.2f}×" for l in levels) + " |")
print("| seconds | " + " | ".join(cpu[l] for l in levels) + f" | (peer {cpu['moz']})")
PY
