#!/usr/bin/env bash
# The NVML simulator's driver model for the scripts that show it (scripts/demo --laptop,
# scripts/screenshot --not-read): nvml-sim-driver on a stand-in tree of sysfs and procfs, and the
# viewer run with that tree in place of the machine's. Sourced after common.sh, not run.
# shellcheck disable=SC2034 # MODEL_PREFIX is for the scripts that source this file

MODEL_PID=""    # nvml-sim-driver while it runs
MODEL_ROOT=""   # its tree, once started
MODEL_PREFIX=() # a command prefix: what follows runs with the tree in place of the machine's

# model_start build_dir scenario dir: starts build_dir's nvml-sim-driver playing the scenario on a
# fresh tree dir/root (its trace, output and log in dir too) and waits for its "ready". Fails,
# showing the model's log, when it does not come up.
model_start() {
  local build="$1" scenario="$2" dir="$3"
  MODEL_ROOT="$dir/root"
  "$build/tools/nvml-sim/nvml-sim-driver" --root "$MODEL_ROOT" --scenario "$scenario" \
    --trace "$dir/model.trace" >"$dir/model.out" 2>"$dir/model.log" &
  MODEL_PID=$!
  # A bound on a hang, not a timing requirement.
  for _ in $(seq 100); do
    grep -qx ready "$dir/model.out" && break
    kill -0 "$MODEL_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -qx ready "$dir/model.out"; then
    log "the driver model did not start:"
    cat "$dir/model.log" >&2
    return 1
  fi
  # The model's folders bound over the real ones in a mount namespace of the program's own, so
  # that nothing outside it changes (root only); the simulator library joins the model through
  # NVML_SIM_POWER_ROOT.
  # shellcheck disable=SC2016 # expanded by the inner shell
  MODEL_PREFIX=(env NVML_SIM_POWER_ROOT="$MODEL_ROOT" unshare -m sh -c '
    mount --make-rprivate / &&
    mount --bind "$1/sys/bus/pci/devices" /sys/bus/pci/devices &&
    mount --bind "$1/proc/driver" /proc/driver || exit 1
    shift
    exec "$@"' sh "$MODEL_ROOT")
}

# model_stop: ends the driver model if it runs; safe to call again (from the exit trap).
model_stop() {
  if [[ -n "$MODEL_PID" ]]; then
    kill -TERM "$MODEL_PID" 2>/dev/null || true
    wait "$MODEL_PID" 2>/dev/null || true
    MODEL_PID=""
  fi
}
