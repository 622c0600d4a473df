# shellcheck shell=bash
# Counting what a test run really ran, for scripts/test (sourced; tests/script checks it).
# Each function prints "PASSED FAILED SKIPPED" on one line.

# ctest_counts LOG: the tests of one CTest run, read from its console output, one result line per
# test. A test that was skipped (return code or output that its SKIP_ properties name) or is
# disabled counts as skipped, one that passed as passed, every other outcome (failed, timeout,
# crash, not run for a missing executable or a failed fixture) as failed. CTest's own closing
# line ("N% tests passed, F tests failed out of T", where skipped ones count as passed and
# disabled ones not at all) must agree with these counts; if it does not, or is missing while
# tests ran, the output cannot be counted: a message on stderr and status 1. No result line (as
# after "No tests were found!!!") gives "0 0 0".
ctest_counts() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      if ($0 ~ / Passed +[0-9.]+ sec$/) passed++
      else if ($0 ~ /\*\*\*Skipped +[0-9.]+ sec$/) skipped++
      else if ($0 ~ /\*\*\*Not Run \(Disabled\) +[0-9.]+ sec$/) disabled++
      else failed++
      next
    }
    /^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$/ {
      rest = $0
      sub(/^[0-9]+% tests passed, /, "", rest)
      split(rest, w, " ")
      summary_failed = w[1] + 0; summary_total = w[6] + 0; summary = 1
    }
    END {
      ran = passed + failed + skipped + disabled
      if (ran == 0) { print "0 0 0"; exit 0 }
      if (!summary) {
        print "ctest_counts: " ran " test results but no closing line from CTest" > "/dev/stderr"
        exit 1
      }
      if (passed + failed + skipped != summary_total || failed != summary_failed) {
        printf "ctest_counts: %d passed, %d failed, %d skipped, %d disabled, but CTest says %d failed out of %d\n", \
               passed, failed, skipped, disabled, summary_failed, summary_total > "/dev/stderr"
        exit 1
      }
      print passed + 0, failed + 0, skipped + disabled
    }' "$1"
}

# gtest_counts LOG STATUS: the tests of one GoogleTest binary's run, from its standard output and
# its exit status. Every test started ("[ RUN      ]") counts once: passed when it ended "OK",
# skipped when it ended "SKIPPED", failed otherwise, including the test a crash or a sanitizer
# report cut short. A non-zero status with no failed test (a report at exit, a crash before the
# first test) counts as one failure, so a failed run never reads "0 failed".
gtest_counts() {
  local counts passed failed skipped
  counts=$(awk '
    /^\[ RUN      \] / { ran++ }
    /^\[       OK \] .* \([0-9]+ ms\)$/ { ok++ }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { skipped++ }
    END { print ok + 0, ran - ok - skipped, skipped + 0 }' "$1")
  read -r passed failed skipped <<<"$counts"
  if [ "$2" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  echo "$passed $failed $skipped"
}

# stage_failure PASSED FAILED SKIPPED: why a stage with these counts fails (nothing when it
# passes): a failed test, or no test that ran to an end (none found, or every one skipped).
stage_failure() {
  if [ "$2" -gt 0 ]; then
    echo "$2 failed"
  elif [ $(($1 + $2)) -eq 0 ]; then
    if [ "$3" -gt 0 ]; then echo "ran no test: all $3 skipped"; else echo "ran no test"; fi
  fi
}

# pytest_counts LOG STATUS: the tests of one pytest run, from its closing line ("N passed, M
# failed, K skipped, E errors in Ts", any of them left out when none) and its exit status. Errors
# count as failed, xfailed as skipped, xpassed as passed. Status 5 (no tests collected) gives
# "0 0 0"; a non-zero status with no failed test, or a run without a closing line that did not
# exit 5, counts as one failure.
pytest_counts() {
  local counts passed failed skipped
  if [ "$2" -eq 5 ]; then
    echo "0 0 0"
    return
  fi
  counts=$(awk '
    /(passed|failed|skipped|error|errors|xfailed|xpassed|deselected|warnings?|no tests ran).* in [0-9.]+s/ { line = $0 }
    END {
      if (line == "") { print "none"; exit }
      gsub(/=/, "", line)
      n = split(line, parts, ",")
      p = f = s = 0
      for (i = 1; i <= n; i++) {
        split(parts[i], w, " ")
        if (w[2] == "passed" || w[2] == "xpassed") p += w[1]
        else if (w[2] == "failed" || w[2] == "error" || w[2] == "errors") f += w[1]
        else if (w[2] == "skipped" || w[2] == "xfailed") s += w[1]
      }
      print p, f, s
    }' "$1")
  if [ "$counts" = none ]; then
    echo "0 1 0"
    return
  fi
  read -r passed failed skipped <<<"$counts"
  if [ "$2" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  echo "$passed $failed $skipped"
}
