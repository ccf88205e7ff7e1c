# Sourced by the tests here: the project's helpers, and what every test does first.
# shellcheck shell=bash

set -euo pipefail
exec 2>&1
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source scripts/lib/common.sh
# shellcheck source=SCRIPTDIR/../../scripts/lib/session.sh
source scripts/lib/session.sh

# Run by hand, a folder of the test's own, which the user of as_test_user can enter.
if [[ -z "${AUTOPKGTEST_TMP:-}" ]]; then
  AUTOPKGTEST_TMP="$(mktemp -d)"
  chmod 755 "$AUTOPKGTEST_TMP"
fi
export AUTOPKGTEST_TMP

# private_network "$@": runs the test again (from its start) in a network namespace of its own
# where one can be had, as root. X servers' abstract sockets are per network namespace, and a
# testbed that shares the host's (a chroot, unshare) shares them: the testbed's Xvfb, which sees
# none of the host's lock files, could take a display an X server of the host holds, and the
# viewer reach that one. Nothing is mounted: a mount made in a chroot-like testbed, whose "/" is
# no mount point and cannot be made private, would propagate to the host's mounts and outlive
# the test there.
private_network() {
  [[ -n "${OSTREL_TEST_PRIVATE:-}" ]] && return 0
  if [[ "$(id -u)" -ne 0 ]] || ! unshare --net true 2>/dev/null; then
    log "no network namespace of its own here (not root, or unshare refused): the X server shares the testbed's"
    return 0
  fi
  OSTREL_TEST_PRIVATE=1 exec unshare --net "$(readlink -f "$0")" "$@"
}

# as_test_user "$@": run as root, runs the test again (from its start) as an ordinary user, as a
# user of the package runs the viewer: autopkgtest's own (AUTOPKGTEST_NORMAL_USER) where the
# testbed has one, else nobody. That user gets a home of its own, AUTOPKGTEST_TMP/user, which is
# its AUTOPKGTEST_TMP and TMPDIR. Where no user can be switched to (no setpriv, no id of the user
# in a user namespace, a source tree it cannot read), the test goes on as root, saying why.
as_test_user() {
  [[ "$(id -u)" -eq 0 && -z "${OSTREL_TEST_USER:-}" ]] || return 0
  local user="${AUTOPKGTEST_NORMAL_USER:-nobody}" uid gid home
  if ! uid="$(id -u "$user" 2>/dev/null)" || ! gid="$(id -g "$user")"; then
    log "no user $user here: the test runs as root"
    return 0
  fi
  home="$AUTOPKGTEST_TMP/user"
  mkdir -p "$home"
  chown "$uid:$gid" "$home"
  local switch=(setpriv --reuid="$uid" --regid="$gid" --init-groups
    env HOME="$home" USER="$user" LOGNAME="$user" TMPDIR="$home" AUTOPKGTEST_TMP="$home"
    OSTREL_TEST_USER="$user")
  if ! "${switch[@]}" test -r "$(readlink -f "$0")" -a -r scripts/lib/session.sh -a -w "$home" 2>/dev/null; then
    log "cannot run as $user here (setpriv, the ids of this testbed, or the source tree's permissions): the test runs as root"
    return 0
  fi
  log "as $user from here on; root was needed for the network namespace and for the switch itself"
  exec "${switch[@]}" "$(readlink -f "$0")" "$@"
}

# keep_logs status: where the test failed (status not 0) and autopkgtest keeps artifacts, the
# logs of its build, viewer and X server go to AUTOPKGTEST_ARTIFACTS, as the test's output says.
keep_logs() {
  [[ "$1" != 0 && -n "${AUTOPKGTEST_ARTIFACTS:-}" ]] || return 0
  local file kept=()
  mkdir -p "$AUTOPKGTEST_ARTIFACTS"
  for file in "$AUTOPKGTEST_TMP/build.log" ${SESSION_DIR:+"$SESSION_DIR"/*.log "$SESSION_DIR"/*.out}; do
    [[ -f "$file" ]] && cp "$file" "$AUTOPKGTEST_ARTIFACTS/" && kept+=("$(basename "$file")")
  done
  ((${#kept[@]} == 0)) || log "the logs of this failed test, in AUTOPKGTEST_ARTIFACTS: ${kept[*]}"
}
trap 'keep_logs $?' EXIT

# test_session_begin: session_begin (session.sh), a private Xvfb, whose logs and the viewer's
# keep_logs keeps before the session's clean-up removes them.
test_session_begin() {
  session_begin
  trap 'keep_logs $?; session_cleanup' EXIT
}

# build_from_source cmake_options... -- targets...: configures and builds this source tree in
# AUTOPKGTEST_TMP/build; BUILD_DIR is that folder. The compiler runs at the lowest priority: on a
# machine that runs other testbeds too, their viewers and X servers must not wait on it.
build_from_source() {
  local options=() targets=()
  while (($# > 0)) && [[ "$1" != -- ]]; do
    options+=("$1")
    shift
  done
  shift
  targets=("$@")
  BUILD_DIR="$AUTOPKGTEST_TMP/build"
  log "building ${targets[*]} from the source tree with $(c++ --version | head -n 1)"
  if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "${options[@]}" &&
    nice -n 19 cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${targets[@]}"; } >"$AUTOPKGTEST_TMP/build.log" 2>&1; then
    log "the build failed; the end of its output:"
    tail -n 60 "$AUTOPKGTEST_TMP/build.log"
    return 1
  fi
}

# x_answers: waits, bounded, until the X server on DISPLAY answers a client (xdpyinfo), past its
# writing of the display number; says so and returns 1 if it never does.
x_answers() {
  local _
  for _ in $(seq 100); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  log "the X server on $DISPLAY does not answer a client; its log:"
  cat "$SESSION_DIR/xvfb.log"
  return 1
}
