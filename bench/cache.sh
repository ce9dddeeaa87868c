#!/usr/bin/env bash
# Incremental runs with the outcome cache: a cold --in-place run over a tree
# of real images, then a second run over the unchanged tree, then runs after
# touching 1 % of the files (new times, same bytes) and after replacing 1 % of
# them with images the cache has not seen. CPU is user + system time of the
# whole process; the second run is at -j 1 so that its per-file figure is
# the cost of one file on one core.
#
#   bench/cache.sh [IMAGES_DIR [COUNT]]
#
# IMAGES_DIR is searched for png, jpg, gif and svg files (default: the
# unpacked packages that ../shared/bench/make-corpus.sh leaves in its cache);
# COUNT files (default 10,000) are taken in a fixed order, spread over the
# formats, and COUNT/100 more are kept aside as replacements.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${1:-${CRUNCHWELL_CORPUS:-/work/bench-corpus/corpus}-cache/src}
count=${2:-10000}
bin=$root/build/crunchwell
width=${WIDTH:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$src" "$count" "$work" <<'PY'
import os, shutil, sys, hashlib
src, count, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
by_ext = {}
seen = set()
for dirpath, _, files in sorted(os.walk(src)):
    for f in sorted(files):
        ext = f.rsplit(".", 1)[-1].lower()
        if ext not in ("png", "jpg", "gif", "svg"):
            continue
        p = os.path.join(dirpath, f)
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        digest = hashlib.sha256(open(p, "rb").read()).hexdigest()
        if digest in seen:
            continue  # copies would make the cold run look cheaper than it is
        seen.add(digest)
        by_ext.setdefault(ext, []).append(p)
spare = count // 100
want = count + spare
# Round-robin over the formats so that the tree is a mix.
picked, lists = [], [by_ext[k] for k in sorted(by_ext)]
while len(picked) < want and any(lists):
    for l in lists:
        if l and len(picked) < want:
            picked.append(l.pop(0))
if len(picked) < want:
    sys.exit(f"only {len(picked)} distinct images under {src}")
os.makedirs(f"{work}/tree"); os.makedirs(f"{work}/spare")
for i, p in enumerate(picked):
    ext = p.rsplit(".", 1)[-1].lower()
    folder = f"{work}/spare" if i >= count else f"{work}/tree/{i % 100:02d}"
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(p, f"{folder}/{i:05d}.{ext}")
counts = {}
for p in picked[:count]:
    e = p.rsplit(".", 1)[-1].lower(); counts[e] = counts.get(e, 0) + 1
print("tree:", count, "files", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
PY

cache=$work/cache.sqlite
cpu() { # prints user+system seconds of the command; its output is dropped
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>"$work/err" || true
  awk '{printf "%.2f", $1 + $2}' "$work/time"
}
startup=$(cpu "$bin" --cache-file "$work/empty.sqlite" -j 1 "$work/spare/$(ls "$work/spare" | head -1)")
cold=$(cpu "$bin" --in-place --cache-file "$cache" -j "$width" "$work/tree")
warm=$(cpu "$bin" --in-place --cache-file "$cache" -j 1 "$work/tree")
# Let the racy window of the files the warm run confirmed pass.
sleep 3
again=$(cpu "$bin" --in-place --cache-file "$cache" -j 1 "$work/tree")
mapfile -t files < <(find "$work/tree" -type f | sort)
step=100
for ((i = 0; i < ${#files[@]}; i += step)); do touch "${files[$i]}"; done
sleep 3
touched=$(cpu "$bin" --in-place --cache-file "$cache" -j 1 "$work/tree")
mapfile -t spare < <(find "$work/spare" -type f | sort)
for ((i = 0, k = 0; i < ${#files[@]} && k < ${#spare[@]}; i += step, k++)); do
  rm -f "${files[$i]}"
  cp "${spare[$k]}" "${files[$i]%.*}.${spare[$k]##*.}"
done
replaced=$(cpu "$bin" --in-place --cache-file "$cache" -j "$width" "$work/tree")
nocache=$(cpu "$bin" --in-place -j "$width" "$work/tree")

python3 - "$count" "$startup" "$cold" "$warm" "$again" "$touched" "$replaced" "$nocache" <<'PY'
import sys
n = int(sys.argv[1]); start, cold, warm, again, touched, replaced, nocache = map(float, sys.argv[2:])
def per_file(s): return (s - start) / n * 1e6
print(f"| run | CPU s | share of the cold run | CPU µs per file (startup {start:.3f} s taken off) |")
print("|---|---|---|---|")
print(f"| cold, all cores | {cold:.2f} | 1 | {per_file(cold):.0f} |")
for name, v in [("second run, unchanged tree, -j 1", warm),
                ("third run, unchanged tree, -j 1", again),
                ("1 % touched (same bytes), -j 1", touched),
                ("1 % replaced by unseen images", replaced),
                ("same tree without --cache", nocache)]:
    print(f"| {name} | {v:.2f} | {v / cold:.4f} | {per_file(v):.1f} |")
PY
