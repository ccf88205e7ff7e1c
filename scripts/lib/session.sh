#!/usr/bin/env bash
# Helpers for the scripts that run the built viewer on the NVML simulator under a private Xvfb
# (scripts/soak, scripts/valgrind, scripts/asan-run, scripts/screenshot, scripts/lib/cpu_run.sh, the
# package stage of scripts/test, also inside the clean root it installs the package in).
# Sourced after common.sh, not run.

SESSION_DIR=""  # temp directory of this run: scenario, logs
XVFB_PID=""
VIEWER_PID=""   # the viewer (or the tool wrapping it) while it runs
VIEWER_STATUS="" # its exit status once reaped: a number, 128 + signal when killed
SESSION_SCREEN="1280x1024x24" # Xvfb's screen; a script may change it before session_begin

# Idempotent: it runs from the signal traps and again from the exit trap.
session_cleanup() {
  if [[ -n "$VIEWER_PID" ]]; then
    kill -KILL "$VIEWER_PID" 2>/dev/null || true
    wait "$VIEWER_PID" 2>/dev/null || true
    VIEWER_PID=""
  fi
  if [[ -n "$XVFB_PID" ]]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
  [[ -n "$SESSION_DIR" ]] && rm -rf "$SESSION_DIR"
  SESSION_DIR=""
  return 0
}

# session_signalled signal: cleans up, then dies of the same signal, so that the caller (a
# shell, CI) sees the interruption rather than a normal exit. The exit trap still runs, with
# whatever clean-up a script added to it.
session_signalled() {
  session_cleanup
  trap - "$1"
  kill -s "$1" "$BASHPID" # this shell, also when it is a subshell of a bigger script
  exit $((128 + $(kill -l "$1")))
}

# session_begin: a temp directory and a private Xvfb with one screen of SESSION_SCREEN (DISPLAY
# is exported), both removed at exit. SIGINT or SIGTERM to the script ends the viewer and Xvfb
# at once too: a signal sent to the script alone reaches neither, and a viewer started in the
# background ignores SIGINT until it installs its own handler.
session_begin() {
  SESSION_DIR="$(mktemp -d "${TMPDIR:-/tmp}/ostrel-session.XXXXXX")"
  trap session_cleanup EXIT
  trap 'session_signalled INT' INT
  trap 'session_signalled TERM' TERM
  # Xvfb picks a free display itself and writes its number to the pipe, so parallel runs
  # never collide on a display number; it writes it once it listens, and a client connecting
  # from then on waits in the queue until the server serves it.
  # -noreset: by default an X server resets when its last client leaves, and the reset closes
  # every connection not yet through its handshake. A short-lived client (xdotool polling for
  # the window) leaving while the viewer connects would shut the viewer out ("no X server
  # answers there"), seen on a loaded machine. -audit 2 logs each client's connection and
  # disconnection, for the log a failure shows (show_viewer_log).
  local fd display_number=""
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 "$SESSION_SCREEN" -nolisten tcp -noreset -audit 2 \
    >"$SESSION_DIR/xvfb.log" 2>&1 &
  XVFB_PID=$!
  if ! read -r -t 30 -u "$fd" display_number || [[ -z "$display_number" ]]; then
    log "Xvfb did not start:"
    cat "$SESSION_DIR/xvfb.log" >&2
    return 1
  fi
  exec {fd}<&-
  export DISPLAY=":$display_number"
  # Mesa's software renderer; the machines this runs on have no GPU.
  export LIBGL_ALWAYS_SOFTWARE=1
}

# moving_scenario gpus: a simulator scenario of that many GPUs with a sine wave on every
# reading, periods differing per GPU, so the samples and the picture keep changing.
moving_scenario() {
  local n="$1" i sep=""
  printf '{"gpus": ['
  for ((i = 0; i < n; i++)); do
    printf '%s\n {"name": "Soak GPU %d",
  "utilization_gpu": {"wave": {"min": 0, "max": 100, "period_s": %d}},
  "utilization_memory": {"wave": {"min": 5, "max": 95, "period_s": %d}},
  "temperature_c": {"wave": {"min": 35, "max": 92, "period_s": %d}},
  "power_usage_mw": {"wave": {"min": 30000, "max": 350000, "period_s": %d}},
  "fan_speed_pct": {"wave": {"min": 20, "max": 100, "period_s": %d}},
  "memory_used_bytes": {"wave": {"min": 536870912, "max": 25232932864, "period_s": %d}},
  "memory_total_bytes": 25769803776,
  "enforced_power_limit_mw": {"wave": {"min": 250000, "max": 300000, "period_s": 9}},
  "slowdown_temp_c": {"wave": {"min": 88, "max": 95, "period_s": 9}}}' \
      "$sep" "$i" $((3 + i)) $((5 + i)) $((7 + i)) $((2 + i)) $((11 + i)) $((13 + i))
    sep=","
  done
  printf ']}\n'
}

# launch_viewer build_dir scenario [command prefix...] [-- viewer options...]: starts
# build_dir/ostrel on the simulator of that build playing the scenario file (empty: the
# simulator's built-in scenario, whatever the caller's environment says), optionally under a
# tool (valgrind ..., env VAR=value ...). VIEWER_PID is the viewer itself when the prefix execs
# it. Its stdout goes to $SESSION_DIR/viewer.out, its stderr to $SESSION_DIR/viewer.log.
launch_viewer() {
  local build="$1" scenario="$2"
  shift 2
  local prefix=() options=()
  while (($# > 0)) && [[ "$1" != -- ]]; do
    prefix+=("$1")
    shift
  done
  (($# > 0)) && shift
  options=("$@")
  local sim=(env -u NVML_SIM_SCENARIO)
  [[ -n "$scenario" ]] && sim=(env NVML_SIM_SCENARIO="$scenario")
  LD_LIBRARY_PATH="$build/tools/nvml-sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "${sim[@]}" ${prefix[@]+"${prefix[@]}"} "$build/ostrel" ${options[@]+"${options[@]}"} \
    >"$SESSION_DIR/viewer.out" 2>"$SESSION_DIR/viewer.log" &
  VIEWER_PID=$!
}

# start_viewer build_dir gpus [command prefix...]: starts build_dir/ostrel on the simulator of
# that build with a moving scenario of `gpus` GPUs, optionally under a tool (valgrind ...).
start_viewer() {
  local build="$1" gpus="$2"
  shift 2
  moving_scenario "$gpus" >"$SESSION_DIR/scenario.json"
  launch_viewer "$build" "$SESSION_DIR/scenario.json" "$@"
}

# viewer_running: whether the viewer has not exited yet (a zombie counts as exited).
viewer_running() {
  [[ -n "$VIEWER_PID" && -r "/proc/$VIEWER_PID/stat" ]] || return 1
  local state
  state="$(sed 's/.*) //' "/proc/$VIEWER_PID/stat" 2>/dev/null | cut -d' ' -f1)"
  [[ -n "$state" && "$state" != Z ]]
}

# reap_viewer: collects the exited viewer's status into VIEWER_STATUS.
reap_viewer() {
  local rc=0
  wait "$VIEWER_PID" || rc=$?
  VIEWER_STATUS="$rc"
  VIEWER_PID=""
}

# stop_viewer timeout_s: SIGTERM, then waits up to timeout_s for the exit. Returns 1 (after a
# SIGKILL) if the viewer does not exit in time.
stop_viewer() {
  local timeout_s="$1" waited=0
  kill -TERM "$VIEWER_PID"
  while viewer_running; do
    if ((waited >= timeout_s * 10)); then
      log "the viewer did not exit within $timeout_s s of SIGTERM"
      kill -KILL "$VIEWER_PID" 2>/dev/null || true
      reap_viewer
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  reap_viewer
}

# check_clean_close: the reaped viewer exited with status 0 and logged "NVML shutdown" and
# "Exiting." exactly once each. Prints what is wrong and returns 1 otherwise.
check_clean_close() {
  local ok=0 shutdowns exits
  shutdowns="$(grep -c 'INFO: NVML shutdown$' "$SESSION_DIR/viewer.log" || true)"
  exits="$(grep -c 'INFO: Exiting\.$' "$SESSION_DIR/viewer.log" || true)"
  if [[ "$VIEWER_STATUS" != 0 ]]; then
    log "the viewer exited with status $VIEWER_STATUS, not 0"
    ok=1
  fi
  if [[ "$shutdowns" != 1 || "$exits" != 1 ]]; then
    log "expected one 'NVML shutdown' and one 'Exiting.', got $shutdowns and $exits"
    ok=1
  fi
  return "$ok"
}

# show_viewer_log: the last lines of the viewer's stderr and of the X server's log (with each
# client's connection and disconnection), and whether the server still runs, for a failure
# report.
show_viewer_log() {
  log "viewer log (last 40 lines):"
  tail -n 40 "$SESSION_DIR/viewer.log" >&2 || true
  [[ -n "$XVFB_PID" ]] || return 0
  local state
  state="$(sed 's/.*) //' "/proc/$XVFB_PID/stat" 2>/dev/null | cut -d' ' -f1)" || true
  if [[ -n "$state" && "$state" != Z ]]; then
    log "the log of Xvfb on $DISPLAY, still running (last 40 lines):"
  else
    log "the log of Xvfb on $DISPLAY, which has exited (last 40 lines):"
  fi
  tail -n 40 "$SESSION_DIR/xvfb.log" >&2 || true
}

# smoke_run binary [nvml_sim_dir]: the viewer opens its window under its title, logs its start,
# and closes with status 0 on a real `q` key press. With nvml_sim_dir it runs on two simulated
# GPUs (the simulator library there). Without, it runs with no LD_LIBRARY_PATH on the
# libnvidia-ml.so.1 the linker finds: NVIDIA's own on a machine without NVIDIA's kernel driver,
# which must answer Driver Not Loaded, so that the log is exactly the no-GPU one. Needs
# session_begin's Xvfb, and xdotool.
smoke_run() {
  local binary="$1" sim_dir="${2:-}" title="Ostrel (NVML) - Multi-GPU" wid="" _
  local run=(env -u LD_LIBRARY_PATH -u NVML_SIM_SCENARIO)
  if [[ -n "$sim_dir" ]]; then
    moving_scenario 2 >"$SESSION_DIR/scenario.json"
    run=(env NVML_SIM_SCENARIO="$SESSION_DIR/scenario.json"
      LD_LIBRARY_PATH="$sim_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
  fi
  "${run[@]}" "$binary" >"$SESSION_DIR/viewer.out" 2>"$SESSION_DIR/viewer.log" &
  VIEWER_PID=$!
  # A bound on a hang, not a timing requirement. The window is named before it is mapped, and
  # X refuses the focus to a window not yet viewable: only a mapped one is taken.
  for _ in $(seq 300); do
    viewer_running || break
    wid="$(xdotool search --onlyvisible --name "^Ostrel \(NVML\) - Multi-GPU\$" 2>/dev/null | head -n 1)" || true
    [[ -n "$wid" ]] && break
    sleep 0.1
  done
  if [[ -z "$wid" ]]; then
    log "no window titled '$title'"
    show_viewer_log
    return 1
  fi
  if ! xdotool windowfocus --sync "$wid" key q; then
    log "xdotool could not press q in the viewer's window $wid"
    show_viewer_log
    return 1
  fi
  for _ in $(seq 300); do
    viewer_running || break
    sleep 0.1
  done
  if viewer_running; then
    log "the viewer did not exit on q"
    show_viewer_log
    return 1
  fi
  reap_viewer
  local logged
  logged="$(sed 's/^[0-9-]* [0-9:,]* //' "$SESSION_DIR/viewer.log")"
  if [[ -z "$sim_dir" ]]; then
    local expected="ERROR: NVML initialization failed: Driver Not Loaded
ERROR: No NVIDIA GPUs detected or NVML unavailable.
INFO: Exiting."
    if [[ "$logged" != "$expected" || "$VIEWER_STATUS" != 0 ]]; then
      log "on NVIDIA's library without its driver: status $VIEWER_STATUS, expected 0 and the log:"
      printf '%s\n' "$expected" >&2
      show_viewer_log
      return 1
    fi
    return 0
  fi
  local line
  for line in 'INFO: NVML initialized' 'INFO: Monitoring GPUs: 0(Soak GPU 0), 1(Soak GPU 1)'; do
    if ! grep -qxF -- "$line" <<<"$logged"; then
      log "the viewer did not log '$line'"
      show_viewer_log
      return 1
    fi
  done
  check_clean_close || { show_viewer_log; return 1; }
}
