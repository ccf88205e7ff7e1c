#!/usr/bin/env bash
# Whole-process cost of a running viewer at slow polling intervals: CPU seconds per second of run
# time and frames drawn per second (a preloaded swap counter) for --poll-interval 0.04, 0.25, 0.5,
# 1 and 2 s, each with the default --fps 60 and with a cap that matches the interval (two frame
# decisions per poll: --fps 2 at --poll-interval 1, at least 1). Above 0.5 s the values drawn go
# stale before the next poll and every frame decision redraws them (the scheduler's rule), so
# the cap, not the interval, sets the frame rate there. One simulated GPU with constant
# readings, under a private Xvfb with Mesa's software renderer, whose drawing counts as the
# viewer's own CPU time.
# Usage: bench/slow_poll_cpu.sh [seconds per run, default 20] [GPUs, default 1]
set -euo pipefail
# shellcheck source=SCRIPTDIR/../scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../scripts/lib/session.sh
source "$OSTREL_ROOT/scripts/lib/session.sh"

seconds="${1:-20}"
gpus="${2:-1}"
warmup=2
ensure_deps "${TEST_DEPS[@]}"
BUILD_TARGETS="ostrel nvml_sim frame_counter" configure_build build -DOSTREL_BENCH=ON >&2
build="$OSTREL_ROOT/build"
SESSION_SCREEN=1024x768x24
session_begin
tmp="$SESSION_DIR"

pause() {
  sleep "$1" &
  wait $!
}

scenario() {
  local n="$1" i sep=""
  printf '{"gpus": ['
  for ((i = 0; i < n; i++)); do
    printf '%s{"name": "GPU %d", "utilization_gpu": 40, "utilization_memory": 20,
      "temperature_c": 60, "power_usage_mw": 150000, "fan_speed_pct": 45,
      "memory_used_bytes": 4294967296, "memory_total_bytes": 25769803776,
      "enforced_power_limit_mw": 300000, "slowdown_temp_c": 90}' "$sep" "$i"
    sep=","
  done
  printf ']}\n'
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# measure <poll interval> <fps>: one run; prints "cpu frames".
measure() {
  local poll="$1" fps="$2"
  rm -f "$tmp/frames"
  local start end t0 t1 c0 c1
  start=$(date +%s.%N)
  launch_viewer "$build" "$tmp/scenario.json" env OSTREL_FRAME_COUNT_FILE="$tmp/frames" \
    LD_PRELOAD="$build/tools/frame-counter/libostrel-frame-counter.so" -- \
    --poll-interval "$poll" --fps "$fps"
  local pid=$VIEWER_PID
  pause "$warmup"
  t0=$(date +%s.%N)
  c0=$(cpu_ticks "$pid")
  pause "$seconds"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "$pid")
  stop_viewer 10 || true
  end=$(date +%s.%N)
  # The counter writes its total at exit: frames over the whole run, start-up and close
  # included, so the rate is taken over the same span.
  local frames
  frames=$(cat "$tmp/frames" 2>/dev/null || echo 0)
  awk -v c0="$c0" -v c1="$c1" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v frames="$frames" \
    -v start="$start" -v end="$end" 'BEGIN {
      printf "%.4f %.1f\n", (c1 - c0) / hz / (t1 - t0), frames / (end - start) }'
}

# Two frame decisions per poll, at least the cap's floor of 1 and at most the default 60.
matching_fps() {
  awk -v p="$1" 'BEGIN { f = 2 / p; if (f < 1) f = 1; if (f > 60) f = 60; printf "%g", f }'
}

scenario "$gpus" >"$tmp/scenario.json"
printf '| --poll-interval | --fps | CPU %% of a core | frames per s |\n'
printf '|---|---|---|---|\n'
for poll in 0.04 0.25 0.5 1 2; do
  for fps in 60 "$(matching_fps "$poll")"; do
    read -r cpu frames < <(measure "$poll" "$fps")
    printf '| %s | %s | %s | %s |\n' "$poll" "$fps" \
      "$(awk -v c="$cpu" 'BEGIN { printf "%.1f", c * 100 }')" "$frames"
  done
done
