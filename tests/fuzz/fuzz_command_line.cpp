// libFuzzer target: the command-line parser. The input is split at NUL bytes into words (the
// words after the program name). Any outcome is fine as long as nothing crashes, an accepted
// command line carries finite numbers only, the effective settings respect their lower bounds,
// and a usage error ends with the one error line.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "app/cli.hpp"
#include "app/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back().push_back(static_cast<char>(data[i]));
  }
  if (size == 0)
    words.clear();

  const ostrel::ParseOutcome out = ostrel::parse_command_line(words, "ostrel");
  if (const auto *opts = std::get_if<ostrel::Options>(&out)) {
    if (!std::isfinite(opts->fps) || !std::isfinite(opts->poll_interval) ||
        !std::isfinite(opts->scale) || !std::isfinite(opts->alpha))
      std::abort();
    ostrel::apply_settings(*opts);
    const ostrel::RunState &s = ostrel::g_state;
    if (!(s.TARGET_FPS >= 1.0) || !(s.POLL_INTERVAL >= 0.005) || !(s.BASE_SCALE >= 0.5))
      std::abort();
    if (s.SMOOTH_ALPHA.has_value() == opts->no_smooth)
      std::abort();
    // The fallback to GPU 0 keeps the list non-empty whenever there is a device.
    if (!opts->gpu_index && ostrel::select_gpu_indices(*opts, 4).empty())
      std::abort();
  } else if (const auto *err = std::get_if<ostrel::UsageError>(&out)) {
    const std::string &t = err->text;
    if (t.rfind("usage: ostrel ", 0) != 0 || t.find("\nostrel: error: ") == std::string::npos ||
        t.back() != '\n')
      std::abort();
  } else if (std::get<ostrel::HelpRequested>(out).text.rfind("usage: ostrel ", 0) != 0) {
    std::abort();
  }
  return 0;
}
