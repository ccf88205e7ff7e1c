#!/usr/bin/env bash
# check_exports.sh against two builds of the viewer: the real one, which it must pass, and one
# linked without the program's own XMapWindow, which it must refuse, naming the binary and the
# symbol. Usage: test_check_exports.sh VIEWER VIEWER_WITHOUT_THE_EXPORT
set -uo pipefail

check="$(dirname "${BASH_SOURCE[0]}")/check_exports.sh"
good="$1" bad="$2" failed=0

if ! out="$(bash "$check" "$good" 2>&1)"; then
  echo "FAIL: check_exports.sh refused $good: $out"
  failed=1
fi

out="$(bash "$check" "$bad" 2>&1)"
status=$?
if [[ "$status" -ne 1 ]]; then
  echo "FAIL: check_exports.sh gave status $status on $bad, expected 1: $out"
  failed=1
elif [[ "$out" != *"$bad does not export XMapWindow"* ]]; then
  echo "FAIL: check_exports.sh on $bad did not name the binary and XMapWindow: $out"
  failed=1
fi

out="$(bash "$check" /nonexistent/ostrel 2>&1)"
status=$?
if [[ "$status" -ne 2 ]]; then
  echo "FAIL: check_exports.sh gave status $status on a missing file, expected 2: $out"
  failed=1
fi

((failed == 0)) && echo "check_exports.sh: passes $good, refuses $bad"
exit "$failed"
