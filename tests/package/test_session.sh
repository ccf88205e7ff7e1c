#!/usr/bin/env bash
# The private X server of scripts/lib/session.sh, which the package checks, soak, valgrind and
# the sanitized run start the viewer on:
# - it keeps its state when its last client leaves: a server that resets then closes the
#   connection of a client still in its handshake, which shut a viewer out while xdotool polled
#   for its window;
# - a viewer that opens no window has its smoke run fail with the viewer's own log and the
#   server's, which names each client that connected, so such a failure explains itself.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/session.sh
source "$root/scripts/lib/session.sh"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# shellcheck disable=SC2119 # session_begin takes no arguments
session_begin

# A root window property set by one client is still there for the next, once the first has
# left and the server had no client at all: a reset would have deleted it.
xprop -root -f _OSTREL_SESSION_TEST 8s -set _OSTREL_SESSION_TEST kept
got="$(xprop -root _OSTREL_SESSION_TEST)"
if [[ "$got" == '_OSTREL_SESSION_TEST(STRING) = "kept"' ]]; then
  echo "ok: the X server keeps its state when its last client leaves"
else
  fail "the X server reset when its last client left: the property reads '$got'"
fi

# A viewer that says why it cannot open a window and exits, as one shut out by its X server.
viewer="$SESSION_DIR/viewer-without-window"
cat >"$viewer" <<'EOF'
#!/bin/sh
echo "ERROR: Cannot open a window on the X display '$DISPLAY': the stand-in never opens one" >&2
exit 1
EOF
chmod +x "$viewer"
report="$SESSION_DIR/report"
if smoke_run "$viewer" 2>"$report"; then
  fail "a smoke run passed with a viewer that opens no window"
fi
for wanted in "no window titled 'Ostrel (NVML) - Multi-GPU'" \
  "the stand-in never opens one" \
  "the log of Xvfb on $DISPLAY, still running" \
  "connected from local host"; do
  if grep -qF -- "$wanted" "$report"; then
    echo "ok: the failed smoke run shows: $wanted"
  else
    fail "the failed smoke run does not show '$wanted'; it printed:"
    cat "$report"
  fi
done

# Once the server has gone, the report says so.
kill "$XVFB_PID"
wait "$XVFB_PID" 2>/dev/null || true
show_viewer_log 2>"$report"
if grep -qF "the log of Xvfb on $DISPLAY, which has exited" "$report"; then
  echo "ok: the report says when the X server has exited"
else
  fail "the report does not say the X server has exited; it printed: $(cat "$report")"
fi
((failures == 0))
