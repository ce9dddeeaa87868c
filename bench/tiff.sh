#!/usr/bin/env bash
# TIFF files: crunchwell's DEFLATE rewrite against tiffcp -c zip:2:p9 (DEFLATE
# level 9, horizontal predictor), file by file. Prints bytes per file and the
# totals; "written" sizes fall back to the original when a tool's output is not
# smaller, as crunchwell itself does.
# Usage: bench/tiff.sh [CORPUS_DIR]   (default /work/bench-corpus/corpus; built when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CRUNCHWELL_BIN:-$root/build/crunchwell}
corpus=${1:-/work/bench-corpus/corpus}
[ -x "$bin" ] || { echo "build first: make build" >&2; exit 1; }
command -v tiffcp >/dev/null || { echo "needs tiffcp (package libtiff-tools)" >&2; exit 1; }
[ -d "$corpus/tiff" ] || bash /work/shared/bench/make-corpus.sh "$corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$bin" "$corpus/tiff" "$work" <<'PY'
import os, shutil, subprocess, sys

binary, source, work = sys.argv[1:4]
files = sorted(f for f in os.listdir(source) if f.lower().endswith((".tif", ".tiff")))
inputs = os.path.join(work, "in")
os.makedirs(inputs)
for f in files:
    shutil.copy(os.path.join(source, f), inputs)

def cpu(args):
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime

ours_out = os.path.join(work, "ours")
_, ours_cpu = cpu([binary, "--threads", "1", "--out-dir", ours_out, inputs])
peer_cpu = 0.0
rows = []
for f in files:
    src = os.path.join(inputs, f)
    peer = os.path.join(work, "peer-" + f)
    status, seconds = cpu(["tiffcp", "-c", "zip:2:p9", src, peer])
    peer_cpu += seconds
    original = os.path.getsize(src)
    written = os.path.join(ours_out, f)
    ours = os.path.getsize(written) if os.path.exists(written) else original
    peer_raw = os.path.getsize(peer) if status == 0 and os.path.exists(peer) else None
    peer_best = min(peer_raw, original) if peer_raw is not None else original
    rows.append((f, original, ours, peer_raw, peer_best))

print("| file | original | crunchwell | tiffcp | tiffcp, if smaller |")
print("|---|---|---|---|---|")
for f, original, ours, peer_raw, peer in rows:
    print("| %s | %d | %d | %s | %d |" % (f, original, ours,
                                          "failed" if peer_raw is None else peer_raw, peer))
total = lambda i: sum(r[i] for r in rows)
print("| **total (%d files)** | %d | %d | | %d |" % (len(rows), total(1), total(2), total(4)))
print()
print("crunchwell / tiffcp (as written): %.3f" % (total(2) / total(4)))
print("CPU seconds: crunchwell %.3f, tiffcp %.3f" % (ours_cpu, peer_cpu))
PY
