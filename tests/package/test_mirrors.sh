#!/usr/bin/env bash
# The clean roots' apt sources come from the machine's own, or from the mirrors named in
# OSTREL_MIRROR, OSTREL_SECURITY_MIRROR and their per-release forms: machine_mirrors and
# root_sources (scripts/lib/roots.sh) on a table of apt source setups, each given to apt through
# a private APT_CONFIG, and the sources a Debian 13 root then gets; where no mirror is named,
# the error naming the files read and how to name one. The machine's release is taken as
# bookworm whatever runs the test, or none (HOST_RELEASE= in a case: no Debian release at all).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/roots.sh
source "$root/scripts/lib/roots.sh"
host_release() { echo "${HOST_RELEASE-bookworm}"; }
# Only what a case names.
unset "${!OSTREL_MIRROR@}" "${!OSTREL_SECURITY_MIRROR@}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists"

# name | sources.list (one-line) | sources.list.d/x.sources (deb822) | variables set |
# the trixie root's sources, or "fails:" and the lines its error must hold
CASES=(
  "deb822, as Debian 12 installs it||Types: deb
URIs: http://deb.example.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.example.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg||deb http://deb.example.org/debian/ trixie main
deb http://deb.example.org/debian/ trixie-updates main
deb http://deb.example.org/debian-security/ trixie-security main"

  "one-line, a local mirror with options, beside sources and another vendor's repository|deb-src http://src.example.org/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example.net:3142/debian bookworm main contrib
deb http://old.example.net/debian-security bullseye-security main
deb http://mirror.example.net:3142/debian-security/ bookworm-security main
deb http://mirror.example.net:3142/debian bullseye main|Types: deb
URIs: https://vendor.example.com/node_20.x
Suites: nodistro
Components: main||deb http://mirror.example.net:3142/debian/ trixie main
deb http://mirror.example.net:3142/debian/ trixie-updates main
deb http://mirror.example.net:3142/debian-security/ trixie-security main"

  "no security entry|deb http://mirror.example.net/debian bookworm main|||deb http://mirror.example.net/debian/ trixie main
deb http://mirror.example.net/debian/ trixie-updates main"

  "one release from a mirror of its own, the others from the machine's|deb http://mirror.example.net/debian bookworm main
deb http://mirror.example.net/debian-security bookworm-security main||OSTREL_MIRROR_TRIXIE=http://trixie.example.org/debian/|deb http://trixie.example.org/debian/ trixie main
deb http://trixie.example.org/debian/ trixie-updates main
deb http://mirror.example.net/debian-security/ trixie-security main"

  "no Debian release at all: its apt sources not asked, a mirror named, without security updates|deb http://mirror.example.net/debian bookworm main
deb http://mirror.example.net/debian-security bookworm-security main||HOST_RELEASE= OSTREL_MIRROR=http://given.example.org/debian/|deb http://given.example.org/debian/ trixie main
deb http://given.example.org/debian/ trixie-updates main"

  "no Debian release at all, and no mirror named|deb http://mirror.example.net/debian bookworm main|Types: deb
URIs: https://vendor.example.com/node_20.x
Suites: nodistro
Components: main|HOST_RELEASE=|fails:
this machine runs no Debian release (/etc/os-release), so its apt sources ($work/sources.list $work/parts/x.sources) were not asked
OSTREL_MIRROR=http://<mirror>/debian/
OSTREL_MIRROR_TRIXIE"

  "sources that name no suite of this machine's release, and no mirror named|deb http://mirror.example.net/debian bullseye main|Types: deb
URIs: https://vendor.example.com/node_20.x
Suites: nodistro
Components: main||fails:
the apt sources read ($work/sources.list $work/parts/x.sources) name none for this machine's bookworm
OSTREL_MIRROR=http://<mirror>/debian/
OSTREL_MIRROR_TRIXIE"
)

failures=0
for case in "${CASES[@]}"; do
  IFS='|' read -r -d '' name list parts variables expected <<<"$case" || true
  expected="${expected%$'\n'}"
  rm -rf "$work/parts"
  mkdir -p "$work/parts"
  printf '%s\n' "$list" >"$work/sources.list"
  [[ -z "$parts" ]] || printf '%s\n' "$parts" >"$work/parts/x.sources"
  cat >"$work/apt.conf" <<EOF
Dir::Etc::sourcelist "$work/sources.list";
Dir::Etc::sourceparts "$work/parts";
Dir::State::lists "$work/lists";
EOF
  status=0
  # shellcheck disable=SC2086,SC2163,SC2030 # the variables are words NAME=value, for this case alone
  got="$(export APT_CONFIG="$work/apt.conf" $variables && unset ROOT_MIRRORS_READ &&
    root_sources trixie main 2>"$work/log")" || status=$?
  if [[ "$expected" == fails:* ]]; then
    local_fail=false
    ((status != 0)) || local_fail=true
    while IFS= read -r line; do
      grep -qF -- "$line" "$work/log" || local_fail=true
    done <<<"${expected#fails:$'\n'}"
    if [[ "$local_fail" == false ]]; then
      echo "ok: $name"
    else
      echo "FAIL: $name: status $status, sources '$got', and it said:"
      cat "$work/log"
      failures=$((failures + 1))
    fi
  elif [[ "$status" == 0 && "$got" == "$expected" ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name, status $status (- expected, + got)"
    diff <(echo "$expected") <(echo "$got") || true
    cat "$work/log"
    failures=$((failures + 1))
  fi
done

# Unstable has neither updates nor security suites: its root gets the release alone.
# shellcheck disable=SC2031 # APT_CONFIG for this case alone
got="$(export APT_CONFIG="$work/apt.conf" OSTREL_MIRROR=http://given.example.org/debian/ &&
  unset ROOT_MIRRORS_READ && root_sources sid main 2>/dev/null)"
if [[ "$got" == "deb http://given.example.org/debian/ sid main" ]]; then
  echo "ok: unstable"
else
  echo "FAIL: unstable's root gets: $got"
  failures=$((failures + 1))
fi
((failures == 0))
