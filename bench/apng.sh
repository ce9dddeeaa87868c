#!/usr/bin/env bash
# Animated PNG: total bytes and CPU time of crunchwell against apngopt on the
# same animations, in one run, and whether every frame as shown stays the
# same (ffmpeg's frame checksums of the original and the result).
# The animations are the wide corpus's APNGs plus the animated GIFs of its
# animations category turned into APNGs by ffmpeg (as a typical tool writes
# them). Files crunchwell does not write count at their original size.
# Usage: bench/apng.sh [WIDE_CORPUS]   (default: /work/wide-corpus)
#        CRUNCHWELL_EFFORT=max bench/apng.sh
#        GIFS=0 bench/apng.sh   (every GIF of the category, not the first 24)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CRUNCHWELL_BIN:-$root/build/crunchwell}
wide=${1:-/work/wide-corpus}
[ -x "$bin" ] || { echo "build first: make build" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$bin" "$wide" "$work" "${CRUNCHWELL_EFFORT:-normal}" <<'PY'
import glob, os, shutil, subprocess, sys

binary, wide, work, effort = sys.argv[1:5]
src = os.path.join(work, "in")
os.makedirs(src)
rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(wide, "manifest.tsv"))]
anim = [r for r in rows if len(r) > 2 and r[1] == "animations"]
# Every APNG, and the first GIFS animated GIFs (all of them when 0).
gifs = int(os.environ.get("GIFS", "24"))
pngs = [r for r in anim if r[0].startswith("png/")]
gif_rows = [r for r in anim if r[0].startswith("gif/")]
anim = pngs + (gif_rows[:gifs] if gifs else gif_rows)
for r in anim:
    path = os.path.join(wide, r[0])
    name = os.path.basename(path)
    if r[0].startswith("png/"):
        shutil.copy(path, os.path.join(src, name))
    elif r[0].startswith("gif/"):
        out = os.path.join(src, os.path.splitext(name)[0] + ".gif.png")
        subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-plays", "0", "-f", "apng", out],
                       check=True)
        with open(out, "rb") as f:
            if b"acTL" not in f.read():
                os.remove(out)  # a one-frame GIF gives a still PNG
names = sorted(os.listdir(src))
original = {n: os.path.getsize(os.path.join(src, n)) for n in names}

def cpu(args, cwd=None):
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
    _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime

def frames(path):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                        "-pix_fmt", "rgba", "-f", "framemd5", "-"], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return [l.split(",")[-1].strip() for l in r.stdout.splitlines() if not l.startswith("#")]

cw = os.path.join(work, "cw")
code, cw_cpu = cpu([binary, "-j", "1", "--effort", effort, "--out-dir", cw] +
                   [os.path.join(src, n) for n in names])
results = {"crunchwell": (cw, cw_cpu)}
if shutil.which("apngopt"):
    ao = os.path.join(work, "apngopt")
    os.makedirs(ao)
    total = 0.0
    # apngopt misreads long paths: it runs on short names in its folder.
    for k, n in enumerate(names):
        shutil.copy(os.path.join(src, n), os.path.join(ao, "in%d.png" % k))
        _, t = cpu(["apngopt", "in%d.png" % k, "out%d.png" % k], cwd=ao)
        total += t
        if os.path.exists(os.path.join(ao, "out%d.png" % k)):
            os.replace(os.path.join(ao, "out%d.png" % k), os.path.join(ao, n))
    results["apngopt"] = (ao, total)

print("animations: %d (%d from the corpus's APNGs, the rest GIFs made APNG by ffmpeg)"
      % (len(names), sum(1 for n in names if not n.endswith(".gif.png"))))
orig_total = sum(original.values())
print("%-12s %12s %8s %10s %14s" % ("tool", "bytes", "ratio", "CPU s", "frames changed"))
print("%-12s %12d %8s %10s %14s" % ("original", orig_total, "1.000", "-", "-"))
for tool, (folder, seconds) in results.items():
    total = 0
    changed = 0
    for n in names:
        out = os.path.join(folder, n)
        if os.path.exists(out) and os.path.getsize(out) < original[n]:
            total += os.path.getsize(out)
            a, b = frames(os.path.join(src, n)), frames(out)
            if a is None or b is None or a != b:
                changed += 1
                print("  frames differ: %s %s" % (tool, n), file=sys.stderr)
        else:
            total += original[n]
    print("%-12s %12d %8.3f %10.2f %14d" % (tool, total, total / orig_total, seconds, changed))
PY
