# shellcheck shell=bash
# Steps and their summaries, written and read in one place.
#
# A step's command reports to the step through files in the folder named
# by STEP_RESULTS (set for the command by step; unset when a script runs on
# its own): "summary", its closing line (steps_report); "skipped", when it
# did not run for want of tools; and the test runners' own result files,
# GoogleTest's XML and CTest's JUnit (steps_ctest), which
# scripts/lib/test_results.py reads. No result is read back from what a
# command prints; only the fuzzer's final statistics are, which libFuzzer
# writes nowhere else.
#
# A script that runs as one step of scripts/test (scripts/test-windows,
# scripts/test-windows-scenarios) keeps its own summary lines and ends with
# its closing line:
#
#   summary_add LINE          keeps a line for the summary.
#   summary_fail NAME         marks NAME as failed.
#   summary_close TAIL [EXTRA]
#                             says every kept line, then the closing line,
#                             "NAME: summary: passed; TAIL EXTRA" (EXTRA
#                             only when nothing failed) or "NAME: summary:
#                             FAILED F...; TAIL" with status 1.
#   summary_line TEXT...      says "NAME: summary: TEXT", the closing line
#                             of a script that keeps no lines, and gives
#                             TEXT to the enclosing step (summary_close
#                             uses it).
#   steps_skipped             tells the enclosing step that the script was
#                             skipped (windows_tools_give_up does).
#
# Such a script defines say (NAME: before each message) before using these.
#
# scripts/test and scripts/check-fresh-debian run the steps:
#
#   step NAME COMMAND...      runs the command, its output shown and kept,
#                             and records its result, counts and time; a
#                             failed step does not stop the later ones.
#   steps_ctest ARGUMENTS...  ctest with ARGUMENTS, its results written
#                             where the step reads them.
#   steps_summary             prints the table of every step and the total,
#                             reports it to an enclosing step, and returns 1
#                             when any step failed.
#   steps_remove_logs         removes the steps' logs and results: for the
#                             script's EXIT trap.

summary_lines=()
summary_failed=()

summary_add() { summary_lines+=("$1"); }
summary_fail() { summary_failed+=("$1"); }

# Gives `text` to the enclosing step as its counts.
steps_report() {
  [[ -z ${STEP_RESULTS:-} ]] || printf '%s\n' "$1" >"$STEP_RESULTS/summary"
}

summary_line() {
  say "summary: $*"
  steps_report "$*"
}

steps_skipped() {
  [[ -z ${STEP_RESULTS:-} ]] || : >"$STEP_RESULTS/skipped"
}

summary_close() {
  local tail=$1 extra=${2:-} line
  for line in "${summary_lines[@]}"; do say "$line"; done
  if ((${#summary_failed[@]} > 0)); then
    say "FAILED: ${summary_failed[*]}" >&2
    summary_line "FAILED ${summary_failed[*]}; $tail"
    return 1
  fi
  summary_line "passed; $tail$extra"
}

steps_logs=
steps_started=$SECONDS
steps_rows=()
steps_failed=0
steps_passed=0
steps_skipped_count=0

steps_remove_logs() {
  [[ -z $steps_logs ]] || rm -rf "$steps_logs"
}

steps_ctest() {
  ctest "$@" --output-junit "$STEP_RESULTS/ctest.xml"
}

# The counts a step's command left in `results`: its closing line, else its
# test runners' tallies; for the fuzzer, which writes no results file, the
# final statistics it prints.
steps_counts_of() {
  local log=$1 results=$2 line
  if [[ -f $results/summary ]]; then
    head -n 1 "$results/summary"
  elif compgen -G "$results/*.xml" >/dev/null; then
    "$(dirname "${BASH_SOURCE[0]}")/test_results.py" --words "$results"
  else
    line=$(grep -E '^stat::number_of_executed_units: ' "$log" | tail -n 1)
    [[ -z $line ]] || echo "${line#stat::number_of_executed_units: } inputs run"
  fi
}

step() {
  local name=$1 begun=$SECONDS status=0 result counts log results
  shift
  [[ -n $steps_logs ]] || steps_logs=$(mktemp -d "${TMPDIR:-/tmp}/test-logs-XXXXXX")
  log=$steps_logs/${#steps_rows[@]}.log
  results=$steps_logs/${#steps_rows[@]}.results
  mkdir "$results"
  echo "=== $name"
  STEP_RESULTS=$results "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  counts=$(steps_counts_of "$log" "$results") || true
  if ((status != 0)); then
    result="FAILED ($status)"
    steps_failed=$((steps_failed + 1))
  elif [[ -f $results/skipped ]]; then
    result=skipped
    steps_skipped_count=$((steps_skipped_count + 1))
  else
    result=passed
    steps_passed=$((steps_passed + 1))
  fi
  steps_rows+=("$(printf '%-42s %-11s %6d s  %s' "$name" "$result" $((SECONDS - begun)) "$counts")")
}

steps_summary() {
  local row
  echo
  echo "=== Summary"
  for row in "${steps_rows[@]}"; do echo "  $row"; done
  printf '  %-42s %-11s %6d s\n' total "$( ((steps_failed)) && echo FAILED || echo passed)" \
    $((SECONDS - steps_started))
  steps_report "$( ((steps_failed)) && echo FAILED || echo passed); ${#steps_rows[@]} steps:\
 $steps_passed passed, $steps_skipped_count skipped, $steps_failed failed"
  ((steps_failed == 0))
}
