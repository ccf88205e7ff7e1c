#!/usr/bin/env bash
# Shared helpers for scripts/*; sourced, not run.

OSTREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export OSTREL_ROOT

# Debian packages needed to build, run and test Ostrel.
OSTREL_DEPS=(
  build-essential cmake g++ clang libclang-rt-14-dev
  freeglut3-dev libglu1-mesa-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  xvfb xauth libx11-dev libxtst-dev libxfixes-dev libgl1-mesa-dri mesa-utils x11-utils x11-apps
  imagemagick valgrind clang-format
  dpkg-dev lintian desktop-file-utils appstream bash-completion man-db xdotool
)

log() { printf '==> %s\n' "$*" >&2; }

package_installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

# Installs whichever of OSTREL_DEPS are missing; touches apt only when something is.
ensure_deps() {
  local missing=() pkg
  for pkg in "${OSTREL_DEPS[@]}"; do
    package_installed "$pkg" || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0

  log "installing missing packages: ${missing[*]}"
  local as_root=()
  if [[ "$(id -u)" -ne 0 ]]; then
    command -v sudo >/dev/null || { log "not root and no sudo: install ${missing[*]} by hand"; return 1; }
    as_root=(sudo)
  fi
  # Another apt run on the machine holds the lock for a while; wait for it rather than fail.
  local apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
  "${apt[@]}" update
  "${apt[@]}" install -y "${missing[@]}"
}

# configure_build [dir] [cmake args...]
# Configures a Release build of the repository into dir (default build/, relative to the
# repository root) and builds it; later -D arguments override the defaults. BUILD_TARGETS
# (space-separated) limits what is built.
configure_build() {
  local dir="${1:-build}"
  (($# > 0)) && shift
  [[ "$dir" == /* ]] || dir="$OSTREL_ROOT/$dir"
  cmake -S "$OSTREL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
  local targets=()
  [[ -n "${BUILD_TARGETS:-}" ]] && read -r -a targets <<<"$BUILD_TARGETS"
  cmake --build "$dir" -j"$(nproc)" ${targets[@]+--target "${targets[@]}"}
}
