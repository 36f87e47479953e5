#!/usr/bin/env bash
# Runs every libFuzzer binary of a fuzz build at once for a set time and prints, per target, the
# duration, executions, executions per second, corpus growth and findings.
#
#   fuzz/run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]
#
# New inputs go to BUILD_DIR/fuzz-corpus/<target> (kept between runs); the committed seeds in
# fuzz/corpus/<target> are only read. Findings are written to BUILD_DIR/fuzz-findings/<target>/.
# Exits non-zero when any target has a finding or did not run.
#
# FUZZ_FORK=N runs each target as N worker processes (libFuzzer's -fork=N), for long campaigns on
# many cores: a finding is written and the campaign goes on (-ignore_crashes), the workers' new
# inputs are merged into the same corpus directory. FUZZ_ARGS adds libFuzzer flags to every target.
set -uo pipefail

build=${1:?usage: run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
source_dir=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$source_dir"/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

pids=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "no binary $binary" >&2
    exit 1
  fi
  corpus="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings/$target"
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "$source_dir/corpus/$target" ] && seeds=("$source_dir/corpus/$target")
  # -timeout: an input that takes ten seconds is a finding (hangs); -rss_limit_mb: so is a leak that
  # grows the process. The log keeps the whole libFuzzer output for a finding. One process alone
  # writes the corpus directory, so it need not reread it (-reload=0: that ran each new input again).
  mode=(-reload=0)
  [ -n "${FUZZ_FORK:-}" ] && mode=(-fork="$FUZZ_FORK" -ignore_crashes=1)
  # shellcheck disable=SC2086  # FUZZ_ARGS is a list of flags
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 "${mode[@]}" \
    ${FUZZ_ARGS:-} -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$build/fuzz-$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || true
done

printf '%-22s %8s %14s %10s %8s %8s  %s\n' target seconds executions exec/s corpus new findings
for target in "${targets[@]}"; do
  log="$build/fuzz-$target.log"
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  runs=$(stat number_of_executed_units)
  rate=$(stat average_exec_per_sec)
  added=$(stat new_units_added)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if [ -n "${FUZZ_FORK:-}" ]; then
    # The fork parent's last status line: "#RUNS: cov: .. corp: N exec/s RATE .. time: Ts ..".
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
    runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$last")
    rate=$(sed -n 's/.* exec\/s \([0-9]*\) .*/\1/p' <<<"$last")
    took=$(sed -n 's/.* time: \([0-9]*\)s .*/\1/p' <<<"$last")
    added=-
  fi
  corpus_size=$(find "$build/fuzz-corpus/$target" -type f | wc -l)
  found=$(find "$build/fuzz-findings/$target" -type f | wc -l)
  printf '%-22s %8s %14s %10s %8s %8s  %s\n' "$target" "${took:-?}" "${runs:-?}" "${rate:-?}" \
    "$corpus_size" "${added:-?}" "$found"
  if [ -z "$runs" ] || [ "$found" -ne 0 ]; then
    status=1
    echo "---- $target: $([ "$found" -ne 0 ] && echo "finding" || echo "did not finish"); end of $log:" >&2
    grep -E 'ERROR|invariant|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -20 >&2
    tail -5 "$log" >&2
  fi
done
exit $status
