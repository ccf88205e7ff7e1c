#!/usr/bin/env bash
# The end-to-end harness keeps a failed case's logs where OSTREL_E2E_KEEP_LOGS says, as the
# DEP-8 class-rule test asks it to for AUTOPKGTEST_ARTIFACTS: the openbox case run on a viewer
# that exits at once (false) fails and leaves the X server's log and the viewer's output there;
# run on the real viewer it passes and leaves nothing.
#   test_e2e_keep_logs.sh E2E_WINDOW_MANAGER_PROGRAM VIEWER
set -uo pipefail
program="${1:?usage: test_e2e_keep_logs.sh e2e_test_window_manager viewer}"
viewer="${2:?usage: test_e2e_keep_logs.sh e2e_test_window_manager viewer}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run name viewer: the case on that viewer, its logs kept in $work/name; its status to STATUS.
run() {
  STATUS=0
  OSTREL_E2E_KEEP_LOGS="$work/$1" OSTREL_E2E_VIEWER="$2" "$program" \
    --gtest_filter=WindowManager.PerClassRuleTakesEffectOnTheRunningWindow >"$work/$1.out" 2>&1 ||
    STATUS=$?
}

run failing "$(command -v false)"
if ((STATUS == 0)); then
  fail "the case passed on a viewer that exits at once"
else
  for file in xvfb.log run-*/stdout run-*/stderr; do
    found="$(find "$work/failing" -path "*/$file" -type f 2>/dev/null | head -n 1)"
    [[ -n "$found" ]] || fail "the failed case kept no $file: $(find "$work/failing" -type f 2>/dev/null)"
  done
  grep -q "e2e: the logs of the failed tests are kept in $work/failing/" "$work/failing.out" ||
    fail "the failed case did not say where its logs are: $(tail -n 5 "$work/failing.out")"
fi

run passing "$viewer"
if ((STATUS != 0)); then
  fail "the case failed on the real viewer: $(tail -n 20 "$work/passing.out")"
elif [[ -e "$work/passing" ]]; then
  fail "a passing case kept logs: $(find "$work/passing")"
fi

((failures == 0)) && echo "ok: a failed case's logs are kept, a passing one's are not"
exit "$((failures > 0))"
