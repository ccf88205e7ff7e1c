#!/usr/bin/env bash
# The tests on NVIDIA's libraries must fail, naming the library, when one function of the table
# resolves to nothing in it: test_broken_library.sh NVIDIA_DIR LOADER_TEST SIM_VS_NVIDIA_TEST ID
# copies NVIDIA_DIR (what scripts/fetch-nvidia-nvml unpacked) with library ID's
# libnvidia-ml.so.1 altered so that nvmlDeviceGetName, which has no fallback, is no longer found
# by name (its name in the dynamic string table changed by one letter, nothing else), and runs
# the loader test and the simulator-against-NVIDIA test of that library on the copy: both must
# fail, saying which library and which entry.
set -euo pipefail

nvidia_dir="$1" loader_test="$2" sim_vs_nvidia_test="$3" id="$4"
symbol=nvmlDeviceGetName
altered=nvmlDeviceGetNamX

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ -d "$nvidia_dir/library/$id" ]] ||
  fail "no library $id in $nvidia_dir (scripts/fetch-nvidia-nvml $nvidia_dir fetches it)"
nvidia_dir="$(cd "$nvidia_dir" && pwd)" # the copy links to it
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Every other file as it is; the library under test copied and altered.
mkdir -p "$work/library"
for entry in "$nvidia_dir"/library/*; do
  ln -s "$entry" "$work/library/$(basename "$entry")"
done
rm "$work/library/$id"
cp -a "$nvidia_dir/library/$id" "$work/library/$id"
library="$(find "$work/library/$id" -name libnvidia-ml.so.1 | head -n 1)"
[[ -n "$library" ]] || fail "no libnvidia-ml.so.1 under $nvidia_dir/library/$id"
file="$(readlink -f "$library")"

# .dynstr's place in the file: "[Nr] Name Type Address Off Size ...".
read -r offset size < <(readelf -S -W "$file" |
  sed -n 's/^ *\[ *[0-9]*\] \.dynstr  *[A-Z]*  *[0-9a-f]*  *\([0-9a-f]*\)  *\([0-9a-f]*\) .*/\1 \2/p')
[[ -n "${offset:-}" ]] || fail "no .dynstr in $file"
SYMBOL="$symbol" ALTERED="$altered" perl -e '
  my ($path, $offset, $size) = @ARGV;
  open(my $f, "+<:raw", $path) or die "$path: $!\n";
  seek($f, $offset, 0);
  read($f, my $table, $size) == $size or die "short read\n";
  my $count = ($table =~ s/\0\Q$ENV{SYMBOL}\E\0/\0$ENV{ALTERED}\0/g);
  $count == 1 or die "$ENV{SYMBOL} found $count times in .dynstr\n";
  seek($f, $offset, 0);
  print $f $table;
  close($f) or die "$path: $!\n";
' "$file" "$((16#$offset))" "$((16#$size))"
echo "altered $symbol to $altered in the copy of $id's $(basename "$file")"

filter="*/$(tr -c 'A-Za-z0-9\n' '_' <<<"$id")"
status=0
for test in "$loader_test" "$sim_vs_nvidia_test"; do
  output="$(OSTREL_NVIDIA_TEST_DIR="$work" "$test" --gtest_filter="$filter" 2>&1)" && {
    echo "$output"
    status=1
    echo "FAIL: $(basename "$test") passed on $id without $symbol" >&2
    continue
  }
  # The failure names the library (its id and package) and the entry that resolves to nothing.
  package="$(cut -d' ' -f1 "$nvidia_dir/library/$id.version")"
  message="$(grep -F "$id: $package " <<<"$output" |
    grep -m 1 -F "resolves to no $symbol (it has no fallback)" || true)"
  if [[ -n "$message" ]]; then
    echo "$(basename "$test") failed as it must: $message"
  else
    echo "$output"
    status=1
    echo "FAIL: $(basename "$test") failed on $id without naming the library and $symbol" >&2
  fi
done
exit "$status"
