#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS each with a corpus per target,
# seeded from the test fixtures and from the small files of the benchmark corpus
# of the kinds the target reads; prints one summary line per target. Crashes are
# kept in BUILD_DIR/findings/<target>/.
#   FUZZ_TARGETS   regex of target names to run (default: all)
#   FUZZ_JOBS      libFuzzer jobs per target (default 1)
#   FUZZ_PARALLEL  targets run at the same time (default 1, at most 4)
#   CRUNCHWELL_CORPUS  benchmark corpus (default /work/bench-corpus/corpus)
set -uo pipefail
build="$(cd "${1:?usage: run-fuzzers.sh BUILD_DIR SECONDS}" && pwd)"
seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${FUZZ_JOBS:-1}"
parallel="${FUZZ_PARALLEL:-1}"
[ "$parallel" -gt 4 ] && parallel=4
filter="${FUZZ_TARGETS:-.}"
bench_corpus="${CRUNCHWELL_CORPUS:-/work/bench-corpus/corpus}"

# Benchmark-corpus folders whose files seed a target.
seed_kinds() {
  case "$1" in
    detect_fuzz | probes_fuzz | pipelines_fuzz | process_file_fuzz) echo png jpeg gif webp svg tiff ico ;;
    metadata_fuzz) echo png jpeg ;;
    pngopt_fuzz) echo png ;;
    gif_fuzz) echo gif ;;
    containers_fuzz) echo ico tiff ;;
    svg_fuzz) echo svg ;;
    jxl_fuzz) echo jxl ;;
    *) ;;
  esac
}

seed() {
  local name="$1" corpus="$2"
  [ -n "$(ls -A "$corpus")" ] && return
  [ -d "$root/tests/fixtures" ] &&
    find "$root/tests/fixtures" -type f -size -256k -exec cp -t "$corpus" {} + 2>/dev/null
  for kind in $(seed_kinds "$name"); do
    [ -d "$bench_corpus/$kind" ] &&
      find "$bench_corpus/$kind" -type f -size -64k -exec cp -t "$corpus" {} + 2>/dev/null
  done
}

run_one() {
  local bin="$1" name corpus findings log rc execs crashes
  name="$(basename "$bin")"
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  seed "$name" "$corpus"
  log="$build/$name.log"
  # Each target in its own folder: with -jobs libFuzzer writes fuzz-N.log there.
  local work="$build/work/$name"
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && "$bin" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
    -jobs="$jobs" -workers="$jobs" -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$log" 2>&1)
  rc=$?
  # With -jobs the counts are in the per-job logs.
  execs=$(cat "$log" "$work"/fuzz-[0-9]*.log 2>/dev/null | grep -h 'stat::number_of_executed_units' |
    awk '{s+=$2} END {print s+0}')
  crashes=$(ls -A "$findings" | wc -l)
  echo "$name: ${execs} executions in ${seconds}s, ${crashes} finding(s), exit ${rc}"
  [ "$rc" -eq 0 ] && [ "$crashes" -eq 0 ]
}

status=0
pids=()
for bin in "$build"/*_fuzz; do
  [ -x "$bin" ] || continue
  [[ "$(basename "$bin")" =~ $filter ]] || continue
  run_one "$bin" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
