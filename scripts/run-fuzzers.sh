#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS each, one after another, with a
# corpus per target seeded from the test fixtures; prints one summary line per
# target. Crashes are kept in BUILD_DIR/findings/<target>/.
set -uo pipefail
build="${1:?usage: run-fuzzers.sh BUILD_DIR SECONDS}"
seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${FUZZ_JOBS:-1}"
status=0
for bin in "$build"/*_fuzz; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  if [ -z "$(ls -A "$corpus")" ] && [ -d "$root/tests/fixtures" ]; then
    find "$root/tests/fixtures" -type f -size -256k -exec cp -t "$corpus" {} + 2>/dev/null
  fi
  log="$build/$name.log"
  "$bin" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
    -jobs="$jobs" -workers="$jobs" -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$log" 2>&1
  rc=$?
  execs=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{s+=$2} END {print s+0}')
  crashes=$(ls -A "$findings" | wc -l)
  echo "$name: ${execs} executions in ${seconds}s, ${crashes} finding(s), exit ${rc}"
  [ "$rc" -eq 0 ] && [ "$crashes" -eq 0 ] || status=1
done
exit $status
