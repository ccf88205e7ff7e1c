#!/usr/bin/env bash
# Fresh minimal Debian roots, in which the package is built and run to prove its Build-Depends
# and Depends on Debian 11 (bullseye), 12 (bookworm), 13 (trixie) and unstable (sid): made by
# mmdebstrap with --variant=apt (the Essential set and apt, what sbuild starts from) from the
# machine's own Debian mirror, used once and thrown away. Sourced after common.sh, not run.

# The releases the package is proved on, oldest first.
# shellcheck disable=SC2034 # for the scripts that source this file
ROOT_RELEASES=(bullseye bookworm trixie sid)
# The release of a plain `scripts/package --clean-root`.
# shellcheck disable=SC2034 # for the scripts that source this file
ROOT_DEFAULT_RELEASE=bookworm
# The releases whose build roots also build and run the unit tests, with their own compiler and
# GoogleTest: the oldest and the newest.
# shellcheck disable=SC2034 # for the scripts that source this file
ROOT_UNIT_RELEASES=(bullseye sid)

# The .debs the roots downloaded, one folder per release, kept for the next root of that release
# (the two roots of one release share the Essential set). build/ is fresh on every CI run, so
# nothing grows stale there.
ROOTS_CACHE="$OSTREL_ROOT/build/roots-apt-cache"

# host_release: the codename of the Debian release this machine runs; nothing elsewhere.
host_release() {
  [[ -r /etc/os-release ]] || return 0
  # shellcheck disable=SC1091 # the machine's own file
  (. /etc/os-release && [[ "${ID:-}" == debian ]] && echo "${VERSION_CODENAME:-}") || true
}

# The mirrors, where the machine's apt sources name none or another is wanted: OSTREL_MIRROR and
# OSTREL_SECURITY_MIRROR for every release (empty: no security updates), and
# OSTREL_MIRROR_<RELEASE> and OSTREL_SECURITY_MIRROR_<RELEASE> (e.g. OSTREL_MIRROR_BULLSEYE) for
# one, before the others. Each is a URI as apt takes it, e.g. http://deb.example.org/debian/.

# machine_mirrors: sets ROOT_MIRROR and ROOT_SECURITY_MIRROR to the URIs this machine's apt
# sources (deb822 and one-line, as apt itself reads them) use for its Debian release and for
# that release's security updates, so that a machine behind a local mirror builds its roots from
# there too; OSTREL_MIRROR and OSTREL_SECURITY_MIRROR, when set, instead. Either may stay empty:
# release_mirrors says what is missing.
machine_mirrors() {
  local codename kind uri suite
  codename="$(host_release)"
  # shellcheck disable=SC2016 # apt's own format fields, not shell
  local format='$(TARGET_OF) $(REPO_URI) $(RELEASE)'
  ROOT_MIRROR=""
  ROOT_SECURITY_MIRROR=""
  if [[ -n "$codename" ]]; then
    while read -r kind uri suite; do
      [[ "$kind" == deb ]] || continue
      [[ "$suite" == "$codename" && -z "$ROOT_MIRROR" ]] && ROOT_MIRROR="$uri"
      [[ "$suite" == "$codename-security" && -z "$ROOT_SECURITY_MIRROR" ]] &&
        ROOT_SECURITY_MIRROR="$uri"
    done < <(apt-get indextargets --no-release-info --format "$format")
  fi
  [[ -n "$ROOT_MIRROR" && -z "$ROOT_SECURITY_MIRROR" && -z "${OSTREL_SECURITY_MIRROR+set}" ]] &&
    log "no $codename-security in this machine's apt sources: the roots do without security updates"
  ROOT_MIRROR="${OSTREL_MIRROR-$ROOT_MIRROR}"
  ROOT_SECURITY_MIRROR="${OSTREL_SECURITY_MIRROR-$ROOT_SECURITY_MIRROR}"
  ROOT_MIRRORS_READ=true
}

# apt_sources_read: the apt source files machine_mirrors read, as apt finds them.
apt_sources_read() {
  local list="" parts="" file
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  [[ -e "$list" ]] && echo "$list"
  for file in "$parts"*.list "$parts"*.sources; do
    [[ -e "$file" ]] && echo "$file"
  done
  return 0
}

# release_mirrors release: sets RELEASE_MIRROR and RELEASE_SECURITY_MIRROR for a root of that
# release (machine_mirrors, unless OSTREL_MIRROR_<RELEASE> or OSTREL_SECURITY_MIRROR_<RELEASE>
# name its own). Without a mirror, says which files were read and how to name one, and returns 1.
release_mirrors() {
  local release="$1" upper own own_security
  upper="${release^^}"
  own="OSTREL_MIRROR_$upper"
  own_security="OSTREL_SECURITY_MIRROR_$upper"
  [[ "${ROOT_MIRRORS_READ:-}" == true ]] || machine_mirrors
  RELEASE_MIRROR="${!own-$ROOT_MIRROR}"
  RELEASE_SECURITY_MIRROR="${!own_security-$ROOT_SECURITY_MIRROR}"
  [[ -z "$RELEASE_MIRROR" ]] || return 0
  local read_files codename
  read_files="$(apt_sources_read | paste -sd ' ')"
  codename="$(host_release)"
  if [[ -n "$codename" ]]; then
    log "no Debian mirror for a $release root: the apt sources read (${read_files:-no file found}) name none for this machine's $codename"
  else
    log "no Debian mirror for a $release root: this machine runs no Debian release (/etc/os-release), so its apt sources (${read_files:-no file found}) were not asked"
  fi
  log "name one: OSTREL_MIRROR=http://<mirror>/debian/ and OSTREL_SECURITY_MIRROR=http://<mirror>/debian-security/ (empty: no security updates), or OSTREL_MIRROR_$upper for the $release roots alone"
  return 1
}

# root_sources release components: the apt sources of a root of that release, one per line, as
# mmdebstrap takes them: the release and its updates from its mirror, its security updates from
# its security mirror (release_mirrors). Unstable has neither updates nor security suites.
root_sources() {
  local release="$1" components="$2"
  release_mirrors "$release" || return 1
  echo "deb $RELEASE_MIRROR $release $components"
  [[ "$release" != sid ]] || return 0
  echo "deb $RELEASE_MIRROR $release-updates $components"
  [[ -z "$RELEASE_SECURITY_MIRROR" ]] ||
    echo "deb $RELEASE_SECURITY_MIRROR $release-security $components"
}

# clean_root_user_check: nothing as root; as another user, whether mmdebstrap's unshare mode can
# make a root here (unprivileged user namespaces, newuidmap and newgidmap, a range of the user's
# own in /etc/subuid and /etc/subgid). Says what is missing and returns 1 otherwise.
clean_root_user_check() {
  [[ "$(id -u)" -eq 0 ]] && return 0
  local user missing=()
  user="$(id -un)"
  unshare --user --map-root-user true 2>/dev/null ||
    missing+=("unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1, or an AppArmor profile that allows them)")
  command -v newuidmap >/dev/null && command -v newgidmap >/dev/null ||
    missing+=("newuidmap and newgidmap (apt install uidmap)")
  grep -q "^$user:" /etc/subuid 2>/dev/null && grep -q "^$user:" /etc/subgid 2>/dev/null ||
    missing+=("subordinate ids for $user (sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user)")
  ((${#missing[@]} == 0)) && return 0
  log "a clean root made by a user other than root needs mmdebstrap's unshare mode; this machine lacks what it needs:"
  local item
  for item in "${missing[@]}"; do
    log "  - $item"
  done
  log "or run it as root (sudo scripts/package --clean-root)"
  return 1
}

# release_keys_check release: whether apt in a root of that release can check its signatures
# with this machine's keys. Debian 12's debian-archive-keyring has Debian 13's since
# 2023.3+deb12u2. Unstable has no key of its own: it is signed with the automatic key of the
# release in the making, which apt checks.
release_keys_check() {
  [[ "$1" == sid || -e "/usr/share/keyrings/debian-archive-$1-stable.gpg" ]] && return 0
  log "this machine's debian-archive-keyring ($(dpkg-query -W -f='${Version}' debian-archive-keyring 2>/dev/null || echo none)) lacks Debian's $1 keys: upgrade it (apt-get install debian-archive-keyring)"
  return 1
}

# release_file_expired file: the Valid-Until of that Release (or InRelease) file, printed, when
# it has passed; status 1 when it has not, or the file has none (a stable release's has none).
release_file_expired() {
  local until
  until="$(sed -n 's/^Valid-Until: //p' "$1" 2>/dev/null | head -n 1)"
  [[ -n "$until" ]] && (($(date -d "$until" +%s) < $(date +%s))) && echo "$until"
}

# valid_until_options release components: sets ROOT_VALID_UNTIL to the mmdebstrap option by which
# apt in a root of that release accepts a Release file past its Valid-Until, only where one of
# the root's suites (root_sources) has such a file on its mirror, as a mirror that is a fixed
# snapshot serves them (unstable's lasts a week), and says which; empty otherwise, so that apt
# there checks the dates as it always does. A file that cannot be fetched is left to mmdebstrap's
# apt to report.
valid_until_options() {
  local release="$1" components="$2" listed kind uri suite rest dir name until expired=()
  ROOT_VALID_UNTIL=()
  listed="$(root_sources "$release" "$components")" || return 1
  dir="$(mktemp -d)"
  while read -r kind uri suite rest; do
    [[ "$kind" == deb ]] || continue
    for name in InRelease Release; do
      /usr/lib/apt/apt-helper download-file "${uri%/}/dists/$suite/$name" "$dir/$suite" \
        >/dev/null 2>&1 && break
    done
    until="$(release_file_expired "$dir/$suite")" && expired+=(" $suite (Valid-Until: $until)")
  done <<<"$listed"
  rm -rf "$dir"
  ((${#expired[@]} > 0)) || return 0
  local IFS=,
  log "a $release root: its apt accepts a Release file past its Valid-Until (Acquire::Check-Valid-Until=false), as the mirror's Release file of${expired[*]} has expired"
  ROOT_VALID_UNTIL=(--aptopt='Acquire::Check-Valid-Until "false"')
}

# clean_root release components mmdebstrap-options...: a fresh root of that release (apt sources
# with those components) that lives as long as the hooks given (--customize-hook,
# --chrooted-customize-hook ...) take; apt installs nothing recommended. Root mode as root, unshare
# mode otherwise (clean_root_user_check says whether that can work).
clean_root() {
  local release="$1" components="$2" cache="$ROOTS_CACHE/$1" mode=root
  shift 2
  [[ "$(id -u)" -eq 0 ]] || mode=unshare
  release_keys_check "$release" || return 1
  release_mirrors "$release" || return 1
  local sources=() listed
  listed="$(root_sources "$release" "$components")"
  mapfile -t sources <<<"$listed"
  mkdir -p "$cache"
  # eatmydata: dpkg's syncs buy nothing in a root that is thrown away, and cost minutes; so does
  # man-db indexing every man page the build tools bring, which no root reads: dpkg leaves them
  # out after the Essential set (whose own are removed: mmdebstrap would filter them package by
  # package, far more slowly).
  log "a $release root from $RELEASE_MIRROR"
  # Only in the root: the machine's apt is untouched.
  valid_until_options "$release" "$components" || return 1
  # shellcheck disable=SC2016 # $1 is the root, for mmdebstrap's hooks to expand
  mmdebstrap --mode="$mode" --variant=apt --skip=essential/unlink \
    --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
    --aptopt='APT::Install-Recommends "false"' \
    ${ROOT_VALID_UNTIL[@]+"${ROOT_VALID_UNTIL[@]}"} \
    --essential-hook='echo "path-exclude=/usr/share/man/*" >"$1/etc/dpkg/dpkg.cfg.d/99-ostrel-no-man" && rm -rf "$1"/usr/share/man/*' \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in $cache /var/cache/apt/archives/" \
    "$@" \
    --customize-hook="sync-out /var/cache/apt/archives $cache" \
    "$release" /dev/null "${sources[@]}"
}

# unit_tests_in_clean_root release source_dir out_dir nvidia_dir: the unit tests and the
# simulator built with that release's own compiler and GoogleTest (warnings failing) in a fresh
# root of it holding only what they need, and run there (ctest -L unit), on NVIDIA's NVML files
# in nvidia_dir (as scripts/fetch-nvidia-nvml unpacks them, a folder named nvidia). No Debian
# tool does this for tests that are not part of the package's build: those need NVIDIA's files
# from non-free, which no Build-Depends of a main package may name. bash-completion, awk and git for
# the package tests (Debian 11's root has no awk of itself); the Build-Depends for the viewer. ctest runs in the build folder:
# Debian 11's CMake 3.18 has no --test-dir. One case stays on the host: it makes a mount
# namespace, which unshare refuses where / is no mount point, as in a root entered by chroot.
# Their status goes to out_dir/status, the simulator built there to out_dir too.
unit_tests_in_clean_root() {
  local release="$1" src="$2" out="$3" nvidia="$4" name jobs
  name="$(basename "$src")"
  jobs="$(nproc)"
  mkdir -p "$out"
  # shellcheck disable=SC2016 # $1 is the root, for mmdebstrap's hooks to expand
  clean_root "$release" main \
    --customize-hook='mkdir -p "$1/build/unit-out"' \
    --customize-hook="copy-in $src /build" \
    --customize-hook="copy-in $nvidia /build" \
    --chrooted-customize-hook='apt-get install -y --no-install-recommends dpkg-dev' \
    --chrooted-customize-hook="cd /build/$name && apt-get build-dep -y --no-install-recommends ./ && apt-get install -y --no-install-recommends ${TEST_BUILD_DEPS[*]} bash-completion mawk git" \
    --chrooted-customize-hook="g++ --version | head -n 1 && cmake --version | head -n 1 && dpkg-query -W libgtest-dev libgmock-dev && cmake -S /build/$name -B /build/unit -DCMAKE_BUILD_TYPE=Release -DOSTREL_WERROR=ON -DBUILD_TESTING=ON -DOSTREL_NVIDIA_DIR=/build/nvidia && nice -n 19 cmake --build /build/unit -j$jobs --target unit_programs && cd /build/unit && ctest -L unit -E '^NvmlSimPower[.]AMountNamespace' --output-on-failure --no-tests=error --timeout 900 -j$jobs; echo \$? >/build/unit-out/status; cp /build/unit/tools/nvml-sim/libnvidia-ml.so.1 /build/unit-out/ 2>/dev/null || true" \
    --customize-hook="sync-out /build/unit-out $out"
  [[ "$(cat "$out/status" 2>/dev/null)" == 0 ]]
}

# nvidia_download_failure apt_log: whether apt's errors in that log are downloads that failed
# and nothing else, one of them NVIDIA's: the mirror lists an update it cannot serve (Debian 11's
# security suite moved NVIDIA to 535, whose files a snapshot may lack). The failed downloads are
# said.
nvidia_download_failure() {
  local errors
  errors="$(grep -E '^E: ' "$1" || true)"
  [[ -n "$errors" ]] || return 1
  grep -Ev '^E: (Failed to fetch|Unable to fetch some archives)' <<<"$errors" | grep -q . && return 1
  grep -E '^E: Failed to fetch' <<<"$errors" | grep -q nvidia || return 1
  log "the mirror lists packages it cannot serve (a snapshot without that update?):"
  grep -E '^E: Failed to fetch' <<<"$errors" | sort -u | sed 's/^/==>   /' >&2
}

# release_tarball release tarball: a fresh minimal root of that release, as a tarball, from which
# sbuild (--chroot-mode=unshare), autopkgtest (autopkgtest-virt-unshare) and piuparts (--basetgz)
# each unpack their own root: the Essential set, apt, build-essential (what sbuild's own roots
# hold) and apt-utils (what autopkgtest's apt needs), with the apt sources of root_sources (main
# alone: what needs non-free adds it) and their package lists, so that the tools start without
# an update. man-db indexes no man page in it (debconf says so). Made on every run: nothing is kept.
release_tarball() {
  local release="$1" tarball="$2" mode=root listed sources=()
  [[ "$(id -u)" -eq 0 ]] || mode=unshare
  release_keys_check "$release" || return 1
  release_mirrors "$release" || return 1
  listed="$(root_sources "$release" main)"
  mapfile -t sources <<<"$listed"
  log "a $release root from $RELEASE_MIRROR into ${tarball#"$OSTREL_ROOT"/}"
  # The non-free suites that autopkgtest adds have the same Release files.
  valid_until_options "$release" main || return 1
  # shellcheck disable=SC2016 # $1 is the root, for mmdebstrap's hooks to expand
  mmdebstrap --mode="$mode" --variant=apt --include=build-essential,apt-utils \
    --skip=cleanup/apt/lists \
    --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
    --aptopt='APT::Install-Recommends "false"' \
    ${ROOT_VALID_UNTIL[@]+"${ROOT_VALID_UNTIL[@]}"} \
    --essential-hook='echo "man-db man-db/auto-update boolean false" | chroot "$1" debconf-set-selections' \
    "$release" "$tarball" "${sources[@]}"
}

# with_subids command...: runs it where this user has subordinate ids, which the unshare modes of
# sbuild and autopkgtest map the root's users to. Root has none on many machines (empty
# /etc/subuid and /etc/subgid): it then gets a range in a mount namespace of the command's own,
# over a copy of each file bound on it, so that the machine's files are never written. Another
# user needs ranges of its own there (clean_root_user_check says so).
with_subids() {
  if [[ "$(id -u)" -ne 0 ]] || { grep -q '^root:' /etc/subuid 2>/dev/null && grep -q '^root:' /etc/subgid 2>/dev/null; }; then
    "$@"
    return
  fi
  local dir rc=0 file start
  dir="$(mktemp -d)"
  for file in subuid subgid; do
    # Past every range the file holds already.
    start="$(awk -F: 'BEGIN { end = 100000 } NF == 3 && $2 + $3 > end { end = $2 + $3 } END { print end }' "/etc/$file" 2>/dev/null || echo 100000)"
    { cat "/etc/$file" 2>/dev/null || true; echo "root:$start:65536"; } >"$dir/$file"
    chmod 644 "$dir/$file"
  done
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private sh -c \
    'mount --bind "$1/subuid" /etc/subuid && mount --bind "$1/subgid" /etc/subgid && shift && exec "$@"' \
    sh "$dir" "$@" || rc=$?
  rm -rf "$dir"
  return "$rc"
}

# private_mounts command...: runs it, as root, in a mount namespace of its own where nothing
# propagates back: piuparts and mmdebstrap's root mode mount /proc, /dev and more in their roots,
# reprotest's disorderfs its build tree, and a bound that KILLs them must leave no mount behind
# (the namespace goes with its last process). Another user's tools make namespaces of their own.
private_mounts() {
  if [[ "$(id -u)" -eq 0 ]]; then
    unshare --mount --propagation private "$@"
  else
    command "$@"
  fi
}
# mmdebstrap, every call of this file: its root mode mounts in the namespace it runs in.
mmdebstrap() { private_mounts mmdebstrap "$@"; }

# sbuild_release release tarball dsc out_dir [lint]: sbuild of the source package in a root of
# that release unpacked from the tarball (release_tarball) in sbuild's unshare mode, arch-dependent
# packages only; the .debs, .buildinfo, .changes and the build log (<name>.build) land in
# out_dir. A warning of the release's compiler fails the build here (-Werror appended through
# dpkg-buildflags: debian/rules itself leaves it off, as a distribution's build should). blhc then
# reads the log: every compile and link has Debian's hardening flags (PIE is Debian GCC's
# default, so no flag shows it; bind-now is asked for by debian/rules). With lint true, the
# release's own lintian checks the packages in the same root (LINTIAN_ARGS): a lintian older than
# the release misses what its own tools reject. Alternatives in Build-Depends are resolved as apt
# would: Debian 11 has no libglut-dev, only freeglut3-dev.
sbuild_release() {
  local release="$1" tarball="$2" dsc="$3" out="$4" lint="${5:-false}" config lint_commands=()
  mkdir -p "$out"
  config="$out/sbuild.conf"
  cat >"$config" <<'CONF'
$build_environment = { 'DEB_CXXFLAGS_APPEND' => '-Werror' };
1;
CONF
  [[ "$lint" == true ]] && lint_commands=(--finished-build-commands="apt-get install -y --no-install-recommends lintian >/dev/null && lintian --version && lintian ${LINTIAN_ARGS[*]} %SBUILD_BUILD_DIR/*.deb")
  log "sbuild $(dpkg-query -W -f='${Version}' sbuild) of $(basename "$dsc") for $release"
  # At the lowest priority, as every build of the package stage: the viewers and X servers of
  # the DEP-8 tests that run beside it must not wait on a compiler.
  if ! (cd "$out" && SBUILD_CONFIG="$config" DEB_BUILD_OPTIONS="parallel=$(nproc)" with_subids \
    nice -n 19 sbuild --chroot-mode=unshare --chroot="$tarball" --dist="$release" --arch-any --no-arch-all \
    --no-run-lintian --no-run-piuparts --no-run-autopkgtest --resolve-alternatives \
    --no-apt-update --no-apt-upgrade --no-apt-distupgrade \
    ${lint_commands[@]+"${lint_commands[@]}"} --build-dir="$out" "$dsc"); then
    log "sbuild failed for $release; the end of its log (all of it in ${out#"$OSTREL_ROOT"/}/):"
    tail -n 40 "$out"/*.build 2>/dev/null >&2 || true
    return 1
  fi
  blhc_check "$out"/*_"$(dpkg --print-architecture)".build
}

# blhc_check build_log: blhc finds no compile or link without Debian's hardening flags.
blhc_check() {
  if ! blhc --bindnow "$1" >&2; then
    log "blhc: the build above lacks hardening flags ($1)"
    return 1
  fi
  log "blhc: every compile and link of $(basename "$1") has the hardening flags"
}

# AUTOPKGTEST_NONFREE_TEST: the DEP-8 test that needs NVIDIA's libnvidia-ml1 from non-free.
AUTOPKGTEST_NONFREE_TEST="nvidia-nvml-without-driver"

# autopkgtest_release release tarball dsc out_dir deb...: the DEP-8 tests of debian/tests run by
# autopkgtest on the .debs in roots of that release unpacked from the tarball
# (autopkgtest-virt-unshare), twice: all of them on main alone, as a main-only runner would (the
# test on NVIDIA's library must be skipped there, not fail), then that test alone with contrib
# and non-free added. Where the mirror lists a libnvidia-ml1 update it cannot serve (a snapshot
# that lacks Debian 11's security update), it runs once more on the release suite's own
# non-free, saying so. A missing libnvidia-ml1 fails that test alone. Logs: out_dir.*.
autopkgtest_release() {
  local release="$1" tarball="$2" dsc="$3" out="$4" rc=0 line sources=() args=() listed
  shift 4
  release_mirrors "$release" || return 1
  log "autopkgtest $(dpkg-query -W -f='${Version}' autopkgtest) of $(basename "$1") on $release (autopkgtest-virt-unshare), main alone"
  autopkgtest_run "$release" "$tarball" "$out.main" "$dsc" "$@" || rc=1
  autopkgtest_results "$release" "$out.main" "$AUTOPKGTEST_NONFREE_TEST=SKIP" || rc=1

  listed="$(root_sources "$release" "contrib non-free")"
  mapfile -t sources <<<"$listed"
  for line in "${sources[@]}"; do
    args+=(--add-apt-source "$line")
  done
  log "autopkgtest of $AUTOPKGTEST_NONFREE_TEST on $release with contrib and non-free"
  if ! autopkgtest_run "$release" "$tarball" "$out.nonfree" --test-name="$AUTOPKGTEST_NONFREE_TEST" \
    "${args[@]}" "$dsc" "$@"; then
    if nvidia_download_failure "$out.nonfree.log"; then
      log "$release: so NVIDIA's packages of the $release suite itself (its non-free alone)"
      autopkgtest_run "$release" "$tarball" "$out.nonfree" --test-name="$AUTOPKGTEST_NONFREE_TEST" \
        --add-apt-source "${sources[0]}" "$dsc" "$@" || { rc=1; return "$rc"; }
    else
      return 1
    fi
  fi
  autopkgtest_results "$release" "$out.nonfree" "$AUTOPKGTEST_NONFREE_TEST=PASS" || rc=1
  return "$rc"
}

# autopkgtest_run release tarball out autopkgtest-args...: one autopkgtest run, its log in
# out.log and its summary in out.summary. Fails only where autopkgtest itself or the testbed
# did (status 0: all passed; or the bits 2, some skipped, and 4, some failed), with the end of
# the log.
autopkgtest_run() {
  local release="$1" tarball="$2" out="$3" rc=0
  shift 3
  rm -rf "$out" "$out.summary"
  with_subids autopkgtest --output-dir "$out" --summary-file "$out.summary" "$@" \
    -- unshare --tarball "$tarball" --release "$release" >"$out.log" 2>&1 || rc=$?
  (((rc & ~6) == 0)) && [[ -s "$out.summary" ]] && return 0
  log "autopkgtest on $release stopped (status $rc) before its tests ended; the end of its log (${out#"$OSTREL_ROOT"/}.log):"
  tail -n 30 "$out.log" >&2
  return 1
}

# autopkgtest_results release out [test=RESULT]: each test's result in out.summary, said; a
# test passes, or has the result given for it. A failed one's output is shown.
autopkgtest_results() {
  local release="$1" out="$2" expected="${3:-}" name result line rc=0 want
  while read -r name result line; do
    want=PASS
    [[ "$expected" == "$name="* ]] && want="${expected#*=}"
    if [[ "$result" == "$want" ]]; then
      log "$release: $name $result${line:+ ($line)}"
      continue
    fi
    rc=1
    log "FAILED on $release: $name $result${line:+ ($line)}, expected $want"
    if [[ "$result" == SKIP && "$name" == "$AUTOPKGTEST_NONFREE_TEST" ]]; then
      log "$release: libnvidia-ml1 could not be installed from the sources given (see ${out#"$OSTREL_ROOT"/}.log)"
    elif [[ -f "$out/$name-stdout" ]]; then
      log "what $name printed (the end; all of it in ${out#"$OSTREL_ROOT"/}/$name-stdout):"
      tail -n 40 "$out/$name-stdout" >&2
    fi
  done <"$out.summary"
  return "$rc"
}

# piuparts_base release tarball: the minimal root (mmdebstrap's minbase, what piuparts starts
# from by default) piuparts unpacks for its tests, gzip'd as it reads it.
piuparts_base() {
  local release="$1" tarball="$2" sources=() listed
  release_mirrors "$release" || return 1
  listed="$(root_sources "$release" main)"
  mapfile -t sources <<<"$listed"
  valid_until_options "$release" main || return 1
  mmdebstrap --quiet --mode=root --variant=minbase ${ROOT_VALID_UNTIL[@]+"${ROOT_VALID_UNTIL[@]}"} \
    "$release" "$tarball" "${sources[@]}"
}

# piuparts_release release base_tarball deb [old_deb]: piuparts installs the package in a root
# of that release, removes and purges it, and fails on anything left behind or broken; with
# old_deb (the previous version's package), it also installs that one from a local repository
# and upgrades it to deb, then purges. The log: deb's folder/piuparts-<release>.log.
piuparts_release() {
  local release="$1" base="$2" deb="$3" old="${4:-}" sources=() extra=() line log listed
  log="$(dirname "$deb")/piuparts-$release.log"
  release_mirrors "$release" || return 1
  listed="$(root_sources "$release" main)"
  mapfile -t sources <<<"$listed"
  for line in "${sources[@]:1}"; do
    extra+=(--extra-repo "$line")
  done
  if [[ -n "$old" ]]; then
    local repo
    repo="$(dirname "$old")"
    (cd "$repo" && apt-ftparchive packages . >Packages)
    extra+=(--bindmount "$repo" --extra-repo "deb [trusted=yes] file://$repo ./")
    log "piuparts $(dpkg-query -W -f='${Version}' piuparts) on $release: install, purge, and the upgrade from $(basename "$old")"
  else
    log "piuparts $(dpkg-query -W -f='${Version}' piuparts) on $release: install and purge (no earlier version to upgrade from)"
  fi
  # Debian 13's debconf on leaves a temporary folder of its own behind, which Debian 12's
  # piuparts does not know to ignore: it is debconf's (the package has no maintainer scripts).
  if ! private_mounts piuparts --basetgz "$base" --distribution "$release" --ignore=/var/cache/debconf/tmp.ci/ \
    --mirror "${RELEASE_MIRROR%/} main" "${extra[@]}" "$deb" >"$log" 2>&1; then
    log "FAILED: piuparts on $release; its errors (all of it in ${log#"$OSTREL_ROOT"/}):"
    # Each ERROR line and the indented lines under it (what was left, and by whom).
    awk '/ ERROR: / { show = 1; print; next } show && /^  / { print; next } { show = 0 }' "$log" |
      tail -n 40 >&2
    return 1
  fi
  grep -E ' INFO: PASS: ' "$log" | sed "s/^.*INFO: /==> piuparts on $release: /" >&2
  # piuparts passes without the upgrade where apt in its root does not know the old package:
  # given one, the upgrade must have run.
  if [[ -n "$old" ]] && ! grep -q ' INFO: PASS: Installation, upgrade and purging tests' "$log"; then
    log "FAILED: piuparts on $release did not upgrade from $(basename "$old"); it said (all of it in ${log#"$OSTREL_ROOT"/}):"
    grep -E "upgrade|Upgrade" "$log" | tail -n 10 >&2
    return 1
  fi
}

# REPROTEST_VARIATIONS: what reprotest changes between its two builds: all it has but the
# build's user and group (which it changes through sudo, with a second user set up for it).
REPROTEST_VARIATIONS="+all,-user_group"

# reprotest_here dsc out_dir: two builds of the source package on this machine by reprotest,
# the second with REPROTEST_VARIATIONS; the .debs (the dbgsym one too) must be byte for byte the
# same. Where they differ, diffoscope's summary of what differs is shown.
reprotest_here() {
  local dsc="$1" out="$2" log
  rm -rf "$out"
  mkdir -p "$out"
  log="$out/reprotest.log"
  log "reprotest $(dpkg-query -W -f='${Version}' reprotest) on $(basename "$dsc"), on this machine ($(host_release)), varying $REPROTEST_VARIATIONS"
  if (cd "$out" && private_mounts timeout 1200 nice -n 19 reprotest --verbosity=1 --store-dir="$out/store" \
    --variations="$REPROTEST_VARIATIONS" --diffoscope-arg=--text="$out/diffoscope.txt" \
    "$dsc" -- null) >"$log" 2>&1; then
    log "reproducible: $(sed -n '/^Reproduction successful/,$p' "$log" | grep -c '\.deb$') packages byte for byte the same:"
    sed -n '/^Reproduction successful/,$p' "$log" | grep '\.deb$' >&2
    return 0
  fi
  if [[ -s "$out/diffoscope.txt" ]]; then
    log "FAILED: the two builds differ; diffoscope's summary (all of it in ${out#"$OSTREL_ROOT"/}/diffoscope.txt):"
    grep -E '^(│ |├── |--- |\+\+\+ )' "$out/diffoscope.txt" | head -n 60 >&2
  else
    log "FAILED: reprotest did not end its builds; the errors in its log (all of it in ${log#"$OSTREL_ROOT"/}):"
    grep -E 'error|Error|\*\*\*' "$log" | grep -v -- '-Werror=' | tail -n 20 >&2
  fi
  return 1
}

# previous_source dir: the source package of the tree's previous version, made in dir, its .dsc
# printed; nothing when there is none. The previous version is taken as it last stood in the
# tree's history (git, so that a tag is not needed): the first parent of the commit that brought
# the working tree's version into debian/changelog, or the last commit where the working tree
# has that version uncommitted; that tree holds every fix made under the previous version, and
# so builds where the package stage built it then. A tree without git history has none.
previous_source() {
  local dir="$1" current commit version newer="" previous
  current="$(dpkg-parsechangelog -l "$OSTREL_ROOT/debian/changelog" -S Version)"
  git -C "$OSTREL_ROOT" rev-parse --git-dir >/dev/null 2>&1 || return 0
  while read -r commit; do
    version="$(changelog_version "$commit")" || continue
    if ! dpkg --compare-versions "$version" lt "$current"; then
      newer="$commit"
      continue
    fi
    # That commit itself where the one before is not the previous version (a merge's other side).
    previous="$(git -C "$OSTREL_ROOT" rev-parse -q --verify "${newer:-HEAD}${newer:+^}")" &&
      version="$(changelog_version "$previous")" && dpkg --compare-versions "$version" lt "$current" ||
      previous="$commit"
    version="$(changelog_version "$previous")"
    log "the previous version: $version, as of commit ${previous:0:12}"
    rm -rf "$dir"
    mkdir -p "$dir/ostrel-$version"
    git -C "$OSTREL_ROOT" archive "$previous" | tar -C "$dir/ostrel-$version" -xf -
    (cd "$dir" && dpkg-source -b "ostrel-$version") >&2 || return 1
    echo "$dir/ostrel_$version.dsc"
    return 0
  done < <(git -C "$OSTREL_ROOT" log --format=%H -- debian/changelog)
  log "no earlier version in debian/changelog's history than $current: piuparts tests no upgrade"
}

# changelog_version commit: the version debian/changelog names at that commit.
changelog_version() {
  git -C "$OSTREL_ROOT" show "$1:debian/changelog" 2>/dev/null | dpkg-parsechangelog -l - -S Version 2>/dev/null
}
