#!/bin/bash
# Totals of a whole array job, from the per-task reports and the shared
# history that crunchwell-array.sbatch writes:
#
#   crunchwell-merge.sh REPORTS_FOLDER [HISTORY_FILE]
#
# Prints the files and exact bytes of all tasks together (from their --json
# reports) and crunchwell's own summary of the shared history. Exits 1 when a
# file was processed by more than one task (the tree changed under the job, or
# the tasks saw different trees), when a task's report has no totals (it did
# not finish), or when any file failed.
set -euo pipefail
reports=${1:?usage: crunchwell-merge.sh REPORTS_FOLDER [HISTORY_FILE]}
history=${2:-${CRUNCHWELL_HISTORY:-$reports/history.jsonl}}
crunchwell=${CRUNCHWELL:-crunchwell}

shopt -s nullglob
tasks=("$reports"/task-*-of-*.json)
[ ${#tasks[@]} -gt 0 ] || { echo "no task reports in $reports" >&2; exit 1; }

# Each report holds one {"type":"file",…} line per file and a final
# {"type":"totals",…} line; the totals are summed, the paths checked for
# files that two tasks both processed.
awk -v tasks="${#tasks[@]}" '
  function number(name,   at) {
    if (match($0, "\"" name "\":[0-9]+")) return substr($0, RSTART + length(name) + 3, RLENGTH - length(name) - 3) + 0
    return 0
  }
  /"type":"file"/ {
    if (match($0, /"path":"([^"\\]|\\.)*"/)) {
      path = substr($0, RSTART + 8, RLENGTH - 9)
      if (seen[path]++) { again++; print "processed by two tasks: " path > "/dev/stderr" }
    }
  }
  /"type":"totals"/ {
    ended++
    files += number("files"); compressed += number("compressed"); unchanged += number("unchanged")
    failed += number("failed"); before += number("bytes_before"); after += number("bytes_after")
  }
  END {
    printf "%d task report(s): %d file(s), %d compressed, %d left as they are, %d failed\n", tasks, files, compressed, unchanged, failed
    printf "bytes: %d before, %d after, %d saved\n", before, after, before - after
    if (ended < tasks) { printf "%d report(s) without totals: a task did not finish\n", tasks - ended; bad = 1 }
    if (again > 0) { printf "%d file(s) processed by more than one task\n", again; bad = 1 }
    if (failed > 0 || bad) exit 1
  }' "${tasks[@]}" || status=$?

if [ -f "$history" ]; then
  "$crunchwell" history --history-file "$history" --period all
fi
exit "${status:-0}"
