#!/usr/bin/env bash
# System calls per idle pass of a running viewer: one simulated GPU with constant readings, so
# after the first frames the viewer only polls and waits. strace counts every call of the process
# for a span of its steady state; an idle pass ends in exactly one wait (ppoll, or a plain
# clock_nanosleep), so calls per pass are the calls divided by the waits.
# Usage: bench/idle_syscalls.sh [seconds, default 6] [ostrel binary...] (default: build/ostrel)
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
  timeout -s INT "$seconds" strace -f -c -o "$SESSION_DIR/counts" -p "$VIEWER_PID" 2>/dev/null || true
  kill -TERM "$VIEWER_PID"
  wait "$VIEWER_PID" || true
  VIEWER_PID=""
  echo "== $binary ($seconds s)"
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
