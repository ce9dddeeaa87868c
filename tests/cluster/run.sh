#!/usr/bin/env bash
# A real batch scheduler on this machine alone: munged, slurmctld and slurmd
# started by this script (controller and node both localhost, loopback only,
# the machine's cores), a 4-task array of contrib/slurm/crunchwell-array.sbatch
# over a copy of samples/ and a few hundred generated images, then checks
# against one process over another copy of the same tree:
#   - every image was reported by exactly one task;
#   - the trees are byte-identical afterwards (same results, originals kept);
#   - the merged history totals equal the single run's;
#   - no temporary file is left.
# Needs root (the daemons run as root). Every daemon is stopped by its own pid
# when the script ends, whether the checks passed or not.
# With CLUSTER_EXTRA=FOLDER, that folder is copied into the tree too (the
# benchmark uses the image corpus). Prints wall time, CPU time and bytes of
# both runs.
#   usage: tests/cluster/run.sh [CRUNCHWELL_BINARY]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$(realpath "${1:-$root/build/crunchwell}")"
tasks=4

if [ "$(id -u)" -ne 0 ]; then
  echo "test-cluster: FAILED: needs root to start munged, slurmctld and slurmd (run it as root, or in a root container)" >&2
  exit 1
fi
for tool in munged mungekey slurmctld slurmd sbatch sinfo scontrol scancel python3; do
  command -v "$tool" >/dev/null || { echo "test-cluster: FAILED: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/crunchwell-cluster.XXXXXX)"
chmod 700 "$work"
pids=()
job=""
finish() {
  local status=$?
  trap - EXIT
  [ -n "$job" ] && SLURM_CONF="$work/slurm.conf" scancel "$job" 2>/dev/null || true
  # Last started, first stopped: slurmd, slurmctld, munged.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    local pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] && { echo "--- $(basename "$log") (last lines)"; tail -n 15 "$log"; }
    done >&2
    echo "test-cluster: FAILED" >&2
  else
    echo "test-cluster: passed"
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
fail() { echo "test-cluster: $*" >&2; exit 1; }

# Two free loopback ports for the controller and the node.
read -r ctld_port node_port < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
PY
)
cpus=$(nproc)
memory_mb=$(awk '/MemTotal/ { print int($2 / 1024 / 2) }' /proc/meminfo)

# --- munge, with its own key and socket
mungekey --create --keyfile="$work/munge.key" --force
chmod 600 "$work/munge.key"
munged --foreground --force --key-file="$work/munge.key" --socket="$work/munge.sock" \
  --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munge.seed" \
  --num-threads=2 >"$work/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/munge.sock" ] && break; sleep 0.1; done
[ -S "$work/munge.sock" ] || fail "munged did not start"

# --- slurm, loopback only
mkdir -p "$work/state" "$work/spool"
: >"$work/plugstack.conf"
cat >"$work/slurm.conf" <<CONF
ClusterName=crunchwelltest
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
AuthType=auth/munge
AuthInfo=socket=$work/munge.sock
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
PlugStackConfig=$work/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
MailProg=/bin/true
InactiveLimit=0
KillWait=5
MinJobAge=600
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory_mb State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$work/slurm.conf"
slurmctld -D -i -f "$SLURM_CONF" >"$work/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N localhost -f "$SLURM_CONF" >"$work/slurmd.out" 2>&1 &
pids+=($!)
state=""
for _ in $(seq 120); do
  state=$(sinfo -h -N -o %t 2>/dev/null | head -n 1 || true)
  [ "$state" = idle ] && break
  sleep 0.5
done
[ "$state" = idle ] || fail "the node did not come up (state '${state:-none}')"

# --- the tree: samples/ plus generated images in nested folders
mkdir -p "$work/tree"
cp -r "$root/samples/." "$work/tree/samples"
python3 - "$work/tree/generated" <<'PY'
import os, struct, sys, zlib
root = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
for i in range(300):
    w, h = 24 + i % 97, 16 + (i * 7) % 83
    colour = (2, 6, 0)[i % 3]
    channels = {0: 1, 2: 3, 6: 4}[colour]
    rows = b"".join(
        b"\0" + bytes(((x * (i + 3) + y * 5) // (1 + i % 4)) % 256 for x in range(w * channels))
        for y in range(h))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")
    folder = os.path.join(root, f"set-{i % 5}", f"sub-{i % 3}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"image-{i:03}.png"), "wb") as f:
        f.write(png)
PY
# Some JPEGs and GIFs from the generated pixels.
n=0
for png in "$work"/tree/generated/set-0/sub-*/image-0[0-4]*.png; do
  n=$((n + 1))
  convert "$png" -quality 95 "${png%.png}.jpg"
  [ $((n % 3)) -eq 0 ] && convert "$png" "${png%.png}.gif"
done
if [ -n "${CLUSTER_EXTRA:-}" ]; then cp -r "$CLUSTER_EXTRA/." "$work/tree/extra"; fi
images=$(find "$work/tree" -type f ! -path '*/.*' -regextype posix-extended \
  -iregex '.*\.(jpg|jpeg|jpe|png|gif|webp|avif|jxl|svg|tif|tiff|bmp|ico)$' | wc -l)
[ "$images" -ge 300 ] || fail "only $images images generated"
cp -a "$work/tree" "$work/single"
hidden_before=$(find "$work/tree" -name '.*' | wc -l)

# Each run timed: wall seconds, user and system CPU seconds.
cat >"$work/timed" <<SH
#!/bin/sh
exec /usr/bin/time -f '%e %U %S' -o "$work/time-\${SLURM_ARRAY_TASK_ID:-single}" "$bin" "\$@"
SH
chmod +x "$work/timed"

# --- one process
"$work/timed" --json --record --history-file "$work/single.jsonl" "$work/single" >"$work/single.json" 2>"$work/single.err" ||
  fail "the single run failed: $(tail -n 3 "$work/single.json")"

# --- the array job
per_task=$(( cpus / tasks > 0 ? cpus / tasks : 1 ))
started=$(date +%s.%N)
job=$(CRUNCHWELL="$work/timed" CRUNCHWELL_REPORTS="$work/reports" \
  sbatch --parsable --array=0-$((tasks - 1)) --cpus-per-task="$per_task" --mem-per-cpu=512M \
  --output="$work/task-%a.log" --chdir="$work" \
  "$root/contrib/slurm/crunchwell-array.sbatch" "$work/tree")
job=${job%%;*}
deadline=$((SECONDS + 240))
while squeue -h -j "$job" 2>/dev/null | grep -q .; do
  [ $SECONDS -lt $deadline ] || fail "array job $job did not finish within 240 s"
  sleep 0.2
done
ended=$(date +%s.%N)
job=""
for i in $(seq 0 $((tasks - 1))); do
  grep -q "exit 0" "$work/task-$i.log" || fail "task $i did not succeed: $(cat "$work/task-$i.log")"
done

# --- checks
CRUNCHWELL="$bin" bash "$root/contrib/slurm/crunchwell-merge.sh" "$work/reports" >"$work/merge.txt" ||
  fail "merge step: $(cat "$work/merge.txt")"
cat "$work/merge.txt"

paths() { # the files of --json reports, relative to their tree, sorted
  python3 - "$work" "$@" <<'PY' | LC_ALL=C sort
import json, sys
work = sys.argv[1]
for name in sys.argv[2:]:
    for line in open(name, encoding="utf-8"):
        record = json.loads(line)
        if record["type"] == "file":
            print(record["path"][len(work) + 1:].split("/", 1)[1])
PY
}
paths "$work/single.json" >"$work/single.paths"
paths "$work"/reports/task-*.json >"$work/array.paths"
[ "$(wc -l <"$work/single.paths")" -eq "$images" ] || fail "the single run reported $(wc -l <"$work/single.paths") of $images images"
grep -q '"failed":0' "$work/single.json" || fail "files failed in the single run"
dups=$(uniq -d "$work/array.paths" | wc -l)
# The merge step's totals against the single run's own totals line.
single_totals=$(grep '"type":"totals"' "$work/single.json" | grep -o '"bytes_before":[0-9]*,"bytes_after":[0-9]*')
grep -q "bytes: $(echo "$single_totals" | sed 's/"bytes_before":\([0-9]*\),"bytes_after":\([0-9]*\)/\1 before, \2 after/')" "$work/merge.txt" ||
  fail "merged byte totals differ from the single run's ($single_totals): $(grep bytes: "$work/merge.txt")"
[ "$dups" -eq 0 ] || fail "$dups image(s) processed by more than one task"
diff -u "$work/single.paths" "$work/array.paths" >/dev/null ||
  fail "the tasks together did not process every image once: $(diff "$work/single.paths" "$work/array.paths" | head -n 5)"
for i in $(seq 0 $((tasks - 1))); do
  grep -q '"type":"file"' "$work/reports/task-$i-of-$tasks.json" || fail "task $i processed no file"
done

hashes() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
diff <(hashes "$work/single") <(hashes "$work/tree") >"$work/tree.diff" ||
  fail "the array's tree differs from the single run's: $(head -n 5 "$work/tree.diff")"

totals() { # files, bytes before, bytes after per kind, from a history file
  sed 's/"t":[0-9]*,//' "$1" | python3 -c '
import json, sys
sums = {}
for line in sys.stdin:
    r = json.loads(line)
    s = sums.setdefault(r["f"], [0, 0, 0])
    s[0] += r["n"]; s[1] += r["b"]; s[2] += r["a"]
for kind in sorted(sums): print(kind, *sums[kind])'
}
diff <(totals "$work/single.jsonl") <(totals "$work/reports/history.jsonl") >"$work/totals.diff" ||
  fail "merged totals differ from the single run's: $(cat "$work/totals.diff")"
[ "$(wc -l <"$work/reports/history.jsonl")" -gt "$(wc -l <"$work/single.jsonl")" ] ||
  fail "the history holds fewer lines than one per task and kind"

hidden_after=$(find "$work/tree" -name '.*' | wc -l)
[ "$hidden_after" -eq "$hidden_before" ] || fail "temporary files left in the tree: $(find "$work/tree" -name '.*' | head -n 3)"
leftovers=$(find "$work/reports" -name '.*' ! -name '*.lock' | wc -l)
[ "$leftovers" -eq 0 ] || fail "temporary files left beside the history"
read -r single_wall single_user single_sys <"$work/time-single"
array_cpu=$(cat "$work"/time-[0-9]* | awk '{ s += $2 + $3 } END { printf "%.1f", s }')
array_slowest=$(cat "$work"/time-[0-9]* | awk '$1 > m { m = $1 } END { printf "%.1f", m }')
bytes=$(totals "$work/single.jsonl" | awk '{ b += $3; a += $4 } END { print b " -> " a }')
echo "figures: one process ($cpus workers): wall ${single_wall}s, CPU $(awk "BEGIN { printf \"%.1f\", $single_user + $single_sys }")s;" \
  "$tasks-task array ($per_task workers each): wall $(awk "BEGIN { printf \"%.1f\", $ended - $started }")s from submission" \
  "(slowest task ${array_slowest}s), CPU ${array_cpu}s; bytes $bytes in both"
echo "test-cluster: $images images, $tasks tasks of $per_task CPU(s) each on a loopback cluster of $cpus CPU(s)"
