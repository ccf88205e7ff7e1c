#!/usr/bin/env bash
# Checks that a viewer binary exports the symbols the libraries it loads must find in it
# (app/exports.list): XMapWindow, through which FreeGLUT's map of the window reaches the program
# first, so that the window has its class when a window manager first manages it. Without the
# export the viewer still runs, but sets the class late. Usage: check_exports.sh BINARY; exits 1
# naming the binary and each missing symbol, 2 when the binary cannot be read.
set -euo pipefail

SYMBOLS=(XMapWindow)

binary="${1:-}"
if [[ -z "$binary" || $# -ne 1 ]]; then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
if ! command -v nm >/dev/null; then
  echo "check_exports.sh: no nm to read $binary's dynamic symbols with (install binutils)" >&2
  exit 2
fi
if [[ ! -r "$binary" ]]; then
  echo "check_exports.sh: cannot read $binary" >&2
  exit 2
fi

# nm -D --defined-only: "<address> <type> <name>[@version]", functions as T (or W, i).
defined=""
if ! defined="$(nm -D --defined-only "$binary" 2>&1)"; then
  echo "check_exports.sh: nm -D cannot read $binary: $defined" >&2
  exit 2
fi

missing=()
for symbol in "${SYMBOLS[@]}"; do
  awk -v name="$symbol" '$3 == name || index($3, name "@") == 1 { found = 1 } END { exit !found }' \
    <<<"$defined" || missing+=("$symbol")
done
if ((${#missing[@]} > 0)); then
  echo "check_exports.sh: $binary does not export ${missing[*]} (nm -D --defined-only): the" \
    "window manager would see the window before its class" >&2
  exit 1
fi
echo "$binary exports ${SYMBOLS[*]}"
