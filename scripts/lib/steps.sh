# shellcheck shell=bash
# Steps and their summaries, written and read in one place.
#
# A script that runs as one step of scripts/test (scripts/test-windows,
# scripts/test-windows-scenarios) keeps its own summary lines and ends with
# the line scripts/test reads back:
#
#   summary_add LINE          keeps a line for the summary.
#   summary_fail NAME         marks NAME as failed.
#   summary_close TAIL [EXTRA]
#                             says every kept line, then the closing line,
#                             "NAME: summary: passed; TAIL EXTRA" (EXTRA
#                             only when nothing failed) or "NAME: summary:
#                             FAILED F...; TAIL" with status 1.
#
# Such a script defines say (NAME: before each message) before using these.
#
# scripts/test runs the steps:
#
#   step NAME COMMAND...      runs the command, its output shown and kept,
#                             and records its result, counts and time; a
#                             failed step does not stop the later ones. A
#                             step that says "NAME: SKIPPED" (as
#                             windows_tools_give_up does) is recorded as
#                             skipped.
#   steps_summary             prints the table of every step and the total,
#                             and returns 1 when any step failed.

summary_lines=()
summary_failed=()

summary_add() { summary_lines+=("$1"); }
summary_fail() { summary_failed+=("$1"); }

summary_close() {
  local tail=$1 extra=${2:-} line
  for line in "${summary_lines[@]}"; do say "$line"; done
  if ((${#summary_failed[@]} > 0)); then
    say "FAILED: ${summary_failed[*]}" >&2
    say "summary: FAILED ${summary_failed[*]}; $tail"
    return 1
  fi
  say "summary: passed; $tail$extra"
}

steps_logs=
steps_started=$SECONDS
steps_rows=()
steps_failed=0

# The counts a step's output gives: the closing line of summary_close
# (before any ctest tally inside the step), ctest's tally, or the fuzzer's
# final statistics.
steps_counts_of() {
  local log=$1 line
  line=$(grep -E '^[a-z-]+: summary: ' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    sed -E 's/^[a-z-]+: summary: //' <<<"$line"
    return
  fi
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2 tests, \1 failed/' \
      <<<"$line"
    return
  fi
  line=$(grep -E '^stat::number_of_executed_units: ' "$log" | tail -n 1)
  [[ -z $line ]] || echo "${line#stat::number_of_executed_units: } inputs run"
}

step() {
  local name=$1 begun=$SECONDS status=0 result counts log
  shift
  if [[ -z $steps_logs ]]; then
    steps_logs=$(mktemp -d "${TMPDIR:-/tmp}/test-logs-XXXXXX")
    trap 'rm -rf "$steps_logs"' EXIT
  fi
  log=$steps_logs/${#steps_rows[@]}.log
  echo "=== $name"
  "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  counts=$(steps_counts_of "$log")
  if ((status != 0)); then
    result="FAILED ($status)"
    steps_failed=1
  elif grep -qE '^[a-z-]+: SKIPPED' "$log"; then
    result=skipped
  else
    result=passed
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
  return "$steps_failed"
}
