#!/usr/bin/env bash
# The README's two commands on a tree without build directories: a copy of the source tree
# (the files git tracks or would track, as they are now) runs scripts/demo, then scripts/test's
# first stage on a few tests, over a build/ that a configure without tests and tool left behind.
# The test run must build and run those tests and close with their exact count. Then a build
# configured without the tool must have the other tests and build and run some. Last, test outcomes added to
# the copy (one passing, one failing, one skipped) and selections of them check the closing line
# and the exit status: a failure, no test run and only skipped tests fail.
#   check_fresh_tree.sh SOURCE_DIR WORK_DIR
# Skipped (77) without git or outside a git checkout, and inside another run of this check.
set -uo pipefail
src=$1 work=$2
if [ -n "${KEPMO_FRESH_TREE_CHECK:-}" ]; then echo "inside a run of this check: skipped"; exit 77; fi
export KEPMO_FRESH_TREE_CHECK=1
if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "no git checkout at $src: skipped"
  exit 77
fi
export KEPMO_JOBS=${KEPMO_JOBS:-$(nproc)}
tree=$work/tree
rm -rf "$work"
mkdir -p "$tree"
problems=0
fail() { echo "WRONG: $*"; problems=$((problems + 1)); }

# The tree: tracked files still present and untracked ones not ignored (no build directories).
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -xf - -C "$tree" || { echo "cannot copy $src"; exit 1; }

# run NAME COMMAND...: runs in the copy with its output in WORK_DIR/NAME.log, shown indented (so
# that no line of it reads as a line of this run's CTest); sets rc and last (the last line).
run() {
  local name=$1
  shift
  echo "== $name: $*"
  (cd "$tree" && "$@") >"$work/$name.log" 2>&1
  rc=$?
  tail -n 40 "$work/$name.log" | sed 's/^/    | /'
  last=$(tail -n 1 "$work/$name.log")
}

# ---- The README's commands --------------------------------------------------------------------
run demo scripts/demo examples/walk.dae
[ "$rc" -eq 0 ] || fail "scripts/demo exited with $rc"
if ! grep -q '^examples/walk.dae: parsed$' "$work/demo.log" || ! grep -q '^skeleton: 7 joints' "$work/demo.log"; then
  fail "scripts/demo did not show walk.dae's skeleton"
fi
[ ! -e "$tree/build" ] || fail "scripts/demo left a build/ behind"

# What an earlier configure may leave in build/'s cache: no tests, no tool, no example host.
run stale-cache cmake -S . -B build -DKEPMO_BUILD_TESTS=OFF -DKEPMO_BUILD_TOOLS=OFF -DKEPMO_BUILD_EXAMPLES=OFF
[ "$rc" -eq 0 ] || fail "the configure without tests failed"

# A few tests that need the tests, the tool and the example host.
selection='^(HostInvariantsWeights\.|ToolInspect\.TheWalkExamplesReadAsWritten$|example_host$)'
run test env KEPMO_QUICK=1 KEPMO_TEST_REGEX="$selection" scripts/test
[ "$rc" -eq 0 ] || fail "scripts/test exited with $rc"
# The listing is taken whole first: `ctest | grep -q` under pipefail fails whenever grep stops
# reading before ctest has written everything (ctest then dies of SIGPIPE).
listing=$(ctest --test-dir "$tree/build" -N -R "$selection")
listed=$(sed -n 's/^Total Tests: \([0-9]*\)$/\1/p' <<<"$listing")
for name in HostInvariantsWeights. ToolInspect.TheWalkExamplesReadAsWritten example_host; do
  grep -q ": $name" <<<"$listing" || fail "build/ has no test $name"
done
[ "${listed:-0}" -ge 3 ] || fail "the selection matches ${listed:-no} tests in build/"
[ "$last" = "tests: ${listed:-0} passed, 0 failed, 0 skipped" ] ||
  fail "closing line \"$last\", expected \"tests: ${listed:-0} passed, 0 failed, 0 skipped\""

# ---- Without the tool ----------------------------------------------------------------------
# The tests that do not run the tool are still there, and two of them build and run.
run no-tool-configure cmake -S . -B build-no-tool -DKEPMO_BUILD_TOOLS=OFF
[ "$rc" -eq 0 ] || fail "the configure without the tool failed"
run no-tool-build cmake --build build-no-tool -j"$KEPMO_JOBS" --target test_KEPMaths test_host_invariants
[ "$rc" -eq 0 ] || fail "the build without the tool failed"
run no-tool-tests ctest --test-dir build-no-tool --no-tests=error -j"$KEPMO_JOBS" -R '^(KEPMaths\.|HostInvariantsWeights\.)'
[ "$rc" -eq 0 ] || fail "the tests without the tool failed"
for target in test_tool test_render; do
  [ ! -d "$tree/build-no-tool/tests/CMakeFiles/$target.dir" ] || fail "build-no-tool/ has the target $target"
done
[ -d "$tree/build-no-tool/tests/CMakeFiles/test_parser.dir" ] || fail "build-no-tool/ has no target test_parser"

# ---- Outcomes of every kind -------------------------------------------------------------------
cat >>"$tree/tests/CMakeLists.txt" <<'EOF'
add_test(NAME canary_pass COMMAND true)
add_test(NAME canary_fail COMMAND false)
add_test(NAME canary_skip COMMAND sh -c "exit 77")
set_tests_properties(canary_skip PROPERTIES SKIP_RETURN_CODE 77)
EOF
# outcome REGEX EXIT CLOSING-LINE: EXIT is 0 or "non-zero".
outcome() {
  run "outcome-$(echo "$1" | tr -c 'a-z_\n' '-')" env KEPMO_QUICK=1 KEPMO_TEST_REGEX="$1" scripts/test
  if [ "$2" = 0 ]; then [ "$rc" -eq 0 ] || fail "-R '$1': exit status $rc, expected 0"
  else [ "$rc" -ne 0 ] || fail "-R '$1': exit status 0, expected non-zero"; fi
  [ "$last" = "$3" ] || fail "-R '$1': closing line \"$last\", expected \"$3\""
}
outcome '^canary_' non-zero "tests: 1 passed, 1 failed, 1 skipped"
outcome '^canary_(pass|skip)$' 0 "tests: 1 passed, 0 failed, 1 skipped"
outcome '^canary_skip$' non-zero "tests: 0 passed, 0 failed, 1 skipped"
outcome '^no_such_test$' non-zero "tests: 0 passed, 0 failed, 0 skipped"

if [ "$problems" -ne 0 ]; then
  echo "$problems wrong (the copy is kept in $tree)"
  exit 1
fi
rm -rf "$work"
echo "scripts/demo and scripts/test behave on a fresh tree"
