#!/usr/bin/env bash
# A root's apt accepts a Release file past its Valid-Until only where its mirror serves one:
# valid_until_options (scripts/lib/roots.sh) on a table of mirrors (file: URIs of folders made
# here), each suite's InRelease or Release file with no Valid-Until, one to come or one passed;
# the option given to mmdebstrap, and the suites the log names.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/roots.sh
source "$root/scripts/lib/roots.sh"
unset "${!OSTREL_MIRROR@}" "${!OSTREL_SECURITY_MIRROR@}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export OSTREL_MIRROR="file://$work/debian/" OSTREL_SECURITY_MIRROR="file://$work/debian-security/"
past="$(date -u -R -d '-2 days')"
later="$(date -u -R -d '+5 days')"

# name | release | the mirrors' files: folder/suite/file=none|past|later, "none": no
# Valid-Until | the suites the log names as expired, in the order of the sources; empty: the
# root's apt checks the dates
CASES=(
  "a stable release, its updates and security updates valid|trixie|debian/trixie/InRelease=none debian/trixie-updates/InRelease=later debian-security/trixie-security/InRelease=later|"
  "the security suite's passed|trixie|debian/trixie/InRelease=none debian/trixie-updates/InRelease=later debian-security/trixie-security/InRelease=past|trixie-security"
  "a mirror with Release files only, one passed|trixie|debian/trixie/Release=none debian/trixie-updates/Release=past debian-security/trixie-security/Release=later|trixie-updates"
  "unstable from a snapshot, a week old|sid|debian/sid/InRelease=past|sid"
  "unstable, fresh|sid|debian/sid/InRelease=later|"
  "two passed|trixie|debian/trixie/InRelease=past debian/trixie-updates/InRelease=later debian-security/trixie-security/InRelease=past|trixie trixie-security"
  "a suite the mirror lacks is left to apt|trixie|debian/trixie/InRelease=none debian/trixie-updates/InRelease=later|"
)

failures=0
for case in "${CASES[@]}"; do
  IFS='|' read -r name release files expected <<<"$case"
  rm -rf "$work/debian" "$work/debian-security"
  for file in $files; do
    path="$work/${file%%/*}/dists/${file#*/}"
    path="${path%=*}"
    mkdir -p "$(dirname "$path")"
    suite="$(basename "$(dirname "$path")")"
    {
      # Clear-signed, as an InRelease file is: the fields come after a header and a blank line.
      [[ "$file" == */InRelease=* ]] && printf -- '-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n'
      printf 'Origin: Debian\nSuite: %s\nDate: %s\n' "$suite" "$past"
      case "${file#*=}" in
      past) echo "Valid-Until: $past" ;;
      later) echo "Valid-Until: $later" ;;
      esac
      echo "Architectures: amd64"
    } >"$path"
  done
  status=0
  unset ROOT_MIRRORS_READ
  valid_until_options "$release" main 2>"$work/log" || status=$?
  named="$(grep -o ' [a-z-]* (Valid-Until: [^)]*)' "$work/log" | awk '{ print $1 }' | paste -sd ' ')" || true
  option="${ROOT_VALID_UNTIL[*]-}"
  want_option=""
  [[ -z "$expected" ]] || want_option="--aptopt=Acquire::Check-Valid-Until \"false\""
  if [[ "$status" == 0 && "$option" == "$want_option" && "$named" == "$expected" ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: status $status, option '$option' (expected '$want_option'), suites named '$named' (expected '$expected'); it said:"
    cat "$work/log"
    failures=$((failures + 1))
  fi
done
((failures == 0))
