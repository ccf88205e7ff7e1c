#!/usr/bin/env bash
# Shared helpers for scripts/*; sourced, not run.
# shellcheck disable=SC2034 # the package groups below are for the scripts that source this file

OSTREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export OSTREL_ROOT

# Debian packages each job needs, in groups; a script installs only its own. README.md's
# "Build from source" lists every group that scripts/test installs, and the unit test
# tests/package/test_readme_deps.sh fails, naming what to change, when the two disagree: a
# package goes into the group of the job that needs it, one name a line.

# Building and running the viewer: a C++20 compiler, CMake, freeglut and GLU (which bring the
# GL and X11 headers). The window opens on the desktop's own X server.
VIEWER_DEPS=(build-essential cmake freeglut3-dev libglu1-mesa-dev)
# The NVML simulator (-DOSTREL_SIMULATOR=ON), which reads its scenarios as JSON.
SIMULATOR_DEPS=(nlohmann-json3-dev)
# The viewer on the simulator (scripts/demo and the scripts that run it under a tool).
DEMO_DEPS=("${VIEWER_DEPS[@]}" "${SIMULATOR_DEPS[@]}")
# Building the Debian package: dpkg-buildpackage; debian/control's Build-Depends come on top
# (ensure_build_deps).
PACKAGE_DEPS=(dpkg-dev)

# Building the tests (-DBUILD_TESTING=ON), besides the viewer's own packages.
TEST_BUILD_DEPS=(
  libgtest-dev
  libgmock-dev
  nlohmann-json3-dev # the simulator, built with the tests
  libx11-dev         # the end-to-end harness: Xlib, XTest and XFixes
  libxtst-dev
  libxfixes-dev
)
# Running them (ctest).
TEST_RUN_DEPS=(
  xvfb                         # the private X server of every end-to-end test
  libgl1-mesa-dri              # Mesa's software OpenGL, for the viewer on that server
  weston                       # the Wayland session test: weston's headless backend...
  xwayland                     # ...and its X server
  x11-xserver-utils            # the display-scale tests set the X resources (xrdb)
  openbox                      # the window manager that applies a per-class rule at map time
  librsvg2-bin                 # the window icon test rasterises the SVG (rsvg-convert)...
  imagemagick                  # ...and unpacks the PNG (convert)
  bash-completion              # the completion test loads the completion as bash does
)
# The benchmarks (-DOSTREL_BENCH=ON).
BENCH_DEPS=(
  libbenchmark-dev
  strace # bench/idle_syscalls.sh counts the system calls of an idle pass
)
# The libFuzzer targets (-DOSTREL_FUZZ=ON, scripts/fuzz).
FUZZ_DEPS=(clang libclang-rt-14-dev)

# The other stages of scripts/test and the other scripts.
# The package stage on this machine: the source package built and linted; xdotool for the test
# of the session helpers (tests/package/test_session.sh). What the installed package is checked
# with comes into autopkgtest's roots by debian/tests/control.
PACKAGE_CHECK_DEPS=(
  "${PACKAGE_DEPS[@]}"
  debhelper
  lintian
  xdotool
)
# The package built and tested in fresh Debian roots (scripts/package --clean-root and the
# package stage) with Debian's own tools.
CLEAN_ROOT_DEPS=(
  mmdebstrap # the roots' tarballs
  uidmap     # newuidmap and newgidmap: the unshare modes of mmdebstrap, sbuild and autopkgtest
  sbuild     # the build, --chroot-mode=unshare
  blhc       # the hardening flags in its log
  autopkgtest # the DEP-8 tests of debian/tests, autopkgtest-virt-unshare
  piuparts   # install, upgrade, remove and purge
  apt-utils  # apt-ftparchive: the previous version's repository for piuparts
  reprotest  # two builds with variations...
  diffoscope-minimal # ...and what differs between them
  faketime   # reprotest's time variation
  disorderfs # reprotest's file-order variation
)
# The viewer under Valgrind (scripts/valgrind, scripts/soak) and AddressSanitizer
# (scripts/asan-run, which asks glxinfo where Mesa's driver is).
RUNTIME_CHECK_DEPS=(valgrind mesa-utils)
# scripts/screenshot (xwininfo, xwd) and formatting the sources.
DEVELOPER_DEPS=(x11-utils x11-apps clang-format)

# Everything scripts/test runs, and scripts/screenshot.
TEST_DEPS=(
  "${VIEWER_DEPS[@]}" "${SIMULATOR_DEPS[@]}" "${TEST_BUILD_DEPS[@]}" "${TEST_RUN_DEPS[@]}"
  "${BENCH_DEPS[@]}" "${FUZZ_DEPS[@]}" "${PACKAGE_CHECK_DEPS[@]}" "${CLEAN_ROOT_DEPS[@]}"
  "${RUNTIME_CHECK_DEPS[@]}" "${DEVELOPER_DEPS[@]}"
)

# lintian as the package stage runs it on every package it makes: all tags down to pedantic, and
# any of them fails (every lintian from Debian 11's on takes these options).
# shellcheck disable=SC2034 # for the scripts that source this file
LINTIAN_ARGS=(--fail-on "error,warning,info,pedantic" --info --display-info --pedantic)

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
