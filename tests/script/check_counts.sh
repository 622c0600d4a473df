#!/usr/bin/env bash
# The counting of scripts/test (scripts/lib/test-counts.sh) against real runs: a small CTest
# project with one test of every outcome CTest has, run on selections of them, and a GoogleTest
# binary of the build run with filters; then outputs that no real run gives here (a crash in the
# middle of a GoogleTest run, a sanitizer report at exit, CTest output that does not add up).
#   check_counts.sh WORK_DIR GTEST_BINARY
set -uo pipefail
work=$1 gtest_binary=$2
source "$(dirname "$0")/../../scripts/lib/test-counts.sh"
rm -rf "$work"
mkdir -p "$work/project"
problems=0

# expect WHAT EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then
    echo "ok: $1: $3"
  else
    echo "WRONG: $1: expected \"$2\", got \"$3\""
    problems=$((problems + 1))
  fi
}

# ---- CTest ------------------------------------------------------------------------------------
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(counts NONE)
enable_testing()
add_test(NAME ok_a COMMAND true)
add_test(NAME ok_b COMMAND true)
add_test(NAME fail_exit COMMAND false)
add_test(NAME skip_code COMMAND sh -c "exit 77")
add_test(NAME skip_output COMMAND sh -c "echo '[  SKIPPED ] 1 test'")
add_test(NAME disabled COMMAND true)
add_test(NAME missing_exe COMMAND /nonexistent/kepmo-test-program)
add_test(NAME timeout COMMAND sleep 20)
add_test(NAME crash COMMAND sh -c "kill -SEGV $$")
add_test(NAME setup_fails COMMAND false)
add_test(NAME needs_setup COMMAND true)
add_test(NAME fake_result COMMAND sh -c "echo '  1/1 Test  #1: other ......   Passed    0.01 sec'; exit 1")
set_tests_properties(skip_code PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(skip_output PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test")
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
set_tests_properties(timeout PROPERTIES TIMEOUT 1)
set_tests_properties(setup_fails PROPERTIES FIXTURES_SETUP counts_fixture)
set_tests_properties(needs_setup PROPERTIES FIXTURES_REQUIRED counts_fixture)
EOF
cmake -S "$work/project" -B "$work/build" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }

# ctest_case REGEX EXPECTED: EXPECTED is "PASSED FAILED SKIPPED", or "cannot count".
ctest_case() {
  local log=$work/ctest.log counts
  ctest --test-dir "$work/build" --output-on-failure --no-tests=error -j4 -R "$1" >"$log" 2>&1
  counts=$(ctest_counts "$log" 2>"$work/counts.err") || counts="cannot count"
  expect "ctest -R '$1'" "$2" "$counts"
  [ "$counts" != "cannot count" ] || grep -q '^ctest_counts: ' "$work/counts.err" ||
    expect "ctest -R '$1' says why it cannot count" "a reason" "$(cat "$work/counts.err")"
}
ctest_case '^ok_' "2 0 0"
ctest_case '^(ok_a|skip_code|skip_output|disabled)$' "1 0 3"
ctest_case '^(ok_a|fail_exit|missing_exe|timeout|crash)$' "1 4 0"
ctest_case '^(setup_fails|needs_setup)$' "0 2 0"
ctest_case '^(ok|fail|skip|disabled|missing|timeout|crash|setup|needs)' "2 6 3"
ctest_case '^no_such_test$' "0 0 0"
# A result line in a failed test's output must not be counted as a test of this run.
ctest_case '^(ok_a|fake_result)$' "cannot count"

# Output cut off before CTest's closing line, and a closing line that disagrees.
ctest_case_text() {
  local counts
  counts=$(ctest_counts <(printf '%b' "$2") 2>/dev/null) || counts="cannot count"
  expect "CTest output: $1" "$3" "$counts"
}
ctest_case_text "no closing line" ' 1/2 Test  #1: a ....   Passed    0.01 sec\n' "cannot count"
ctest_case_text "closing line of another count" \
  ' 1/1 Test  #1: a ....   Passed    0.01 sec\n\n100% tests passed, 0 tests failed out of 2\n' "cannot count"
ctest_case_text "closing line, one skipped" \
  ' 1/2 Test  #1: a ....   Passed    0.01 sec\n 2/2 Test  #2: b ....***Skipped   0.01 sec\n\n100% tests passed, 0 tests failed out of 2\n' \
  "1 0 1"

# ---- GoogleTest -------------------------------------------------------------------------------
gtest_case() {
  local log=$work/gtest.log status=0
  "$gtest_binary" --gtest_filter="$1" >"$log" 2>&1 || status=$?
  expect "$(basename "$gtest_binary") --gtest_filter='$1'" "$2" "$(gtest_counts "$log" "$status")"
}
first=$("$gtest_binary" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1; exit }')
gtest_case "no_such_suite.*" "0 0 0"
gtest_case "$first" "1 0 0"

gtest_case_text() {
  expect "GoogleTest output: $1" "$4" "$(gtest_counts <(printf '%b' "$2") "$3")"
}
ok='[ RUN      ] S.A\n[       OK ] S.A (3 ms)\n'
gtest_case_text "a crash in the second test" "${ok}[ RUN      ] S.B\n" 134 "1 1 0"
gtest_case_text "a report at exit after passing tests" "$ok$ok" 66 "2 1 0"
gtest_case_text "a crash before the first test" "" 139 "0 1 0"
gtest_case_text "a skipped test and its listing" \
  "${ok}[ RUN      ] S.B\n[  SKIPPED ] S.B (0 ms)\n[  PASSED  ] 1 test.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] S.B\n" 0 "1 0 1"
gtest_case_text "a failed parameterised test and its listing" \
  "[ RUN      ] P/S.A/0\n[  FAILED  ] P/S.A/0, where GetParam() = 4 (1 ms)\n[  FAILED  ] P/S.A/0, where GetParam() = 4\n" 1 "0 1 0"

# ---- pytest (the Python package's stages) -----------------------------------------------------
# Real runs of a small test file with every outcome, with Debian's Python when it has pytest.
if /usr/bin/python3 -c "import pytest" 2>/dev/null; then
  mkdir -p "$work/pytest"
  cat >"$work/pytest/test_outcomes.py" <<'PYTEST'
import pytest

def test_ok_a(): pass
def test_ok_b(): pass
def test_fail(): assert False
@pytest.mark.skip(reason="skipped")
def test_skip(): pass
@pytest.fixture
def broken(): raise RuntimeError("setup fails")
def test_setup_error(broken): pass
@pytest.mark.xfail(strict=False)
def test_xfail(): assert False
@pytest.mark.xfail(strict=False)
def test_xpass(): pass
PYTEST
  pytest_case() {
    local expected=$1 log=$work/pytest.log status=0
    shift
    (cd "$work/pytest" && /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" test_outcomes.py) >"$log" 2>&1 ||
      status=$?
    expect "pytest $*" "$expected" "$(pytest_counts "$log" "$status")"
  }
  pytest_case "2 0 0" -k ok_
  pytest_case "3 2 2" -k "ok_ or fail or skip or setup_error or xfail or xpass"
  pytest_case "0 0 1" -k skip
  pytest_case "0 0 0" -k no_such_test
else
  echo "note: no pytest for /usr/bin/python3: pytest's real runs are not checked"
fi

pytest_case_text() {
  expect "pytest output: $1" "$4" "$(pytest_counts <(printf '%b' "$2") "$3")"
}
pytest_case_text "all passed" '....\n4 passed in 0.10s\n' 0 "4 0 0"
pytest_case_text "verbose closing line" \
  '==== 3 failed, 470 passed, 2 skipped, 1 error, 4 warnings in 4.23s ====\n' 1 "470 4 2"
pytest_case_text "no tests collected" 'no tests ran in 0.01s\n' 5 "0 0 0"
pytest_case_text "a crash of the interpreter" '....Fatal Python error: Segmentation fault\n' 139 "0 1 0"
pytest_case_text "a failed status with every test passed" '5 passed in 1.00s\n' 1 "5 1 0"

# ---- What fails a stage -----------------------------------------------------------------------
expect "verdict on 5 passed, 0 failed, 2 skipped" "" "$(stage_failure 5 0 2)"
expect "verdict on 5 passed, 1 failed, 0 skipped" "1 failed" "$(stage_failure 5 1 0)"
expect "verdict on no test" "ran no test" "$(stage_failure 0 0 0)"
expect "verdict on only skipped tests" "ran no test: all 3 skipped" "$(stage_failure 0 0 3)"

[ "$problems" -eq 0 ] || { echo "$problems wrong"; exit 1; }
