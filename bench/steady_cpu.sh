#!/usr/bin/env bash
# Whole-process cost of a running viewer: CPU seconds per second of run time, polls per second
# (from the NVML simulator's trace) and frames drawn per second (from a preloaded swap counter),
# for 1, 4 and 16 simulated GPUs with constant and with moving readings. Runs under a private
# Xvfb with Mesa's software renderer, whose drawing counts as the viewer's own CPU time.
# Usage: bench/steady_cpu.sh [seconds per run, default 20]
set -euo pipefail
# shellcheck source=SCRIPTDIR/../scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../scripts/lib/session.sh
source "$OSTREL_ROOT/scripts/lib/session.sh"

seconds="${1:-20}"
warmup=2
ensure_deps
BUILD_TARGETS="ostrel nvml_sim frame_counter" configure_build build >&2
build="$OSTREL_ROOT/build"
# The session's traps end the viewer and Xvfb on Ctrl-C, a termination or any exit.
SESSION_SCREEN=1024x768x24
session_begin
tmp="$SESSION_DIR"

# pause seconds: a sleep that an interrupt cuts short, so the traps run at once rather than
# after the sleep.
pause() {
  sleep "$1" &
  wait $!
}

# scenario <constant|moving> <gpus>
scenario() {
  local mode="$1" n="$2" i sep=""
  printf '{"gpus": ['
  for ((i = 0; i < n; i++)); do
    if [[ "$mode" == constant ]]; then
      printf '%s{"name": "GPU %d", "utilization_gpu": 40, "utilization_memory": 20,
        "temperature_c": 60, "power_usage_mw": 150000, "fan_speed_pct": 45,
        "memory_used_bytes": 4294967296, "memory_total_bytes": 25769803776,
        "enforced_power_limit_mw": 300000, "slowdown_temp_c": 90}' "$sep" "$i"
    else
      printf '%s{"name": "GPU %d",
        "utilization_gpu": {"wave": {"min": 0, "max": 100, "period_s": 7}},
        "utilization_memory": {"wave": {"min": 5, "max": 60, "period_s": 11}},
        "temperature_c": {"wave": {"min": 40, "max": 85, "period_s": 13}},
        "power_usage_mw": {"wave": {"min": 50000, "max": 300000, "period_s": 5}},
        "fan_speed_pct": {"wave": {"min": 30, "max": 80, "period_s": 17}},
        "memory_used_bytes": {"wave": {"min": 1073741824, "max": 21474836480, "period_s": 19}},
        "memory_total_bytes": 25769803776,
        "enforced_power_limit_mw": 300000, "slowdown_temp_c": 90}' "$sep" "$i"
    fi
    sep=","
  done
  printf ']}\n'
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

printf '| readings | GPUs | CPU s per s | polls per s | frames per s |\n'
printf '|---|---|---|---|---|\n'

# The floor under any loop that never sleeps longer than 5 ms: a bare loop of 5 ms sleeps,
# nothing else, measured the same way on this machine.
floor=$(perl -MTime::HiRes=nanosleep,time -e '
  my $t0 = time; nanosleep(5e6) for 1 .. $ARGV[0] * 200;
  my @c = times; printf "%.4f", ($c[0] + $c[1]) / (time - $t0)' "$seconds")
printf '| (a bare loop of 5 ms sleeps) | 0 | %s | - | - |\n' "$floor"
for mode in constant moving; do
  for n in 1 4 16; do
    scenario "$mode" "$n" >"$tmp/scenario.json"
    rm -f "$tmp/trace" "$tmp/frames"
    # env execs the viewer, so VIEWER_PID is the viewer's own process.
    launch_viewer "$build" "$tmp/scenario.json" env NVML_SIM_TRACE="$tmp/trace" \
      OSTREL_FRAME_COUNT_FILE="$tmp/frames" \
      LD_PRELOAD="$build/tools/frame-counter/libostrel-frame-counter.so"
    pid=$VIEWER_PID
    pause "$warmup"
    t0=$(date +%s.%N)
    c0=$(cpu_ticks "$pid")
    pause "$seconds"
    t1=$(date +%s.%N)
    c1=$(cpu_ticks "$pid")
    # The frame counter writes its count when the viewer exits.
    stop_viewer 10 || true
    frames=$(cat "$tmp/frames" 2>/dev/null || echo 0)
    # The trace is stamped on the monotonic clock: count the polls of GPU 0 in the measured
    # window, counted from the first NVML call.
    polls=$(awk -v w="$warmup" -v s="$seconds" 'NR == 1 {f = $1}
      $2 == "nvmlDeviceGetUtilizationRates" && $3 == 0 && $1 >= f + w && $1 < f + w + s {n++}
      END {print n + 0}' "$tmp/trace")
    awk -v c0="$c0" -v c1="$c1" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v polls="$polls" \
      -v frames="$frames" -v mode="$mode" -v n="$n" -v total="$((seconds + warmup))" 'BEGIN {
        printf "| %s | %d | %.4f | %.1f | %.1f |\n", mode, n, (c1 - c0) / hz / (t1 - t0),
          polls / (t1 - t0), frames / total }'
  done
done
