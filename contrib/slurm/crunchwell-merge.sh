#!/bin/bash
# Totals of a whole array job, from the per-task reports and the shared
# history that crunchwell-array.sbatch writes:
#
#   crunchwell-merge.sh REPORTS_FOLDER [HISTORY_FILE]
#
# Prints how many files each kind of report line counts over all tasks, the
# exact bytes before and after from the history, and crunchwell's own summary
# of that history. Exits 1 when a file was reported by more than one task
# (the tree changed under the job, or the tasks saw different trees) or when
# any file failed.
set -euo pipefail
reports=${1:?usage: crunchwell-merge.sh REPORTS_FOLDER [HISTORY_FILE]}
history=${2:-${CRUNCHWELL_HISTORY:-$reports/history.jsonl}}
crunchwell=${CRUNCHWELL:-crunchwell}

shopt -s nullglob
tasks=("$reports"/task-*-of-*.txt)
[ ${#tasks[@]} -gt 0 ] || { echo "no task reports in $reports" >&2; exit 1; }

# Report lines are "MARK PATH  details"; the totals line and notes are skipped.
awk -v tasks="${#tasks[@]}" '
  /^(✓|•|✗) / {
    mark = $1
    path = substr($0, length(mark) + 2)
    cut = index(path, "  ")
    if (cut > 0) path = substr(path, 1, cut - 1)
    count[mark]++
    if (seen[path]++) { again++; print "reported twice: " path > "/dev/stderr" }
  }
  END {
    printf "%d task report(s): %d file(s), %d compressed, %d already optimal, %d failed\n",
      tasks, count["✓"] + count["•"] + count["✗"], count["✓"], count["•"], count["✗"]
    if (again > 0) { printf "%d file(s) reported by more than one task\n", again; exit 1 }
    if (count["✗"] > 0) exit 1
  }' "${tasks[@]}" || status=$?

if [ -f "$history" ]; then
  # One line per task and kind: {"v":1,"t":…,"f":"png","n":3,"b":1460,"a":172}
  awk '
    function field(name,   m) {
      if (match($0, "\"" name "\":[0-9]+")) return substr($0, RSTART + length(name) + 3, RLENGTH - length(name) - 3) + 0
      return 0
    }
    { n += field("n"); b += field("b"); a += field("a") }
    END { printf "history: %d file(s), %d bytes before, %d bytes after, %d saved\n", n, b, a, b - a }
  ' "$history"
  "$crunchwell" history --history-file "$history" --period all
fi
exit "${status:-0}"
