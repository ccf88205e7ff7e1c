#!/usr/bin/env bash
# The Debian packages README.md lists under "Build from source" are the groups of
# scripts/lib/common.sh, which the scripts install from: each group, word for word as a set, in
# its place, and every package scripts/test installs in one of them. On a mismatch it says what
# to add or remove where, and fails.
#   test_readme_deps.sh [README.md] [common.sh]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
readme="${1:-$root/README.md}"
common="${2:-$root/scripts/lib/common.sh}"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$common"

# Where each group stands in README.md: the code span right after the label, in the third cell
# of the option table's row for the option when one is given, else anywhere in the text.
#        group                option                   label
PLACES=(
  "VIEWER_DEPS           -                        On Debian and Ubuntu:"
  "TEST_BUILD_DEPS       -DBUILD_TESTING=ON       to build them:"
  "TEST_RUN_DEPS         -DBUILD_TESTING=ON       to run them:"
  "BENCH_DEPS            -DOSTREL_BENCH=ON        for the benchmarks:"
  "SIMULATOR_DEPS        -DOSTREL_SIMULATOR=ON    -"
  "FUZZ_DEPS             -DOSTREL_FUZZ=ON         -"
  "PACKAGE_CHECK_DEPS    -                        for the package stage:"
  "CLEAN_ROOT_DEPS       -                        for the clean roots:"
  "RUNTIME_CHECK_DEPS    -                        for the Valgrind and sanitizer runs:"
  "DEVELOPER_DEPS        -                        for \`scripts/screenshot\` and formatting:"
)

text="$(tr '\n' ' ' <"$readme")"
problems=()

# listed_at option label: the words of the code span found there; fails when there is none.
listed_at() {
  local option="$1" label="$2" where="$text" row
  if [[ "$option" != - ]]; then
    row="$(grep -F -- "| \`$option\` |" "$readme" | head -n 1)" || true
    [[ -n "$row" ]] || return 1
    where="$(awk -F ' [|] ' '{ print $3 }' <<<"$row")"
  fi
  if [[ "$label" != - ]]; then
    [[ "$where" == *"$label"* ]] || return 1
    where="${where#*"$label"}"
  fi
  [[ "$where" =~ ^[[:space:]]*\`([^\`]*)\` ]] || return 1
  echo "${BASH_REMATCH[1]}"
}

declare -A in_groups=()

# compare group option label: the group's packages against the list at that place.
compare() {
  local group="$1" option="$2" label="$3" where listed pkg
  local -n packages="$group"
  local -A listed_set=() group_set=()
  local words=()
  where="README.md, \"$label\""
  [[ "$option" != - ]] && where="README.md, the $option row, \"$label\""
  [[ "$label" == - ]] && where="README.md, the $option row"
  for pkg in "${packages[@]}"; do group_set["$pkg"]=1; in_groups["$pkg"]=1; done
  if ! listed="$(listed_at "$option" "$label")"; then
    problems+=("$where: no \`...\` list of packages there, for $group")
    return
  fi
  read -r -a words <<<"$listed"
  for pkg in "${words[@]}"; do listed_set["$pkg"]=1; done
  for pkg in "${packages[@]}"; do
    [[ -n "${listed_set[$pkg]:-}" ]] || problems+=("$where: add $pkg ($group has it)")
  done
  for pkg in "${words[@]}"; do
    [[ -n "${group_set[$pkg]:-}" ]] || problems+=("$where: remove $pkg ($group lacks it)")
  done
}

for place in "${PLACES[@]}"; do
  read -r group option label <<<"$place"
  compare "$group" "$option" "$label"
done

# A package that scripts/test installs outside these groups would be missing from README.md.
for pkg in "${TEST_DEPS[@]}"; do
  [[ -n "${in_groups[$pkg]:-}" ]] ||
    problems+=("$pkg is in TEST_DEPS but in no group that README.md lists: put it into the group of the job that needs it (a new group also needs its place in PLACES of tests/package/${0##*/})")
done

if ((${#problems[@]} > 0)); then
  printf '%s and %s disagree:\n' "${readme#"$root"/}" "${common#"$root"/}" >&2
  printf '  %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "README.md lists the ${#PLACES[@]} package groups of ${common#"$root"/}"
