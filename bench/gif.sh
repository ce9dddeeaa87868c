#!/usr/bin/env bash
# GIF: total bytes and CPU time of crunchwell against gifsicle -O3 and -O1 on
# the same files, in one run. crunchwell runs once over the folder with
# --out-dir and one worker; gifsicle runs once with --batch over a copy.
# Files crunchwell does not write count at their original size; for gifsicle
# both its raw output and "kept only when smaller" are shown.
# Usage: bench/gif.sh [GIF_DIR]   (default: the benchmark corpus, built if missing)
#        CRUNCHWELL_EFFORT=max bench/gif.sh [GIF_DIR]   (crunchwell with --effort max)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CRUNCHWELL_BIN:-$root/build/crunchwell}
corpus=${CRUNCHWELL_CORPUS:-/work/bench-corpus/corpus}
dir=${1:-$corpus/gif}
[ -x "$bin" ] || { echo "build first: make build" >&2; exit 1; }
command -v gifsicle >/dev/null || { echo "gifsicle is not installed" >&2; exit 1; }
if [ ! -d "$dir" ] && [ -z "${1:-}" ]; then
  bash /work/shared/bench/make-corpus.sh "$(dirname "$corpus")" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$bin" "$dir" "$work" "${CRUNCHWELL_EFFORT:-normal}" <<'PY'
import glob, os, shutil, subprocess, sys

binary, src, work, effort = sys.argv[1:5]
files = sorted(glob.glob(os.path.join(src, "*.gif")))
if not files:
    sys.exit("no GIF files in " + src)
names = [os.path.basename(f) for f in files]
original = {n: os.path.getsize(f) for n, f in zip(names, files)}

def run(args, cwd=None):
    """CPU seconds (user + system) of one process and its children."""
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
    _, status, usage = os.wait4(proc.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("failed (%d): %s" % (code, " ".join(args)))
    return usage.ru_utime + usage.ru_stime

out = os.path.join(work, "crunchwell")
cpu = {"crunchwell": run([binary, "-j", "1", "--effort", effort, "--out-dir", out, src])}
sizes = {"crunchwell": {n: os.path.getsize(os.path.join(out, n)) if os.path.exists(os.path.join(out, n))
                        else original[n] for n in names}}
for level in ("-O3", "-O1"):
    label = "gifsicle " + level
    copy = os.path.join(work, level)
    os.makedirs(copy)
    for f in files:
        shutil.copy(f, copy)
    cpu[label] = run(["gifsicle", level, "--batch"] + names, cwd=copy)
    sizes[label] = {n: os.path.getsize(os.path.join(copy, n)) for n in names}

total_original = sum(original.values())
print("%d GIF files, %d bytes" % (len(names), total_original))
print()
print("| tool | total bytes | vs original | kept only when smaller | CPU s |")
print("|---|---|---|---|---|")
o3 = sum(sizes["gifsicle -O3"].values())
for label in ("crunchwell", "gifsicle -O3", "gifsicle -O1"):
    total = sum(sizes[label].values())
    kept = sum(min(sizes[label][n], original[n]) for n in names)
    print("| %s | %d | %+.2f%% | %d | %.3f |" % (label, total, 100.0 * (total / total_original - 1), kept, cpu[label]))
print()
print("crunchwell / gifsicle -O3 bytes: %.4f" % (sum(sizes["crunchwell"].values()) / o3))
print()
print("Files where crunchwell is larger than gifsicle -O3:")
for n in names:
    c, g = sizes["crunchwell"][n], sizes["gifsicle -O3"][n]
    if c > g:
        print("  %s: %d vs %d (original %d)" % (n, c, g, original[n]))
PY
