// libFuzzer target: the GPU selection grammar. The first byte is the device count, the rest the
// selection text. Whatever the text, the result must be a list of distinct indices in
// 0..count-1 with at most `count` entries; anything else aborts, which libFuzzer reports.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const int count = data[0];
  const std::string_view selection(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::vector<int> got = ostrel::parse_gpu_selection(selection, count);
  if (got.size() > static_cast<size_t>(count))
    std::abort();
  std::vector<bool> seen(static_cast<size_t>(count), false);
  for (const int i : got) {
    if (i < 0 || i >= count || seen[static_cast<size_t>(i)])
      std::abort();
    seen[static_cast<size_t>(i)] = true;
  }
  return 0;
}
