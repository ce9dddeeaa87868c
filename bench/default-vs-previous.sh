#!/usr/bin/env bash
# The default against a previous build's default on the wide corpus, in one
# run: per format and category, bytes before and after, files that got larger
# and files whose bytes changed; every changed JPEG decoded by djpeg and every
# changed raster by ImageMagick must show the same pixels as before.
# Usage: bench/default-vs-previous.sh OLD_CRUNCHWELL [CORPUS]   (default /work/wide-corpus)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
old=$1
corpus=${2:-${CRUNCHWELL_CORPUS:-/work/wide-corpus}}
new="$root/build/crunchwell"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for v in old new; do
  bin=$([ $v = old ] && echo "$old" || echo "$new")
  for f in png jpeg gif webp svg tiff ico; do
    mkdir -p "$work/$v/$f"
    /usr/bin/time -f "$v $f %U %S" -a -o "$work/times" "$bin" -j 12 -q --out-dir "$work/$v/$f" \
      "$corpus/$f" >/dev/null 2>&1 || true
  done
done
python3 - "$corpus" "$work" <<'PY'
import collections, csv, os, sys
corpus, work = sys.argv[1], sys.argv[2]
tot = collections.defaultdict(lambda: [0, 0, 0, 0, 0])
changed = []
for r in csv.DictReader(open(f'{corpus}/manifest.tsv'), delimiter='\t'):
    f, name = r['file'].split('/', 1)
    src = f'{corpus}/{r["file"]}'
    def out(v):
        p = f'{work}/{v}/{f}/{name}'
        return p if os.path.exists(p) else src
    o, n = out('old'), out('new')
    ob, nb = os.path.getsize(o), os.path.getsize(n)
    same = open(o, 'rb').read() == open(n, 'rb').read()
    for key in ((f, r['category']), (f, 'all'), ('all', 'all')):
        t = tot[key]; t[0] += 1; t[1] += ob; t[2] += nb; t[3] += nb > ob; t[4] += not same
    if nb > ob: print(f'larger: {r["file"]} {ob} -> {nb}')
    if not same: changed.append((f, o, n))
print('| format | category | files | previous default | default | ratio | larger | changed |')
print('|---|---|---|---|---|---|---|---|')
for (f, c), t in sorted(tot.items()):
    print(f'| {f} | {c} | {t[0]} | {t[1]} | {t[2]} | {t[2]/t[1]:.4f} | {t[3]} | {t[4]} |')
with open(f'{work}/changed', 'w') as fh:
    for c in changed: fh.write('\t'.join(c) + '\n')
PY
checked=0 differing=0
while IFS=$'\t' read -r fmt o n; do
  case $fmt in
    jpeg) cmp -s <(djpeg -ppm "$o") <(djpeg -ppm "$n") || { differing=$((differing + 1)); echo "pixels differ: $n"; } ;;
    png|gif|webp|tiff|ico)
      ae=$(compare -metric AE "$o[0]" "$n[0]" null: 2>&1 | grep -o '^[0-9.e+]*' || true)
      [ "$ae" = 0 ] || { differing=$((differing + 1)); echo "pixels differ: $n ($ae)"; } ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
done <"$work/changed"
echo "rasters whose bytes changed: $checked, with other pixels: $differing"
cat "$work/times"
