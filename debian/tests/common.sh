# Sourced by the tests here: the project's helpers, and what every test does first.
# shellcheck shell=bash

set -euo pipefail
exec 2>&1
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source scripts/lib/common.sh
# shellcheck source=SCRIPTDIR/../../scripts/lib/session.sh
source scripts/lib/session.sh

: "${AUTOPKGTEST_TMP:=$(mktemp -d)}"
export AUTOPKGTEST_TMP

# private_network "$@": runs the test again (from its start) in a network and a mount namespace
# of its own where they can be had, as root (unshare's own "--propagation private" needs "/" to
# be a mount point, so it is done after). X servers' abstract sockets are per network
# namespace, and a testbed that shares the host's (a chroot, unshare) shares them: the testbed's
# Xvfb, which sees none of the host's lock files, could take a display an X server of the host
# holds, and the viewer reach that one. In a root entered by chroot, "/" is no mount point, and
# the end-to-end harness cannot make it private to mount its stand-in /sys and /proc there: a
# bind mount of "/" entered by chroot is one.
private_network() {
  [[ -n "${OSTREL_TEST_PRIVATE:-}" ]] && return 0
  if [[ "$(id -u)" -ne 0 ]] || ! unshare --net --mount --propagation unchanged true 2>/dev/null; then
    log "no network namespace of its own here (not root, or unshare refused): the X server shares the testbed's"
    return 0
  fi
  local script
  script="$(readlink -f "$0")"
  mkdir -p "$AUTOPKGTEST_TMP/root"
  # shellcheck disable=SC2016 # expanded by the inner shell
  OSTREL_TEST_PRIVATE=1 exec unshare --net --mount --propagation unchanged bash -c '
    if mountpoint -q /; then
      mount --make-rprivate / && exec "${@:2}"
    fi
    mount --rbind / "$1" && mount --make-rprivate "$1" && exec chroot "$1" "${@:2}"' bash "$AUTOPKGTEST_TMP/root" "$script" "$@"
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
