#!/usr/bin/env bash
# `scripts/package --clean-root` run by a user who is not root. Without subordinate ids it must
# stop at once (status 1, before copying or building anything) and say what it needs; with them,
# mmdebstrap's unshare mode must build the package, holding the same files as the reference
# package built as root. The user is one of the test's own, `ostrel-build`, on a copy of the
# tree it owns: sbuild's unshare mode makes the caller's user in its root, and fails for a name
# the root has already (`nobody`). The user and its subordinate ids are given in a mount
# namespace of the test's own (copies of /etc/passwd, /etc/group, /etc/subuid and /etc/subgid
# bound over them there), so the machine's files are never changed. Run as root, with network.
#
#   test_clean_root_user.sh reference.deb     # the Debian 12 package built as root
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"

reference="${1:?usage: test_clean_root_user.sh reference.deb}"
[[ "$(id -u)" -eq 0 ]] || { log "run as root: the test sets up the user it runs scripts/package as"; exit 1; }
user=ostrel-build
group=ostrel-build
uid=64000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do
  uid=$((uid + 1))
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/tree"
tar -C "$root" --exclude-vcs --exclude='./build*' -cf - . | tar -C "$work/tree" -xf -
chown -R "$uid:$uid" "$work/tree"
{ cat /etc/passwd; echo "$user:x:$uid:$uid:Ostrel's package built as a user:$work:/bin/sh"; } >"$work/passwd"
{ cat /etc/group; echo "$group:x:$uid:"; } >"$work/group"
chmod 644 "$work/passwd" "$work/group"

# package_as_user subid_lines: scripts/package --clean-root as the user, where /etc/subuid and
# /etc/subgid hold subid_lines; its stdout and stderr go to $work/out and $work/err, its status
# to STATUS.
package_as_user() {
  printf '%s' "$1" >"$work/subid"
  chmod 644 "$work/subid"
  STATUS=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private sh -c '
    mount --bind "$1" /etc/subuid && mount --bind "$1" /etc/subgid &&
      mount --bind "$5/passwd" /etc/passwd && mount --bind "$5/group" /etc/group && cd "$2" &&
      exec setpriv --reuid="$3" --regid="$3" --clear-groups \
        env -i HOME="$5" PATH=/usr/sbin:/usr/bin:/sbin:/bin bash scripts/package --clean-root' \
    sh "$work/subid" "$work/tree" "$uid" "$group" "$work" >"$work/out" 2>"$work/err" || STATUS=$?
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
grep -qF "sbuild $(dpkg-query -W -f='${Version}' sbuild) of" "$work/err" || fail "sbuild did not run"
[[ "$(stat -c %u "$deb")" == "$uid" ]] || fail "$deb is owned by $(stat -c %u "$deb"), not $user ($uid)"
# Mode, owner and path of every file: what a root made in a user namespace could get wrong.
listing() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }'; }
diff <(listing "$reference") <(listing "$deb") >&2 || fail "its files differ from those of $reference"
log "ok: as $user, scripts/package --clean-root stops at once without subordinate ids and builds in the unshare modes with them"
