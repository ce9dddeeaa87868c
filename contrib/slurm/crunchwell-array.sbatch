#!/bin/bash
# One task of a Slurm array job: crunchwell over its part of a shared tree.
# Every task sees the same tree and keeps the files whose path (relative to the
# tree) hashes into its part, so N tasks process every file exactly once.
#
#   sbatch --array=0-15 --cpus-per-task=8 --mem=8G \
#       crunchwell-array.sbatch /shared/photos [crunchwell options…]
#   sbatch --dependency=afterany:JOBID crunchwell-merge.sh /shared/photos.crunchwell
#
# Settings from the environment (sbatch passes it on):
#   CRUNCHWELL          the program (default: crunchwell on the PATH)
#   CRUNCHWELL_REPORTS  folder for the per-task reports, one JSON object a line
#                       (default: TREE.crunchwell)
#   CRUNCHWELL_HISTORY  shared history file (default: $CRUNCHWELL_REPORTS/history.jsonl)
#
#SBATCH --job-name=crunchwell
#SBATCH --cpus-per-task=4
#SBATCH --mem-per-cpu=1G
#SBATCH --output=crunchwell-%A_%a.log
set -euo pipefail

tree=${1:?usage: sbatch --array=0-N crunchwell-array.sbatch TREE [crunchwell options...]}
shift
crunchwell=${CRUNCHWELL:-crunchwell}
reports=${CRUNCHWELL_REPORTS:-${tree%/}.crunchwell}
history=${CRUNCHWELL_HISTORY:-$reports/history.jsonl}

# Part INDEX of COUNT, whatever the array's first index (0-15 or 1-16). Parts
# must be contiguous: a sparse array (0,2,5) or a step (0-15:2) would leave
# files out, so it is refused.
first=${SLURM_ARRAY_TASK_MIN:?not a task of an array job (use sbatch --array=0-N)}
index=$((SLURM_ARRAY_TASK_ID - first))
count=$((SLURM_ARRAY_TASK_MAX - first + 1))
if [ "$count" -ne "${SLURM_ARRAY_TASK_COUNT:-$count}" ]; then
  echo "crunchwell-array: the array must be one contiguous range (got ${SLURM_ARRAY_TASK_COUNT} tasks over $first-$SLURM_ARRAY_TASK_MAX)" >&2
  exit 2
fi

# Workers and memory from the task's allocation.
threads=${SLURM_CPUS_PER_TASK:-$(nproc)}
memory_mb=
if [ -n "${SLURM_MEM_PER_NODE:-}" ]; then
  memory_mb=$SLURM_MEM_PER_NODE
elif [ -n "${SLURM_MEM_PER_CPU:-}" ]; then
  memory_mb=$((SLURM_MEM_PER_CPU * threads))
fi
limit=()
# A tenth is left to what the estimates do not see (allocator slack, the
# report), so that the task stays inside its allocation.
[ -n "$memory_mb" ] && limit=(--memory-limit "$((memory_mb * 9 / 10))M")

mkdir -p "$reports"
report="$reports/task-$index-of-$count.json"
status=0
"$crunchwell" --shard "$index/$count" --threads "$threads" "${limit[@]}" \
  --json --record --history-file "$history" "$@" "$tree" >"$report" || status=$?
echo "crunchwell-array: part $index/$count, $threads worker(s)${memory_mb:+, ${memory_mb} MB}, exit $status, report $report" >&2
exit "$status"
