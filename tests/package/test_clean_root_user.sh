#!/usr/bin/env bash
# `scripts/package --clean-root` run by a user who is not root. Without subordinate ids it must
# stop at once (status 1, before copying or building anything) and say what it needs; with them,
# mmdebstrap's unshare mode must build the package, holding the same files as the reference
# package built as root. The user is `nobody`, on a copy of the tree it owns; its subordinate
# ids are given in a mount namespace of the test's own (a file bound over /etc/subuid and
# /etc/subgid there), so the machine's files are never changed. Run as root, with network.
#
#   test_clean_root_user.sh reference.deb     # the Debian 12 package built as root
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"

reference="${1:?usage: test_clean_root_user.sh reference.deb}"
[[ "$(id -u)" -eq 0 ]] || { log "run as root: the test sets up the user it runs scripts/package as"; exit 1; }
user=nobody
group="$(id -gn "$user")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/tree"
tar -C "$root" --exclude-vcs --exclude='./build*' -cf - . | tar -C "$work/tree" -xf -
# The Debian 12 .debs the package stage has downloaded already, so that only the build is new.
if [[ -d "$root/build/roots-apt-cache/bookworm" ]]; then
  mkdir -p "$work/tree/build/roots-apt-cache"
  cp -a "$root/build/roots-apt-cache/bookworm" "$work/tree/build/roots-apt-cache/"
fi
chown -R "$user:$group" "$work/tree"

# package_as_user subid_lines: scripts/package --clean-root as the user, where /etc/subuid and
# /etc/subgid hold subid_lines; its stdout and stderr go to $work/out and $work/err, its status
# to STATUS.
package_as_user() {
  printf '%s' "$1" >"$work/subid"
  chmod 644 "$work/subid"
  STATUS=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private sh -c '
    mount --bind "$1" /etc/subuid && mount --bind "$1" /etc/subgid && cd "$2" &&
      exec setpriv --reuid="$3" --regid="$4" --clear-groups \
        env -i HOME="$5" PATH=/usr/sbin:/usr/bin:/sbin:/bin bash scripts/package --clean-root' \
    sh "$work/subid" "$work/tree" "$user" "$group" "$work" >"$work/out" 2>"$work/err" || STATUS=$?
}

fail() {
  log "FAIL: $*"
  log "scripts/package said:"
  cat "$work/err" >&2
  exit 1
}

log "as $user, without subordinate ids"
package_as_user ""
[[ "$STATUS" == 1 ]] || fail "status $STATUS, expected 1"
[[ ! -s "$work/out" ]] || fail "it printed a path: $(cat "$work/out")"
grep -qF "a clean root made by a user other than root needs mmdebstrap's unshare mode;" "$work/err" ||
  fail "no word of the unshare mode"
grep -qF -- "- subordinate ids for $user (sudo usermod --add-subuids" "$work/err" ||
  fail "no word of the subordinate ids"
[[ ! -e "$work/tree/build/package" ]] || fail "it copied the tree before stopping"
grep -q '^I: ' "$work/err" && fail "it started mmdebstrap"

log "as $user, with subordinate ids"
package_as_user "$user:100000:65536
"
[[ "$STATUS" == 0 ]] || fail "status $STATUS, expected 0"
deb="$(cat "$work/out")"
[[ "$deb" == "$work/tree/build/bookworm/$(basename "$reference")" && -f "$deb" ]] ||
  fail "it printed '$deb'"
grep -qF 'I: chroot architecture' "$work/err" || fail "mmdebstrap did not run"
[[ "$(stat -c %U "$deb")" == "$user" ]] || fail "$deb is owned by $(stat -c %U "$deb")"
# Mode, owner and path of every file: what a root made in a user namespace could get wrong.
listing() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }'; }
diff <(listing "$reference") <(listing "$deb") >&2 || fail "its files differ from those of $reference"
log "ok: as $user, scripts/package --clean-root stops at once without subordinate ids and builds in unshare mode with them"
