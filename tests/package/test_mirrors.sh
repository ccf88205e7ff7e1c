#!/usr/bin/env bash
# The clean roots' apt sources come from the machine's own: machine_mirrors (scripts/lib/roots.sh)
# on a table of apt source setups, each given to apt through a private APT_CONFIG, and the
# sources a Debian 13 root then gets. The machine's release is taken as bookworm whatever runs
# the test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/roots.sh
source "$root/scripts/lib/roots.sh"
host_release() { echo bookworm; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists"

# name | sources.list (one-line) | sources.list.d/x.sources (deb822) | the trixie root's sources
CASES=(
  "deb822, as Debian 12 installs it||Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg|deb http://deb.debian.org/debian/ trixie main
deb http://deb.debian.org/debian/ trixie-updates main
deb http://deb.debian.org/debian-security/ trixie-security main"

  "one-line, a local mirror with options, beside sources and another vendor's repository|deb-src http://src.example.org/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.lan:3142/debian bookworm main contrib
deb http://old.lan/debian-security bullseye-security main
deb http://mirror.lan:3142/debian-security/ bookworm-security main
deb http://mirror.lan:3142/debian bullseye main|Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main|deb http://mirror.lan:3142/debian/ trixie main
deb http://mirror.lan:3142/debian/ trixie-updates main
deb http://mirror.lan:3142/debian-security/ trixie-security main"

  "no security entry|deb http://mirror.lan/debian bookworm main||deb http://mirror.lan/debian/ trixie main
deb http://mirror.lan/debian/ trixie-updates main"

  "no Debian release at all|deb http://mirror.lan/debian bullseye main|Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main|deb http://deb.debian.org/debian/ trixie main
deb http://deb.debian.org/debian/ trixie-updates main
deb http://deb.debian.org/debian-security/ trixie-security main"
)

failures=0
for case in "${CASES[@]}"; do
  IFS='|' read -r -d '' name list parts expected <<<"$case" || true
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
  got="$(export APT_CONFIG="$work/apt.conf" && machine_mirrors 2>/dev/null && root_sources trixie main)"
  if [[ "$got" == "$expected" ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name (- expected, + got)"
    diff <(echo "$expected") <(echo "$got") || true
    failures=$((failures + 1))
  fi
done

# Unstable has neither updates nor security suites: its root gets the release alone, from the
# mirror of the last case (deb.debian.org).
got="$(export APT_CONFIG="$work/apt.conf" && machine_mirrors 2>/dev/null && root_sources sid main)"
if [[ "$got" == "deb http://deb.debian.org/debian/ sid main" ]]; then
  echo "ok: unstable"
else
  echo "FAIL: unstable's root gets: $got"
  failures=$((failures + 1))
fi
((failures == 0))
