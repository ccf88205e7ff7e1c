#!/usr/bin/env bash
# The DEP-8 test on NVIDIA's libnvidia-ml1 as autopkgtest_release (scripts/lib/roots.sh) runs it,
# on a table of what autopkgtest answers, through an autopkgtest stand-in first on PATH: the
# release suite's own non-free is taken only when nothing but a download of NVIDIA's packages
# failed; that test skipped where non-free was given fails, naming libnvidia-ml1; a failure on
# main alone is its own. Every failure says what went wrong.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$root/scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/roots.sh
source "$root/scripts/lib/roots.sh"

# The subordinate ids are no matter here (the stand-in makes no root), and a root entered by
# chroot, where the unit tests also run, refuses the mount namespace that gives them.
with_subids() { "$@"; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
# The stand-in answers the run on main alone as $work/main, the one of the non-free test with
# every suite as $work/first, with the release suite alone as $work/second (each: the summary's
# lines, a line "log: ..." for autopkgtest's log, then "status N"), and records each run.
cat >"$work/bin/autopkgtest" <<EOF
#!/bin/bash
summary="" answer="$work/main"
while ((\$# > 0)); do
  case "\$1" in
    --summary-file) summary="\$2"; shift ;;
    --test-name=*) answer="$work/first" ;;
  esac
  shift
done
args="\$(cat /proc/\$\$/cmdline | tr '\\0' ' ')"
[[ "\$answer" == "$work/first" && "\$args" != *-updates* ]] && answer="$work/second"
echo "\$(basename "\$answer")" >>"$work/calls"
grep -v '^log: \|^status ' "\$answer" >"\$summary" || true
sed -n 's/^log: //p' "\$answer"
exit "\$(sed -n 's/^status //p' "\$answer")"
EOF
chmod +x "$work/bin/autopkgtest"

main_ok='nvidia-nvml-without-driver SKIP installation fails and skip-not-installable set
simulator PASS
status 2'
fetch_nvidia='log: E: Failed to fetch http://deb.example.org/debian-security/pool/non-free/n/nvidia-graphics-drivers/libnvidia-ml1_535.309.01-0+deb11u1_amd64.deb  404  Not Found [IP: 192.0.2.1 80]
log: E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?
status 16'
nonfree_pass='nvidia-nvml-without-driver PASS
status 0'
# name | main | first | second | want failure | runs | lines the output must hold
CASES=(
  "all pass at once|$main_ok|$nonfree_pass||0|main first|"
  "an NVIDIA update the mirror cannot serve: the release suite's own|$main_ok|$fetch_nvidia|$nonfree_pass|0|main first second|libnvidia-ml1_535.309.01-0+deb11u1_amd64.deb  404  Not Found
of the bullseye suite itself"
  "the release suite's own fails too|$main_ok|$fetch_nvidia|log: E: Unable to locate package libnvidia-ml1
status 16|1|main first second|E: Unable to locate package libnvidia-ml1"
  "another package's download failed: no second try|$main_ok|log: E: Failed to fetch http://deb.example.org/debian/pool/main/x/xorg/x11-common_7.7_all.deb  Connection failed
status 16||1|main first|x11-common_7.7_all.deb  Connection failed"
  "a dependency missing: no second try, apt's words|$main_ok|log: E: Unable to correct problems, you have held broken packages.
status 12||1|main first|E: Unable to correct problems, you have held broken packages."
  "a download failure beside another error: no second try|$main_ok|$(sed '$d' <<<"$fetch_nvidia")
log: E: Sub-process /usr/bin/dpkg returned an error code (1)
status 16||1|main first|Sub-process /usr/bin/dpkg returned an error code (1)"
  "skipped where non-free was given|$main_ok|nvidia-nvml-without-driver SKIP installation fails and skip-not-installable set
status 2||1|main first|libnvidia-ml1 could not be installed"
  "run on main alone, not skipped|nvidia-nvml-without-driver PASS
simulator PASS
status 0|$nonfree_pass||1|main first|nvidia-nvml-without-driver PASS, expected SKIP"
  "a test failed on main alone: the non-free test still runs|nvidia-nvml-without-driver SKIP installation fails and skip-not-installable set
simulator FAIL non-zero exit status 1
status 6|$nonfree_pass||1|main first|FAILED on bullseye: simulator FAIL"
)

failures=0
for case in "${CASES[@]}"; do
  IFS='|' read -r -d '' name main first second want_status want_calls want_lines <<<"$case" || true
  want_lines="${want_lines%$'\n'}"
  printf '%s\n' "$main" >"$work/main"
  printf '%s\n' "$first" >"$work/first"
  printf '%s\n' "${second:-status 99}" >"$work/second"
  rm -f "$work/calls"
  status=0
  (PATH="$work/bin:$PATH" OSTREL_MIRROR=http://deb.example.org/debian/ \
    OSTREL_SECURITY_MIRROR=http://deb.example.org/debian-security/ \
    autopkgtest_release bullseye "$work/bullseye.tar" "$work/ostrel_0.1.0.dsc" "$work/out" \
    "$work/ostrel_0.1.0_amd64.deb") >"$work/log" 2>&1 || status=$?
  ok=true
  [[ "$((status != 0))" == "$want_status" ]] || ok=false
  [[ "$(paste -sd ' ' "$work/calls")" == "$want_calls" ]] || ok=false
  if [[ -n "$want_lines" ]]; then
    while IFS= read -r line; do
      grep -qF -- "$line" "$work/log" || ok=false
    done <<<"$want_lines"
  fi
  if [[ "$ok" == true ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: status $status, runs: $(paste -sd ' ' "$work/calls"), and it printed:"
    cat "$work/log"
    failures=$((failures + 1))
  fi
done
((failures == 0))
