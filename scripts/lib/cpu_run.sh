#!/usr/bin/env bash
# Helpers for the benchmarks that time the whole running viewer (bench/steady_cpu.sh,
# bench/slow_poll_cpu.sh): the build, the session, constant readings, and one run measured for
# CPU time and frames drawn. Sourced, not run; it sources common.sh and session.sh itself.
# shellcheck disable=SC2034 # build, tmp, warmup and RUN_* are for the scripts that source this

# shellcheck source=SCRIPTDIR/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# shellcheck source=SCRIPTDIR/session.sh
source "$OSTREL_ROOT/scripts/lib/session.sh"

warmup=2 # seconds a run settles before it is measured
build="$OSTREL_ROOT/build"
tmp=""

# cpu_run_begin: builds the viewer, the simulator and the frame counter, and starts a session
# (Xvfb with Mesa's software renderer, whose drawing counts as the viewer's own CPU time). The
# session's traps end the viewer and Xvfb on Ctrl-C, a termination or any exit.
cpu_run_begin() {
  ensure_deps "${TEST_DEPS[@]}"
  BUILD_TARGETS="ostrel nvml_sim frame_counter" configure_build build -DOSTREL_BENCH=ON >&2
  SESSION_SCREEN=1024x768x24
  session_begin
  tmp="$SESSION_DIR"
}

# pause seconds: a sleep that an interrupt cuts short, so the traps run at once rather than
# after the sleep.
pause() {
  sleep "$1" &
  wait $!
}

# constant_gpu <separator> <index>: one simulated GPU of a scenario, with constant readings.
constant_gpu() {
  printf '%s{"name": "GPU %d", "utilization_gpu": 40, "utilization_memory": 20,
    "temperature_c": 60, "power_usage_mw": 150000, "fan_speed_pct": 45,
    "memory_used_bytes": 4294967296, "memory_total_bytes": 25769803776,
    "enforced_power_limit_mw": 300000, "slowdown_temp_c": 90}' "$1" "$2"
}

# constant_scenario <gpus>: a scenario of that many simulated GPUs with constant readings.
constant_scenario() {
  local i sep=""
  printf '{"gpus": ['
  for ((i = 0; i < $1; i++)); do
    constant_gpu "$sep" "$i"
    sep=","
  done
  printf ']}\n'
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# timed_run <build dir> <scenario file> [VAR=value...] [-- viewer options...]: one run of the
# viewer with the swap counter preloaded, `warmup` seconds and then `seconds` measured. Sets
# RUN_CPU, CPU seconds per second of the measured span; RUN_FRAMES, frames drawn; RUN_SPAN,
# seconds from launch to exit. The counters write their totals when the viewer exits, so
# frames (and any count the caller's variables ask for) cover the whole run, start-up and close
# included, and a rate is taken over RUN_SPAN.
timed_run() {
  local dir="$1" scenario="$2"
  shift 2
  rm -f "$tmp/frames"
  local start end t0 t1 c0 c1 pid
  start=$(date +%s.%N)
  # env execs the viewer, so VIEWER_PID is the viewer's own process.
  launch_viewer "$dir" "$scenario" env OSTREL_FRAME_COUNT_FILE="$tmp/frames" \
    LD_PRELOAD="$build/tools/frame-counter/libostrel-frame-counter.so" "$@"
  pid=$VIEWER_PID
  pause "$warmup"
  t0=$(date +%s.%N)
  c0=$(cpu_ticks "$pid")
  pause "${seconds:?the seconds measured per run, set by the script}"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "$pid")
  stop_viewer 10 || true
  end=$(date +%s.%N)
  RUN_FRAMES=$(cat "$tmp/frames" 2>/dev/null || echo 0)
  read -r RUN_CPU RUN_SPAN < <(awk -v c0="$c0" -v c1="$c1" -v hz="$hz" -v t0="$t0" -v t1="$t1" \
    -v start="$start" -v end="$end" 'BEGIN {
      printf "%.9f %.9f\n", (c1 - c0) / hz / (t1 - t0), end - start }')
}
