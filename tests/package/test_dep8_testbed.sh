#!/usr/bin/env bash
# The DEP-8 tests' set-up (debian/tests/common.sh) in a chroot-like testbed whose "/" is no
# mount point, on a shared mount, as a root entered by chroot under a host whose mounts are
# shared: the model runs in a mount namespace of its own, the testbed a tmpfs made shared there
# with /usr, /etc, /dev and /proc mounted in it. A test that opens its X server and then fails
# on purpose must: run in a network namespace of its own, as nobody; end with its own status;
# leave its X server's log in AUTOPKGTEST_ARTIFACTS; and leave no mount behind on the shared
# mount. Run as root.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [[ "${1:-}" != --inside ]]; then
  if [[ "$(id -u)" -ne 0 ]]; then
    echo "skipped: the testbed model needs root (mount namespaces, chroot)"
    exit 77
  fi
  if ! mountpoint -q /; then
    echo "skipped: / is no mount point here (a chroot), so no mount namespace of the model's own"
    exit 77
  fi
  exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}" --inside
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

top="$(mktemp -d)"
mount -t tmpfs tmpfs "$top"
mount --make-shared "$top"
testbed="$top/testbed"
mkdir -p "$testbed"/{usr,etc,dev,proc,tmp,artifacts,autopkgtest-tmp,src}
chmod 1777 "$testbed/tmp" "$testbed/artifacts"
for dir in bin sbin lib lib32 lib64 libx32; do
  [[ -L "/$dir" ]] && ln -s "$(readlink "/$dir")" "$testbed/$dir"
done
mount --rbind /usr "$testbed/usr"
mount --bind /etc "$testbed/etc"
mount --bind /dev "$testbed/dev"
mount -t proc proc "$testbed/proc"
tar -C "$root" -cf - debian/tests scripts/lib | tar -C "$testbed/src" -xf -

cat >"$testbed/src/debian/tests/fails-on-purpose" <<'EOF'
#!/bin/bash
source "$(dirname "$0")/common.sh"
private_network "$@"
as_test_user "$@"
test_session_begin
echo "$(id -un) $(readlink /proc/self/ns/net)" >/artifacts/seen
exit 3
EOF
chmod +x "$testbed/src/debian/tests/fails-on-purpose"

mounts() { findmnt -rn -o TARGET | grep -c "^$top/" || true; }
before="$(mounts)"
status=0
chroot "$testbed" env -i PATH=/usr/sbin:/usr/bin AUTOPKGTEST_ARTIFACTS=/artifacts \
  AUTOPKGTEST_TMP=/autopkgtest-tmp bash /src/debian/tests/fails-on-purpose \
  >"$top/output" 2>&1 || status=$?
after="$(mounts)"

[[ "$status" == 3 ]] || fail "the test ended with status $status, not its own 3"
if [[ "$after" == "$before" ]]; then
  echo "ok: the test left no mount behind on the shared mount ($before before and after)"
else
  fail "the test left $((after - before)) mounts behind on the shared mount:"
  findmnt -rn -o TARGET | grep "^$top/" | sed 's/^/  /'
fi
read -r user net 2>/dev/null <"$testbed/artifacts/seen" || true
[[ "${user:-}" == nobody ]] || fail "the test ran as '${user:-}', not nobody"
[[ -n "${net:-}" && "$net" != "$(readlink /proc/self/ns/net)" ]] ||
  fail "the test ran in the host's network namespace ('${net:-}')"
[[ -s "$testbed/artifacts/xvfb.log" ]] ||
  fail "no X server log in AUTOPKGTEST_ARTIFACTS: $(ls "$testbed/artifacts")"
if ((failures > 0)); then
  echo "what the test printed:"
  cat "$top/output"
fi

umount -R "$top"
rmdir "$top"
((failures == 0)) && echo "ok: in its own network, as nobody, its X server's log kept on failure"
exit "$((failures > 0))"
