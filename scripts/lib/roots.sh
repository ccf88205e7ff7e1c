#!/usr/bin/env bash
# Fresh minimal Debian 12 roots, in which the package is built and run to prove its
# Build-Depends and Depends: made by mmdebstrap with --variant=apt (the Essential set and apt,
# what sbuild starts from), with the machine's apt mirror, used once and thrown away. Sourced
# after common.sh, not run.

# The .debs the roots downloaded, kept for the next root (the two roots of one package stage
# share the Essential set). build/ is fresh on every CI run, so nothing grows stale there.
ROOTS_CACHE="$OSTREL_ROOT/build/roots-apt-cache"

# clean_root mmdebstrap-options...: a fresh bookworm root that lives as long as the hooks given
# (--customize-hook, --chrooted-customize-hook ...) take; apt installs nothing recommended.
clean_root() {
  mkdir -p "$ROOTS_CACHE"
  # shellcheck disable=SC2016 # $1 is the root, for mmdebstrap's hooks to expand
  mmdebstrap --variant=apt --skip=essential/unlink \
    --aptopt='APT::Install-Recommends "false"' \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in $ROOTS_CACHE /var/cache/apt/archives/" \
    "$@" \
    --customize-hook="sync-out /var/cache/apt/archives $ROOTS_CACHE" \
    bookworm /dev/null
}

# build_in_clean_root source_dir out_dir: dpkg-buildpackage -b of a copy of source_dir (a
# source tree with debian/) in a root holding only dpkg-dev and the Build-Depends, installed as
# sbuild does; the .deb files and the .buildinfo and .changes land in out_dir.
build_in_clean_root() {
  local src="$1" out="$2" name
  name="$(basename "$src")"
  # shellcheck disable=SC2016 # $1 is the root, for mmdebstrap's hooks to expand
  clean_root \
    --chrooted-customize-hook='apt-get install -y --no-install-recommends dpkg-dev' \
    --customize-hook='mkdir -p "$1/build/out"' \
    --customize-hook="copy-in $src /build" \
    --chrooted-customize-hook="cd /build/$name && apt-get build-dep -y --no-install-recommends ./ && dpkg-buildpackage -b -us -uc" \
    --chrooted-customize-hook='mv /build/*.deb /build/*.buildinfo /build/*.changes /build/out/' \
    --customize-hook="sync-out /build/out $out"
}

# run_in_clean_root deb nvml_sim_library: installs the .deb with apt into a root holding only an
# X server (xvfb xauth x11-utils xdotool), then runs the installed viewer there on the simulator
# library (smoke_run: window, title, start-up log, `q` closes it with status 0).
run_in_clean_root() {
  local deb="$1" sim="$2"
  # shellcheck disable=SC2016 # $1 is the root, for mmdebstrap's hooks to expand
  clean_root \
    --chrooted-customize-hook='apt-get install -y --no-install-recommends xvfb xauth x11-utils xdotool' \
    --customize-hook='mkdir -p "$1/ostrel/scripts/lib" "$1/ostrel/sim"' \
    --customize-hook="copy-in $deb /ostrel" \
    --customize-hook="copy-in $OSTREL_ROOT/scripts/lib/common.sh $OSTREL_ROOT/scripts/lib/session.sh /ostrel/scripts/lib" \
    --customize-hook="copy-in $sim /ostrel/sim" \
    --chrooted-customize-hook="apt-get install -y --no-install-recommends /ostrel/$(basename "$deb")" \
    --chrooted-customize-hook='bash -c "source /ostrel/scripts/lib/common.sh && source /ostrel/scripts/lib/session.sh && session_begin && smoke_run /usr/bin/ostrel /ostrel/sim && log \"the installed viewer ran in the clean root\""'
}
