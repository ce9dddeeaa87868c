#!/usr/bin/env bash
# Whether reporting in input order costs the batch wall time: the same dry
# run over a folder with two builds, alternated, each several times, and the
# per-file overhead on many tiny files. Usage:
#   bench/report_order.sh OLD_BINARY NEW_BINARY FOLDER [RUNS] [JOBS]
set -euo pipefail
old=$1 new=$2 folder=$3 runs=${4:-3} jobs=${5:-8}
python3 - "$old" "$new" "$folder" "$runs" "$jobs" <<'PY'
import statistics, subprocess, sys, time
old, new, folder, runs, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
times = {old: [], new: []}
for _ in range(runs):
    for binary in (old, new):
        start = time.monotonic()
        subprocess.run([binary, "-n", "-j", jobs, folder], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        times[binary].append(time.monotonic() - start)
o, n = statistics.median(times[old]), statistics.median(times[new])
print("completion order: median %.2f s of %s" % (o, ["%.2f" % t for t in times[old]]))
print("input order:      median %.2f s of %s" % (n, ["%.2f" % t for t in times[new]]))
print("input order / completion order: %.3f" % (n / o))
PY
