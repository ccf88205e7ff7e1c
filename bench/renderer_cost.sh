#!/usr/bin/env bash
# What Mesa's software renderer (llvmpipe) costs the running viewer, before and after the texts'
# scissor boxes, at rest and with the machine loaded: for 1, 4, 8 and 16 simulated GPUs with
# constant and moving readings, at display scale 1 and 2 (Xft.dpi 192), the whole process's CPU
# seconds per second, its context switches per second (all its threads), frames drawn per
# second and CPU per frame drawn. "before" is the same viewer with the scissor calls taken out by
# the preloaded tools/no-scissor, which draws exactly what the viewer drew before them.
# The two run in turn for every row, so that both see the same machine.
# Usage: bench/renderer_cost.sh [seconds per run, default 8] [rest|load|both, default both]
# Three columns: "before", without the scissor boxes and with llvmpipe's own thread count (one
# per core, LP_NUM_THREADS set to the cores); "after", with the boxes and the same thread
# count; "threads", the viewer as built, which sets its own thread count (one per 156,000 window
# pixels, render/window.hpp). RC_SCALES, RC_MODES and RC_GPUS narrow the rows (e.g. RC_GPUS=16),
# RC_VARIANTS the columns (e.g. RC_VARIANTS=threads; "-" for the others).
# "load" runs one busy loop per core beside the viewer (nice 0), as another build would.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../scripts/lib/cpu_run.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/cpu_run.sh"

seconds="${1:-8}"
loads="${2:-both}"
[[ "$loads" == both ]] && loads="rest load"
ensure_deps "${TEST_DEPS[@]}"
BUILD_TARGETS="ostrel nvml_sim frame_counter no_scissor" configure_build build \
  -DOSTREL_BENCH=ON -DBUILD_TESTING=ON >&2
# Tall enough for 16 panels at display scale 2 (1200 x 8320).
# shellcheck disable=SC2034 # read by session_begin
SESSION_SCREEN=1280x8400x24
session_begin
tmp="$SESSION_DIR"
no_scissor="$build/tools/no-scissor/libostrel-no-scissor.so"
cores=$(nproc)
unset LP_NUM_THREADS # the viewer's own choice in the "threads" column

hogs=()
start_load() {
  local i
  for ((i = 0; i < cores; i++)); do
    sh -c 'while :; do :; done' &
    hogs+=($!)
  done
}
stop_load() {
  ((${#hogs[@]})) || return 0
  kill "${hogs[@]}" 2>/dev/null || true
  wait "${hogs[@]}" 2>/dev/null || true
  hogs=()
}
trap 'stop_load; session_cleanup' EXIT

scenario() {
  if [[ "$1" == moving ]]; then
    moving_scenario "$2"
  else
    constant_scenario "$2"
  fi
}

# switches <pid>: voluntary and involuntary context switches of all the process's threads.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s + 0}'
}

# measure <before|after> <mode> <gpus>: prints "cpu switches_per_s frames_per_s ms_per_frame".
measure() {
  local variant="$1" mode="$2" n="$3" env_args=()
  scenario "$mode" "$n" >"$tmp/scenario.json"
  rm -f "$tmp/frames"
  if [[ "$variant" == before ]]; then
    env_args=(LD_PRELOAD="$no_scissor:$build/tools/frame-counter/libostrel-frame-counter.so")
  else
    env_args=(LD_PRELOAD="$build/tools/frame-counter/libostrel-frame-counter.so")
  fi
  [[ "$variant" != threads ]] && env_args+=(LP_NUM_THREADS="$cores")
  local t0 t1 c0 c1 s0 s1 start end pid
  start=$(date +%s.%N)
  launch_viewer "$build" "$tmp/scenario.json" env OSTREL_FRAME_COUNT_FILE="$tmp/frames" \
    "${env_args[@]}" -- --no-smooth
  pid=$VIEWER_PID
  pause "$warmup"
  t0=$(date +%s.%N)
  c0=$(cpu_ticks "$pid")
  s0=$(switches "$pid")
  pause "$seconds"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "$pid")
  s1=$(switches "$pid")
  stop_viewer 10 || true
  end=$(date +%s.%N)
  local frames
  frames=$(cat "$tmp/frames" 2>/dev/null || echo 0)
  awk -v c0="$c0" -v c1="$c1" -v s0="$s0" -v s1="$s1" -v hz="$hz" -v t0="$t0" -v t1="$t1" \
    -v f="$frames" -v span="$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" 'BEGIN {
      cpu = (c1 - c0) / hz / (t1 - t0); fps = f / span
      printf "%.4f %.0f %.1f %.2f\n", cpu, (s1 - s0) / (t1 - t0), fps, (fps > 0 ? cpu / fps * 1000 : 0) }'
}

echo "cores $cores, $seconds s per run after $warmup s, load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| load | N | readings | GPUs | CPU s/s before / after / threads | switches/s | frames/s | CPU ms per frame | load avg |"
echo "|---|---|---|---|---|---|---|---|---|"
for load in $loads; do
  [[ "$load" == load ]] && start_load
  for scale in ${RC_SCALES:-1 2}; do
    if [[ "$scale" == 2 ]]; then
      printf 'Xft.dpi: 192\n' | xrdb -nocpp -load -
    else
      xrdb -remove 2>/dev/null || true
    fi
    for mode in ${RC_MODES:-constant moving}; do
      for n in ${RC_GPUS:-1 4 8 16}; do
        local_variants="${RC_VARIANTS:-before after threads}"
        bc=- bs=- bf=- bm=- ac=- as=- af=- am=- tc=- ts=- tf=- tm=-
        [[ "$local_variants" == *before* ]] && read -r bc bs bf bm < <(measure before "$mode" "$n")
        [[ "$local_variants" == *after* ]] && read -r ac as af am < <(measure after "$mode" "$n")
        [[ "$local_variants" == *threads* ]] && read -r tc ts tf tm < <(measure threads "$mode" "$n")
        printf '| %s | %s | %s | %d | %s / %s / %s | %s / %s / %s | %s / %s / %s | %s / %s / %s | %s |\n' \
          "$load" "$scale" "$mode" "$n" "$bc" "$ac" "$tc" "$bs" "$as" "$ts" "$bf" "$af" "$tf" \
          "$bm" "$am" "$tm" "$(cut -d' ' -f1 /proc/loadavg)"
      done
    done
  done
  [[ "$load" == load ]] && stop_load
done
