#!/usr/bin/env bash
# The bounds of the package stage's jobs (scripts/lib/jobs.sh) on a table of fake jobs whose
# trees outlive a TERM in different ways: once the bound fires, wait_job says so, returns 124,
# and not one of the job's processes is left running. A job that ends within its bound gives
# its own status.
# shellcheck disable=SC2317 # the fake jobs run through start_job
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/jobs.sh
source "$root/scripts/lib/jobs.sh"
JOB_GRACE_SECONDS=1

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Each fake job writes the pid of every process it makes to $pids, one a line, then waits.
# A child that ignores TERM, under a job that dies of it.
child_ignores_term() {
  echo "$BASHPID" >>"$pids"
  bash -c 'trap "" TERM; echo $$ >>"$1"; exec sleep 300' bash "$pids" &
  sleep 300
}
# A grandchild in a session of its own that ignores TERM, whose parent dies of it.
grandchild_leaves_the_group() {
  echo "$BASHPID" >>"$pids"
  bash -c 'echo $$ >>"$1"; setsid bash -c "trap \"\" TERM; echo \$\$ >>\"\$1\"; exec sleep 300" bash "$1" & sleep 300' bash "$pids" &
  sleep 300
}
# The job itself ignores TERM, and so its children.
job_ignores_term() {
  trap '' TERM
  echo "$BASHPID" >>"$pids"
  bash -c 'echo $$ >>"$1"; exec sleep 300' bash "$pids" &
  sleep 300
}

# job | the number of processes it makes
CASES=(
  "child_ignores_term|2"
  "grandchild_leaves_the_group|3"
  "job_ignores_term|2"
)

# running pid: whether that process has not exited (a zombie counts as exited); from /proc,
# as the roots that run the unit tests have no ps.
running() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  line="${line##*) }"
  [[ "${line%% *}" != Z ]]
}

for entry in "${CASES[@]}"; do
  IFS='|' read -r job count <<<"$entry"
  pids="$work/$job.pids"
  : >"$pids"
  start_job "$job"
  # The whole tree is made before the bound fires (a bound on a hang of the fake job).
  for _ in $(seq 100); do
    (($(wc -l <"$pids") >= count)) && break
    sleep 0.1
  done
  if (($(wc -l <"$pids") < count)); then
    fail "$job: made $(wc -l <"$pids") of its $count processes"
    stop_jobs
    continue
  fi
  status=0
  wait_job "$JOB_PID" "$SECONDS" "the fake job $job" 2>"$work/said" || status=$?
  said="$(cat "$work/said")"
  [[ "$status" == 124 ]] || fail "$job: wait_job returned $status past the bound, expected 124"
  [[ "$said" == *"FAILED: the fake job $job did not finish within its bound"* ]] ||
    fail "$job: wait_job did not say the bound fired: $said"
  left=()
  while read -r pid; do
    running "$pid" && left+=("$pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null))")
  done <"$pids"
  if ((${#left[@]} > 0)); then
    fail "$job: still running after the bound: ${left[*]}"
    xargs kill -KILL <"$pids" 2>/dev/null || true
  else
    echo "ok: $job: the bound ended all $count of its processes"
  fi
done

# A job that ends within its bound: its own status, nothing stopped.
ends_in_time() { return 3; }
start_job ends_in_time
status=0
wait_job "$JOB_PID" $((SECONDS + 60)) "the fake job ends_in_time" || status=$?
if [[ "$status" == 3 ]]; then
  echo "ok: a job that ends within its bound gives its own status"
else
  fail "a job that ended with status 3 within its bound: wait_job returned $status"
fi

((failures == 0)) && echo "the bounds end every job's whole tree"
exit "$((failures > 0))"
