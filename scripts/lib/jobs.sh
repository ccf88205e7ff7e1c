#!/usr/bin/env bash
# Background jobs with a bound: each runs in a process group of its own, and a bound that fires
# ends all the job started, whatever the job itself did with the signal. Sourced after
# common.sh, not run.

# The bound on each background job of the package stage, from its start (a hang of a root, or
# of its mirror, must not eat the run); OSTREL_PACKAGE_TIMEOUT sets another.
PACKAGE_JOB_SECONDS="${OSTREL_PACKAGE_TIMEOUT:-1800}"
# How long the processes of a stopped job have between TERM and KILL.
JOB_GRACE_SECONDS=30
# The jobs start_job started, for stop_jobs.
JOB_PIDS=()

# start_job command...: runs it in the background, its input from /dev/null, in a process group
# of its own whose id is its pid (JOB_PID): what it starts stays in that group unless it leaves
# it, and a bound reaches the group whole.
start_job() {
  set -m
  # Job control is on only for this fork, which makes the group; the job itself runs without it,
  # or its own background children would be jobs in groups of their own, which a job-control
  # shell may reap and forget before the job waits for them ("not a child of this shell").
  { set +m; "$@"; } </dev/null &
  JOB_PID=$!
  set +m
  JOB_PIDS+=("$JOB_PID")
}

# wait_job pid deadline what: waits for a background job of this shell until SECONDS reaches
# deadline, and returns its status. Past the deadline the job and all it started are stopped
# (stop_tree), it says so naming what the job was, and returns 124.
wait_job() {
  local pid="$1" deadline="$2" what="$3"
  while job_running "$pid"; do
    if ((SECONDS >= deadline)); then
      log "FAILED: $what did not finish within its bound of $PACKAGE_JOB_SECONDS s (OSTREL_PACKAGE_TIMEOUT): stopping it"
      stop_tree "$pid"
      wait "$pid" 2>/dev/null || true
      forget_job "$pid"
      return 124
    fi
    sleep 1
  done
  local rc=0
  wait "$pid" || rc=$?
  forget_job "$pid"
  return "$rc"
}

# forget_job pid: a reaped job off the list of stop_jobs, whose pid may be another's soon.
forget_job() {
  local kept=() pid
  for pid in ${JOB_PIDS[@]+"${JOB_PIDS[@]}"}; do
    [[ "$pid" == "$1" ]] || kept+=("$pid")
  done
  JOB_PIDS=(${kept[@]+"${kept[@]}"})
}

# stop_jobs: every job start_job started and wait_job has not reaped, and all they started,
# stopped (stop_tree) and reaped.
stop_jobs() {
  local pid
  for pid in ${JOB_PIDS[@]+"${JOB_PIDS[@]}"}; do
    stop_tree "$pid"
    wait "$pid" 2>/dev/null || true
  done
  JOB_PIDS=()
}

# job_running pid: whether that process has not exited yet (a zombie counts as exited).
job_running() {
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" || true
  [[ -n "$state" && "$state" != Z ]]
}

# process_start pid: when that process started (clock ticks after boot), which tells it from a
# later process given the same pid; status 1 when it has exited (a zombie counts as exited).
process_start() {
  local fields
  fields="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null)" || return 1
  read -r -a fields <<<"$fields"
  [[ -n "${fields[0]:-}" && "${fields[0]}" != Z ]] || return 1
  echo "${fields[19]}"
}

# job_tree pid [pid...]: the processes of the process group the first pid leads and of those
# pids, and all they started, in other groups or sessions too, one pid a line. Read from /proc,
# which every root has (ps is not in Debian's Essential set).
job_tree() {
  local group="$1" stat line fields pid grown=1
  local -A tree=() parent=()
  for pid in "$@"; do
    tree[$pid]=1
  done
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    read -r -a fields <<<"${line##*) }"
    line="${stat#/proc/}"
    parent[${line%/stat}]="${fields[1]}"
    [[ "${fields[2]}" == "$group" ]] && tree[${line%/stat}]=1
  done
  while ((grown)); do
    grown=0
    for pid in "${!parent[@]}"; do
      if [[ -z "${tree[$pid]:-}" && -n "${tree[${parent[$pid]}]:-}" ]]; then
        tree[$pid]=1
        grown=1
      fi
    done
  done
  printf '%s\n' "${!tree[@]}"
}

# stop_tree pid: TERM to the job that pid leads, its process group and all it started, then,
# JOB_GRACE_SECONDS later, KILL to whatever of them is left and whatever they started since.
# The tree is recorded before the TERM: a child that outlives its parent is found below it no
# longer.
stop_tree() {
  local top="$1" pid start waited
  local -A started=()
  while read -r pid; do
    start="$(process_start "$pid")" && started[$pid]="$start"
  done < <(job_tree "$top")
  kill -s TERM -- "-$top" 2>/dev/null || true
  for pid in "${!started[@]}"; do
    kill -s TERM "$pid" 2>/dev/null || true
  done
  local left=()
  for ((waited = 0; ; waited++)); do
    left=()
    for pid in "${!started[@]}"; do
      [[ "$(process_start "$pid")" == "${started[$pid]}" ]] && left+=("$pid")
    done
    # Processes started after the record, in the group or below those left.
    while read -r pid; do
      [[ -z "${started[$pid]:-}" ]] && job_running "$pid" && left+=("$pid")
    done < <(job_tree "$top" ${left[@]+"${left[@]}"})
    ((${#left[@]} == 0 || waited >= JOB_GRACE_SECONDS)) && break
    sleep 1
  done
  ((${#left[@]} == 0)) && return 0
  kill -s KILL -- "-$top" 2>/dev/null || true
  for pid in "${left[@]}"; do
    kill -s KILL "$pid" 2>/dev/null || true
  done
}
