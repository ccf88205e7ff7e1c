#!/usr/bin/env bash
# The idle loop's cost in a running viewer: one simulated GPU with constant readings, so after
# the first frames the viewer only polls and waits. First its user and system CPU seconds per
# second for a span of its steady state, then, for a second span, every system call it makes,
# counted by strace: an idle pass ends in exactly one wait (ppoll, or a plain clock_nanosleep),
# so calls per pass are the calls divided by the waits. Several binaries are measured in turn.
# Usage: bench/idle_syscalls.sh [seconds per span, default 6] [ostrel binary...]
# (default: build/ostrel)
set -euo pipefail
# shellcheck source=SCRIPTDIR/../scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../scripts/lib/session.sh
source "$OSTREL_ROOT/scripts/lib/session.sh"

seconds="${1:-6}"
shift || true
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$OSTREL_ROOT/build/ostrel")
command -v strace >/dev/null || { log "needs strace (Debian package strace)"; exit 2; }
build="$OSTREL_ROOT/build"
[[ -e "$build/tools/nvml-sim/libnvidia-ml.so.1" ]] ||
  { log "build the simulator first: cmake --build build --target nvml_sim"; exit 2; }

SESSION_SCREEN=1024x768x24
session_begin
cat >"$SESSION_DIR/scenario.json" <<'JSON'
{"gpus": [{"name": "GPU 0", "utilization_gpu": 40, "utilization_memory": 20, "temperature_c": 60,
  "power_usage_mw": 150000, "fan_speed_pct": 45, "memory_used_bytes": 4294967296,
  "memory_total_bytes": 25769803776, "enforced_power_limit_mw": 300000, "slowdown_temp_c": 90}]}
JSON

for binary in "${binaries[@]}"; do
  NVML_SIM_SCENARIO="$SESSION_DIR/scenario.json" \
    LD_LIBRARY_PATH="$build/tools/nvml-sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$binary" 2>"$SESSION_DIR/viewer.log" &
  VIEWER_PID=$!
  sleep 2 # start-up and the first frames
  # Clock ticks split user from system time; the scheduler's run time (ns) is the finer total.
  read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$VIEWER_PID/stat")
  read -r r0 _ < "/proc/$VIEWER_PID/schedstat"
  sleep "$seconds"
  read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$VIEWER_PID/stat")
  read -r r1 _ < "/proc/$VIEWER_PID/schedstat"
  timeout -s INT "$seconds" strace -f -c -o "$SESSION_DIR/counts" -p "$VIEWER_PID" 2>/dev/null || true
  kill -TERM "$VIEWER_PID"
  wait "$VIEWER_PID" || true
  VIEWER_PID=""
  echo "== $binary ($seconds s each)"
  awk -v u="$((u1 - u0))" -v s="$((s1 - s0))" -v r="$((r1 - r0))" -v hz="$(getconf CLK_TCK)" \
    -v t="$seconds" 'BEGIN { printf "CPU s per s: %.5f (user %.4f, system %.4f)\n",
      r / 1e9 / t, u / hz / t, s / hz / t }'
  awk '
    $NF ~ /^(ppoll|clock_nanosleep|nanosleep)$/ { passes += $4 }
    NF >= 5 && $4 ~ /^[0-9]+$/ && $NF != "total" { calls[$NF] = $4; total += $4 }
    END {
      if (passes == 0) { print "no waits seen"; exit 1 }
      printf "passes %d, calls per pass %.2f:", passes, total / passes
      for (c in calls) if (calls[c] / passes >= 0.05) printf " %s %.2f", c, calls[c] / passes
      printf "\n"
    }' "$SESSION_DIR/counts"
done
