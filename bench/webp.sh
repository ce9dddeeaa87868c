#!/usr/bin/env bash
# Lossless WebP files: crunchwell's lossless re-encode against the peer recipe
# dwebp (to PNG) + cwebp -lossless -m 6 -q 100 -exact, file by file, one worker
# each. Prints bytes per file and total CPU time of both.
# Usage: bench/webp.sh [CORPUS_DIR]   (default /work/bench-corpus/corpus; built when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CRUNCHWELL_BIN:-$root/build/crunchwell}
corpus=${1:-/work/bench-corpus/corpus}
[ -x "$bin" ] || { echo "build first: make build" >&2; exit 1; }
for tool in dwebp cwebp; do
    command -v "$tool" >/dev/null || { echo "needs $tool (package webp)" >&2; exit 1; }
done
[ -d "$corpus/webp" ] || bash /work/shared/bench/make-corpus.sh "$corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$bin" "$corpus/webp" "$work" <<'PY'
import os, shutil, struct, subprocess, sys, time

binary, source, work = sys.argv[1:4]

def is_lossless(data):
    """Top-level chunk walk: a VP8L chunk and no lossy or animation chunk."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WEBP":
        return False
    seen, at = set(), 12
    while at + 8 <= len(data):
        seen.add(data[at:at + 4])
        size = struct.unpack_from("<I", data, at + 4)[0]
        at += 8 + size + (size & 1)
    return b"VP8L" in seen and not seen & {b"VP8 ", b"ANIM", b"ANMF"}

files = sorted(f for f in os.listdir(source)
               if is_lossless(open(os.path.join(source, f), "rb").read()))
if not files:
    sys.exit("no lossless WebP files in " + source)
inputs = os.path.join(work, "in")
os.makedirs(inputs)
for f in files:
    shutil.copy(os.path.join(source, f), inputs)

def cpu(args, **kw):
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: " + " ".join(args))
    return usage.ru_utime + usage.ru_stime

ours_out = os.path.join(work, "ours")
ours_cpu = cpu([binary, "--threads", "1", "--out-dir", ours_out, inputs])

peer_cpu = 0.0
rows = []
for f in files:
    src = os.path.join(inputs, f)
    png = os.path.join(work, f + ".png")
    peer = os.path.join(work, f + ".peer.webp")
    peer_cpu += cpu(["dwebp", src, "-o", png])
    peer_cpu += cpu(["cwebp", "-quiet", "-lossless", "-m", "6", "-q", "100", "-exact", png,
                     "-o", peer])
    original = os.path.getsize(src)
    written = os.path.join(ours_out, f)
    ours = os.path.getsize(written) if os.path.exists(written) else original
    peer_raw = os.path.getsize(peer)
    same = os.path.exists(written) and open(written, "rb").read() == open(peer, "rb").read()
    rows.append((f, original, ours, peer_raw, min(peer_raw, original), same))

print("| file | original | crunchwell | cwebp | cwebp, if smaller | identical |")
print("|---|---|---|---|---|---|")
for f, original, ours, peer_raw, peer, same in rows:
    print("| %s | %d | %d | %d | %d | %s |" % (f, original, ours, peer_raw, peer,
                                               "yes" if same else "-"))
total = lambda i: sum(r[i] for r in rows)
print("| **total (%d files)** | %d | %d | %d | %d | |" % (len(rows), total(1), total(2),
                                                         total(3), total(4)))
print()
print("CPU seconds: crunchwell %.3f, dwebp + cwebp %.3f (ratio %.2f)"
      % (ours_cpu, peer_cpu, ours_cpu / peer_cpu if peer_cpu else float("nan")))
PY
