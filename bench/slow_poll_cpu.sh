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
# shellcheck source=SCRIPTDIR/../scripts/lib/cpu_run.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/cpu_run.sh"

seconds="${1:-20}"
gpus="${2:-1}"
cpu_run_begin


# measure <poll interval> <fps>: one run; prints "cpu frames".
measure() {
  timed_run "$build" "$tmp/scenario.json" -- --poll-interval "$1" --fps "$2"
  awk -v cpu="$RUN_CPU" -v frames="$RUN_FRAMES" -v span="$RUN_SPAN" 'BEGIN {
      printf "%.4f %.1f\n", cpu, frames / span }'
}

# Two frame decisions per poll, at least the cap's floor of 1 and at most the default 60.
matching_fps() {
  awk -v p="$1" 'BEGIN { f = 2 / p; if (f < 1) f = 1; if (f > 60) f = 60; printf "%g", f }'
}

constant_scenario "$gpus" >"$tmp/scenario.json"
printf '| --poll-interval | --fps | CPU %% of a core | frames per s |\n'
printf '|---|---|---|---|\n'
for poll in 0.04 0.25 0.5 1 2; do
  for fps in 60 "$(matching_fps "$poll")"; do
    read -r cpu frames < <(measure "$poll" "$fps")
    printf '| %s | %s | %s | %s |\n' "$poll" "$fps" \
      "$(awk -v c="$cpu" 'BEGIN { printf "%.1f", c * 100 }')" "$frames"
  done
done
