#!/usr/bin/env bash
# The package piuparts upgrades from is the previous version as it last stood in git:
# previous_source (scripts/lib/roots.sh) on small histories made here, each commit's tree marked
# with its name; the source package made, and the commit it was made from.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/roots.sh
source "$root/scripts/lib/roots.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.org GIT_COMMITTER_NAME=test \
  GIT_COMMITTER_EMAIL=test@example.org

# set_version version: debian/changelog names that version, newest first, above the earlier ones.
set_version() {
  local old=""
  [[ -f debian/changelog ]] && old="$(cat debian/changelog)"
  {
    printf 'ostrel (%s) unstable; urgency=medium\n\n  * Release.\n\n' "$1"
    printf ' -- Test <test@example.org>  Mon, 04 Jan 2027 12:00:00 +0000\n'
    [[ -z "$old" ]] || printf '\n%s\n' "$old"
  } >debian/changelog
}

# commit name: the tree marked with that name, committed.
commit() {
  echo "$1" >mark
  git add -A && git commit -qm "$1"
}

# history steps...: a fresh repository in $work/tree, each step "v<version>" (the changelog
# names it; committed with the next commit) or a commit's name; "+v<version>" at the end
# leaves that version uncommitted in the working tree.
history() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/debian/source"
  cd "$work/tree"
  git -c init.defaultBranch=main init -q
  echo "3.0 (native)" >debian/source/format
  printf 'Source: ostrel\nMaintainer: Test <test@example.org>\n\nPackage: ostrel\nArchitecture: any\nDescription: test\n test\n' >debian/control
  local step
  for step in "$@"; do
    case "$step" in
    v*) set_version "${step#v}" ;;
    +v*) set_version "${step#+v}" ;;
    *) commit "$step" ;;
    esac
  done
  cd - >/dev/null
}

# name | history | the mark of the tree packaged and its version, or "none"
CASES=(
  "the commit before the version was raised, not the first of the earlier version|v0.1.0 first fixed v0.2.0 bump after|fixed 0.1.0"
  "the version raised in the working tree alone|v0.1.0 first fixed +v0.2.0|fixed 0.1.0"
  "three versions: the one just before|v0.1.0 first v0.2.0 second more v0.3.0 third|more 0.2.0"
  "one version only|v0.1.0 first fixed|none"
)

failures=0
for case in "${CASES[@]}"; do
  IFS='|' read -r name steps expected <<<"$case"
  # shellcheck disable=SC2086 # the steps are words
  history $steps
  status=0
  got="$(OSTREL_ROOT="$work/tree" previous_source "$work/out" 2>"$work/log")" || status=$?
  if [[ -z "$got" ]]; then
    result=none
  else
    result="$(tar -xOf "$(dirname "$got")/$(basename "${got%.dsc}").tar.xz" --wildcards '*/mark') $(basename "${got%.dsc}" | sed 's/^ostrel_//')"
  fi
  if [[ "$status" == 0 && "$result" == "$expected" ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: status $status, got '$result', expected '$expected'; it said:"
    cat "$work/log"
    failures=$((failures + 1))
  fi
done
((failures == 0))
