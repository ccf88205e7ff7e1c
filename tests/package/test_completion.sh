#!/usr/bin/env bash
# Sources Ostrel's bash completion the way bash-completion loads it and checks COMPREPLY for a
# table of command lines. Usage: test_completion.sh [completion file]; the default is the one in
# packaging/, the package stage passes the installed one.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
completion="${1:-$root/packaging/ostrel.bash-completion}"

# bash-completion's own script reads unset variables, so nounset is off while it loads.
set +u
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$completion"
set -u

all_long="--alpha --fps --gpu-index --gpus --help --no-smooth --poll-interval --scale --verbose"

# Command line up to the cursor | the completions expected, in C-locale order ("" for none).
CASES=(
  "ostrel --|$all_long"
  "ostrel -|$all_long -h"
  "ostrel |$all_long"
  "ostrel --p|--poll-interval"
  "ostrel --no|--no-smooth"
  "ostrel --verbose --s|--scale"
  "ostrel --gpus |all"
  "ostrel --gpus a|all"
  "ostrel --gpus=|all"
  "ostrel --gpu-index |"
  "ostrel --fps |"
  "ostrel --poll |"
  "ostrel --alpha=|"
  "ostrel --verbose=|"
)

# complete_line line: sets COMP_* as readline would for the cursor at the end of line (a '='
# is a word of its own, as COMP_WORDBREAKS says) and runs the completion function.
complete_line() {
  local line="$1"
  local -a words
  read -r -a words <<<"${line//=/ = }"
  [[ "$line" == *[[:space:]] || "$line" == *= ]] && words+=("")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE="$line"
  COMP_POINT=${#line}
  COMPREPLY=()
  local prev=""
  ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  _ostrel ostrel "${COMP_WORDS[COMP_CWORD]}" "$prev"
}

failures=0
for entry in "${CASES[@]}"; do
  line="${entry%%|*}"
  expected="${entry#*|}"
  complete_line "$line"
  got="$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | paste -sd ' ' -)"
  if [[ "$got" == "$expected" ]]; then
    echo "ok   '$line'"
  else
    echo "FAIL '$line': expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
done
echo "${#CASES[@]} cases, $failures failed"
((failures == 0))
