#!/usr/bin/env bash
# Whole-process cost of a running viewer: CPU seconds per second of run time, polls per second
# (from the NVML simulator's call counts) and frames drawn per second (from a preloaded swap
# counter), for 1, 4 and 16 simulated GPUs with constant readings, moving readings, and constant
# readings under a real driver's NVML call costs (the simulator's "driver" preset). Runs under a
# private Xvfb with Mesa's software renderer, whose drawing counts as the viewer's own CPU time.
# Usage: bench/steady_cpu.sh [seconds per run, default 20] [another ostrel binary]
# With a second viewer, every row is measured for both in turn (before-and-after figures).
set -euo pipefail
# shellcheck source=SCRIPTDIR/../scripts/lib/cpu_run.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/cpu_run.sh"

seconds="${1:-20}"
other="${2:-}"
if [[ -n "$other" && ! -x "$other" ]]; then
  log "not an executable: $other"
  exit 2
fi
cpu_run_begin

# scenario <constant|moving|driver> <gpus>; driver: constant readings at a driver's call costs.
scenario() {
  local mode="$1" n="$2" i sep=""
  [[ "$mode" == driver ]] && printf '{"call_cost_us": "driver", ' || printf '{'
  printf '"gpus": ['
  for ((i = 0; i < n; i++)); do
    if [[ "$mode" != moving ]]; then
      constant_gpu "$sep" "$i"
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

# The other viewer runs from a build directory of its own that shares this build's simulator.
viewers=("$build")
if [[ -n "$other" ]]; then
  mkdir -p "$tmp/other"
  ln -s "$(realpath "$other")" "$tmp/other/ostrel"
  ln -s "$build/tools" "$tmp/other/tools"
  viewers+=("$tmp/other")
fi
viewer_name() { [[ "$1" == "$build" ]] && echo "this build" || echo "$other"; }

# measure <build dir> <mode> <gpus>: one run; prints "cpu polls frames".
measure() {
  local dir="$1" mode="$2" n="$3"
  scenario "$mode" "$n" >"$tmp/scenario.json"
  rm -f "$tmp/counts"
  # Polls are counted by the simulator in memory and written at exit: a trace line per call
  # would cost what it measures.
  timed_run "$dir" "$tmp/scenario.json" NVML_SIM_COUNTS="$tmp/counts"
  local util
  util=$(awk '$1 == "nvmlDeviceGetUtilizationRates" {print $2}' "$tmp/counts" 2>/dev/null)
  # One utilization query per GPU per poll.
  awk -v cpu="$RUN_CPU" -v util="${util:-0}" -v n="$n" -v frames="$RUN_FRAMES" \
    -v span="$RUN_SPAN" 'BEGIN {
      printf "%.4f %.1f %.1f\n", cpu, util / n / span, frames / span }'
}

header='| readings | GPUs | CPU s per s | polls per s | frames per s | NVML ms per poll |'
((${#viewers[@]} > 1)) && header="| viewer $header"
printf '%s\n' "$header"
printf '%s\n' "$(sed 's/[^|]*|/---|/g; s/^---//' <<<"$header")"

# The floor under any loop that never sleeps longer than 5 ms: a bare loop of 5 ms sleeps,
# nothing else, measured the same way on this machine.
floor=$(perl -MTime::HiRes=nanosleep,time -e '
  my $t0 = time; nanosleep(5e6) for 1 .. $ARGV[0] * 200;
  my @c = times; printf "%.4f", ($c[0] + $c[1]) / (time - $t0)' "$seconds")
row_prefix() { ((${#viewers[@]} > 1)) && printf '| %s ' "$(viewer_name "$1")" || true; }
printf '%s| (a bare loop of 5 ms sleeps) | 0 | %s | - | - | - |\n' "$(row_prefix "$build")" "$floor"
declare -A constant_cpu
for mode in constant moving driver; do
  for n in 1 4 16; do
    for dir in "${viewers[@]}"; do
      read -r cpu polls frames < <(measure "$dir" "$mode" "$n")
      # NVML's share of a poll: the CPU a driver's costs add to the same constant run, per poll.
      per_poll=-
      if [[ "$mode" == constant ]]; then
        constant_cpu["$dir/$n"]="$cpu"
      elif [[ "$mode" == driver ]]; then
        per_poll=$(awk -v a="$cpu" -v b="${constant_cpu["$dir/$n"]}" -v p="$polls" \
          'BEGIN { printf "%.2f", (p > 0 ? (a - b) / p * 1000 : 0) }')
      fi
      printf '%s| %s | %d | %s | %s | %s | %s |\n' "$(row_prefix "$dir")" "$mode" "$n" "$cpu" \
        "$polls" "$frames" "$per_poll"
    done
  done
done
