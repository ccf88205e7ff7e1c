#!/usr/bin/env bash
# The run root's install (install_in_run_root, scripts/lib/roots.sh) on a table of what apt
# answers, through an apt-get stand-in first on PATH: the release suite's own versions are taken
# only when nothing but a download of NVIDIA's packages failed, and every failure says what apt
# said.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/roots.sh
source "$root/scripts/lib/roots.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
# The stand-in answers the first install as $work/first says (its output, then "status N"), the
# one with -t as $work/second, and records each command line.
cat >"$work/bin/apt-get" <<EOF
#!/bin/bash
echo "\$*" >>"$work/calls"
answer="$work/first"
[[ " \$* " == *" -t "* ]] && answer="$work/second"
sed '\$d' "\$answer"
exit "\$(tail -n 1 "\$answer" | cut -d' ' -f2)"
EOF
chmod +x "$work/bin/apt-get"

fetch_nvidia='E: Failed to fetch http://deb.example.org/debian-security/pool/non-free/n/nvidia-graphics-drivers/libnvidia-ml1_535.309.01-0+deb11u1_amd64.deb  404  Not Found [IP: 192.0.2.1 80]
E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?'
# name | first answer | answer with -t | status | calls | lines the output must hold
CASES=(
  "installed at once|Setting up ostrel (0.1.0) ...
status 0||0|1|"
  "an NVIDIA update the mirror cannot serve: the release suite's own|$fetch_nvidia
status 100|Setting up libnvidia-ml1:amd64 (470.256.02-2) ...
status 0|0|2|libnvidia-ml1_535.309.01-0+deb11u1_amd64.deb  404  Not Found
apt-get -t bullseye"
  "the release suite's own fails too|$fetch_nvidia
status 100|E: Unable to locate package libnvidia-ml1
status 100|1|2|from the bullseye suite either"
  "a dependency missing: no second try, apt's words|E: Unable to correct problems, you have held broken packages.
status 100||1|1|E: Unable to correct problems, you have held broken packages."
  "another package's download failed: no second try|E: Failed to fetch http://deb.example.org/debian/pool/main/x/xorg/x11-common_7.7_all.deb  Connection failed
E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?
status 100||1|1|x11-common_7.7_all.deb  Connection failed"
  "a download failure beside another error: no second try|$fetch_nvidia
E: Sub-process /usr/bin/dpkg returned an error code (1)
status 100||1|1|Sub-process /usr/bin/dpkg returned an error code (1)"
)

failures=0
for case in "${CASES[@]}"; do
  IFS='|' read -r -d '' name first second want_status want_calls want_lines <<<"$case" || true
  want_lines="${want_lines%$'\n'}"
  printf '%s\n' "$first" >"$work/first"
  printf '%s\n' "${second:-status 99}" >"$work/second"
  rm -f "$work/calls"
  status=0
  (PATH="$work/bin:$PATH" install_in_run_root bullseye /ostrel/ostrel_0.1.0_amd64.deb) \
    >"$work/out" 2>&1 || status=$?
  ok=true
  [[ "$((status != 0))" == "$want_status" ]] || ok=false
  [[ "$(wc -l <"$work/calls")" == "$want_calls" ]] || ok=false
  if [[ -n "$want_lines" ]]; then
    while IFS= read -r line; do
      grep -qF -- "$line" "$work/out" "$work/calls" || ok=false
    done <<<"$want_lines"
  fi
  if [[ "$ok" == true ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: status $status (want failure: $want_status), apt-get called as:"
    cat "$work/calls"
    echo "and it printed:"
    cat "$work/out"
    failures=$((failures + 1))
  fi
done
((failures == 0))
