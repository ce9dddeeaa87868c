#!/usr/bin/env bash
# Fixed cost per file: discovery, read, detection and the report line, on many
# tiny BMP files that no pipeline rewrites. Prints CPU microseconds per file
# (user + system, start-up cost removed) with one worker and with the default
# pool. Usage: bench/per_file_overhead.sh [COUNT]   (default 10000)
# With PROGRESS=1 standard error is a pseudo-terminal, so the progress line is
# drawn (and read back) throughout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CRUNCHWELL_BIN:-$root/build/crunchwell}
count=${1:-10000}
[ -x "$bin" ] || { echo "build first: make build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

PROGRESS=${PROGRESS:-0} python3 - "$bin" "$work" "$count" <<'PY'
import os, pty, statistics, subprocess, sys, threading, time

on_terminal = os.environ.get("PROGRESS") == "1"

binary, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
bmp = b"BM" + bytes(62)
for i in range(count):
    folder = os.path.join(work, "in", "d%03d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bmp" % i), "wb") as f:
        f.write(bmp)
os.makedirs(os.path.join(work, "one"))
with open(os.path.join(work, "one", "f.bmp"), "wb") as f:
    f.write(bmp)

def cpu_of(args):
    """CPU seconds (user + system) and wall seconds of one run."""
    start = time.monotonic()
    reader = None
    if on_terminal:
        master, replica = pty.openpty()

        def drain():
            while True:
                try:
                    if not os.read(master, 65536):
                        break
                except OSError:
                    break

        reader = threading.Thread(target=drain)
        reader.start()
        err = replica
    else:
        err = subprocess.DEVNULL
    proc = subprocess.Popen([binary] + args, stdout=subprocess.DEVNULL, stderr=err, cwd=work)
    if on_terminal:
        os.close(replica)
    _, status, usage = os.wait4(proc.pid, 0)
    if reader:
        reader.join()
        os.close(master)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("crunchwell failed: " + " ".join(args))
    return usage.ru_utime + usage.ru_stime, wall

runs = 5
print("files: %d tiny BMPs in 100 folders, %d runs each, median shown%s"
      % (count, runs, ", standard error a terminal" if on_terminal else ""))
print("%-10s %14s %14s %12s" % ("workers", "CPU us/file", "wall us/file", "start-up ms"))
for label, jobs in (("-j 1", ["-j", "1"]), ("default", [])):
    base = statistics.median(cpu_of(jobs + ["one"])[0] for _ in range(runs))
    samples = [cpu_of(jobs + ["in"]) for _ in range(runs)]
    cpu = statistics.median(s[0] for s in samples)
    wall = statistics.median(s[1] for s in samples)
    print("%-10s %14.1f %14.1f %12.1f" % (label, (cpu - base) / (count - 1) * 1e6,
                                          wall / count * 1e6, base * 1e3))
PY
