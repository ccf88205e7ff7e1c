#!/usr/bin/env bash
# Shared helpers for scripts/*; sourced, not run.

OSTREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export OSTREL_ROOT

# Debian packages each job needs; a script installs only its own list.
# Building and running the viewer: a C++20 compiler, CMake, freeglut and GLU (which bring the
# GL and X11 headers). The window opens on the desktop's own X server.
VIEWER_DEPS=(build-essential cmake freeglut3-dev libglu1-mesa-dev)
# The viewer on the NVML simulator (scripts/demo and the scripts that run it under a tool).
DEMO_DEPS=("${VIEWER_DEPS[@]}" nlohmann-json3-dev)
# Building the Debian package: dpkg-buildpackage; debian/control's Build-Depends come on top
# (ensure_build_deps).
PACKAGE_DEPS=(dpkg-dev)
# Everything scripts/test runs: the builds with tests, benchmarks, sanitizers and fuzzers, the
# end-to-end tests' X tools, the package checks and the clean roots they are proved in (made by
# root, and by a user through newuidmap and newgidmap).
# shellcheck disable=SC2034 # for the scripts that source this file
TEST_DEPS=(
  "${DEMO_DEPS[@]}" "${PACKAGE_DEPS[@]}" debhelper xvfb xauth libgl1-mesa-dri
  g++ clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev librust-nvml-wrapper-sys-dev
  libx11-dev libxtst-dev libxfixes-dev mesa-utils x11-utils x11-apps xdotool
  weston xwayland imagemagick librsvg2-bin valgrind strace
  lintian desktop-file-utils appstream bash-completion man-db mmdebstrap uidmap
)

# lintian as the package stage runs it on every package it makes: all tags down to pedantic, a
# warning fails.
# shellcheck disable=SC2034 # for the scripts that source this file
LINTIAN_ARGS=(--fail-on "error,warning" --info --display-info --pedantic)

log() { printf '==> %s\n' "$*" >&2; }

package_installed() {
  [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" == "ii " ]]
}

# as_root command...: runs it as root, through sudo when this is not root.
as_root() {
  if [[ "$(id -u)" -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    log "not root and no sudo: run as root: $*"
    return 1
  fi
}

# apt_get args...: apt-get as root, non-interactive. Another apt run on the machine holds the
# lock for a while; wait for it rather than fail.
apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# ensure_deps package...: installs whichever of them are missing; touches apt only when
# something is. One dpkg-query for the lot: it lists the installed ones.
ensure_deps() {
  local -A installed=()
  local name status missing=() pkg
  while read -r name status; do
    [[ "$status" == ii ]] && installed["$name"]=1
  done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null || true)
  for pkg in "$@"; do
    [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0

  log "installing missing packages: ${missing[*]}"
  apt_get update
  apt_get install -y "${missing[@]}"
}

# ensure_build_deps: the Build-Depends of debian/control, from apt when any is missing.
ensure_build_deps() {
  ensure_deps "${PACKAGE_DEPS[@]}"
  (cd "$OSTREL_ROOT" && dpkg-checkbuilddeps 2>/dev/null) && return 0
  log "installing the Build-Depends of debian/control"
  apt_get update
  (cd "$OSTREL_ROOT" && apt_get build-dep -y --no-install-recommends ./)
}

# cache_satisfies dir cmake_args...: whether dir holds a configured build whose cache already
# has every -DNAME=VALUE (or -DNAME:TYPE=VALUE) of the arguments, the last one of a name
# winning. Options not named are left as the cache has them, so a build with the tests on
# also serves a script that needs only the viewer.
cache_satisfies() {
  local dir="$1" arg name value
  shift
  [[ -f "$dir/CMakeCache.txt" && (-f "$dir/Makefile" || -f "$dir/build.ninja") ]] || return 1
  local -A wanted=()
  for arg in "$@"; do
    [[ "$arg" == -D*=* ]] || return 1
    name="${arg#-D}"
    value="${name#*=}"
    name="${name%%=*}"
    wanted["${name%%:*}"]="$value"
  done
  for name in "${!wanted[@]}"; do
    grep -qxF -e "$name:BOOL=${wanted[$name]}" -e "$name:STRING=${wanted[$name]}" \
      -e "$name:PATH=${wanted[$name]}" -e "$name:FILEPATH=${wanted[$name]}" \
      -e "$name:UNINITIALIZED=${wanted[$name]}" "$dir/CMakeCache.txt" || return 1
  done
}

# configure_build [dir] [cmake args...]
# Builds the repository into dir (default build/, relative to the repository root): a Release
# build with warnings as errors, later -D arguments adding to or overriding that. CMake is
# configured only when dir has no build yet or its cache lacks one of the arguments; otherwise
# `cmake --build` alone, which reconfigures by itself when a CMakeLists.txt changed.
# BUILD_TARGETS (space-separated) limits what is built. BUILD_QUIET=1 sends CMake's and the
# compiler's output to dir/build.log and shows it only when the build fails.
configure_build() {
  local dir="${1:-build}"
  (($# > 0)) && shift
  [[ "$dir" == /* ]] || dir="$OSTREL_ROOT/$dir"
  local args=(-DCMAKE_BUILD_TYPE=Release -DOSTREL_WERROR=ON "$@")
  local targets=()
  [[ -n "${BUILD_TARGETS:-}" ]] && read -r -a targets <<<"$BUILD_TARGETS"
  BUILD_LOG=""
  if [[ "${BUILD_QUIET:-}" == 1 ]]; then
    mkdir -p "$dir"
    BUILD_LOG="$dir/build.log"
    : >"$BUILD_LOG"
  fi
  if ! cache_satisfies "$dir" "${args[@]}"; then
    [[ -n "$BUILD_LOG" ]] && log "building in ${dir#"$OSTREL_ROOT"/}/ (output in ${BUILD_LOG#"$OSTREL_ROOT"/})"
    build_step cmake -S "$OSTREL_ROOT" -B "$dir" "${args[@]}"
  fi
  build_step cmake --build "$dir" -j"$(nproc)" ${targets[@]+--target "${targets[@]}"}
}

# build_step command...: runs it, into BUILD_LOG when set; a failure shows the log.
build_step() {
  [[ -z "$BUILD_LOG" ]] && { "$@"; return; }
  "$@" >>"$BUILD_LOG" 2>&1 && return 0
  log "the build failed; the end of its output (all of it in $BUILD_LOG):"
  tail -n 60 "$BUILD_LOG" >&2
  return 1
}
