#!/usr/bin/env bash
# Lossless JPEG at --effort max against jpegtran, on the same files in one run:
#   - total bytes: crunchwell --effort max (files it leaves alone at their size)
#     against the smaller of `jpegtran -copy none -optimize` and `-progressive`
#     per file, overall and for files under and over 100 KB; and against the
#     same with `-copy icc`, which keeps the colour profile as crunchwell's
#     default metadata policy does;
#   - CPU time (user + system) of crunchwell -j 1 at --effort max against the
#     default effort;
#   - every output decoded by djpeg and by ImageMagick and compared with the
#     same decoder's pixels of the default effort's output (the same
#     coefficients, turned upright where the source asked for it);
#   - the scan scripts chosen, read back from the outputs' SOS headers.
# Usage: bench/jpeg-scans.sh [jpeg-dir]   (default: the benchmark corpus)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CRUNCHWELL_BIN:-$root/build/crunchwell}
corpus=${CRUNCHWELL_CORPUS:-/work/bench-corpus/corpus}
dir=${1:-$corpus/jpeg}
[[ -x "$bin" ]] || { echo "build first: make build" >&2; exit 1; }
for tool in jpegtran djpeg convert; do
    command -v "$tool" >/dev/null || { echo "$tool not installed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpu_of() { # command... -> user+system seconds of the command and its children
    /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1 || true
    awk '{printf "%.2f", $1 + $2}' "$work/t"
}

normal_cpu=$(cpu_of "$bin" -j 1 --out-dir "$work/normal" "$dir")
max_cpu=$(cpu_of "$bin" -j 1 --effort max --out-dir "$work/max" "$dir")

python3 - "$dir" "$work" "$normal_cpu" "$max_cpu" <<'PY'
import collections, glob, os, subprocess, sys

src, work, normal_cpu, max_cpu = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
files = sorted(f for f in glob.glob(os.path.join(src, "*"))
               if f.lower().endswith((".jpg", ".jpeg")))

def run(*cmd):
    return subprocess.run(cmd, capture_output=True, check=True).stdout

def scans(data):
    """(components, Ss, Se, Ah, Al) of every SOS of a JPEG."""
    out, at = [], 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        marker, length = data[at + 1], data[at + 2] << 8 | data[at + 3]
        if marker == 0xD9:
            break
        if marker != 0xDA:
            at += 2 + length
            continue
        n = data[at + 4]
        comps = tuple(data[at + 5 + 2 * i] for i in range(n))
        p = at + 5 + 2 * n
        out.append((comps, data[p], data[p + 1], data[p + 2] >> 4, data[p + 2] & 15))
        at += 2 + length
        while at + 1 < len(data) and not (data[at] == 0xFF and data[at + 1] != 0
                                          and not 0xD0 <= data[at + 1] <= 0xD7):
            at += 2 if data[at] == 0xFF else 1
    return out

rows, choices = [], collections.Counter()
mismatch = []
for f in files:
    name = os.path.basename(f)
    size = os.path.getsize(f)
    o = len(run("jpegtran", "-copy", "none", "-optimize", f))
    p = len(run("jpegtran", "-copy", "none", "-progressive", f))
    peer = min(o, p)
    icc = min(len(run("jpegtran", "-copy", "icc", "-optimize", f)),
              len(run("jpegtran", "-copy", "icc", "-progressive", f)))
    outs = {}
    for effort in ("normal", "max"):
        path = os.path.join(work, effort, name)
        outs[effort] = path if os.path.exists(path) else f
    ours = os.path.getsize(outs["max"])
    rows.append((name, size, peer, os.path.getsize(outs["normal"]), ours, icc))
    # Same pixels from both decoders as the default effort's output.
    for decoder in (("djpeg", "-pnm"), ("convert",)):
        def decode(path):
            if decoder[0] == "djpeg":
                return run("djpeg", "-pnm", path)
            return run("convert", path, "-depth", "8", "rgb:-")
        if decode(outs["max"]) != decode(outs["normal"]):
            mismatch.append((name, decoder[0]))
    if outs["max"] != f:
        script = scans(open(outs["max"], "rb").read())
        ac = collections.defaultdict(list)
        dc_groups, dc_split = [], False
        for comps, ss, se, ah, al in script:
            if ss == 0:
                if ah == 0:
                    dc_groups.append(len(comps))
                    dc_split = al > 0
            elif ah == 0:
                ac[comps[0]].append((ss, se, al))
        luma = ac[min(ac)] if ac else []
        choices["DC " + ("interleaved" if max(dc_groups) > 1 else "one scan per component")] += 1
        choices["DC lowest bit " + ("in a second pass" if dc_split else "at once")] += 1
        if luma:
            choices[f"first component: point transform {luma[0][2]}"] += 1
            choices["first component: band " +
                    ("cut first at " + str(luma[0][1]) if len(luma) > 1 else "whole")] += 1
            choices[f"first component: {len(luma)} band(s)"] += 1
        for c in sorted(ac)[1:]:
            choices[f"other components: point transform {ac[c][0][2]}"] += 1
            choices["other components: band " +
                    ("cut first at " + str(ac[c][0][1]) if len(ac[c]) > 1 else "whole")] += 1
            choices[f"other components: {len(ac[c])} band(s)"] += 1

def total(sel, col):
    return sum(r[col] for r in rows if sel(r))

print(f"files: {len(rows)}   original bytes: {total(lambda r: True, 1)}")
print(f"{'group':<18}{'files':>6}{'jpegtran best':>15}{'normal':>11}{'max':>11}{'max/jpegtran':>14}"
      f"{'with ICC':>11}{'max/that':>10}")
for label, sel in (("all", lambda r: True), ("under 100 KB", lambda r: r[1] < 100_000),
                   ("100 KB and over", lambda r: r[1] >= 100_000)):
    n = sum(1 for r in rows if sel(r))
    if not n:
        continue
    peer, normal, ours, icc = total(sel, 2), total(sel, 3), total(sel, 4), total(sel, 5)
    print(f"{label:<18}{n:>6}{peer:>15}{normal:>11}{ours:>11}{ours / peer:>14.4f}"
          f"{icc:>11}{ours / icc:>10.4f}")
ratios = sorted(r[4] / r[2] for r in rows)
print(f"per file max/jpegtran: best {ratios[0]:.4f}, median {ratios[len(ratios) // 2]:.4f}, "
      f"worst {ratios[-1]:.4f}")
print(f"CPU s (-j 1): normal {normal_cpu:.2f}, max {max_cpu:.2f}, ratio {max_cpu / normal_cpu:.2f}")
print(f"decoded pixels differing from the default effort's output (djpeg, ImageMagick): "
      f"{len(mismatch)}" + (f" {mismatch}" if mismatch else ""))
print("scan choices in the written files:")
for k in sorted(choices):
    print(f"  {k}: {choices[k]}")
PY
