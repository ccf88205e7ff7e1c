#include "app/screen_fit.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "render/primitives.hpp"
#include "render/rows.hpp"

namespace ostrel {

namespace {

// The bars end at x 560 and never scale, while the window is 600 × scale wide: below this scale
// (about 0.93) the bars run past its right edge.
constexpr double BARS_CUT_BELOW = static_cast<double>(BAR_X + BAR_WIDTH) / DEFAULT_WINDOW_W;

// Window height for `panels` panels at `scale`, by the size rule (the top row's baseline is the
// same with or without the extra rows).
int window_height(double scale, int panels) {
  return size_rule({}, scale, panels).window_h;
}

// The largest scale of two decimals, no smaller than MIN_SCALE and below `scale`, at which the
// window fits the screen; 0 when none does.
double scale_that_fits(double scale, int panels, int screen_h) {
  for (int hundredths = static_cast<int>(scale * 100) - 1; hundredths >= 50; --hundredths) {
    const double s = hundredths / 100.0;
    if (window_height(s, panels) <= screen_h)
      return s;
  }
  return 0.0;
}

const char *count_word(size_t n) {
  static const char *const words[] = {"",     "one", "two",   "three", "four",
                                      "five", "six", "seven", "eight", "nine"};
  return n < std::size(words) ? words[n] : nullptr;
}

} // namespace

std::string selection_text(const std::vector<int> &gpus) {
  std::string out;
  for (size_t i = 0; i < gpus.size();) {
    size_t j = i;
    while (j + 1 < gpus.size() && gpus[j + 1] == gpus[j] + 1)
      ++j;
    if (!out.empty())
      out += ',';
    out += std::to_string(gpus[i]);
    if (j > i)
      out += (j == i + 1 ? "," : "-") + std::to_string(gpus[j]);
    i = j + 1;
  }
  return out;
}

std::optional<std::string> screen_fit_warning(const ScreenFit &fit) {
  const int panels = static_cast<int>(fit.gpus.size());
  if (fit.screen_h <= 0 || panels == 0 || fit.window_h <= fit.screen_h || fit.per_gpu_height <= 0)
    return std::nullopt;
  // Window managers keep a window's top on the screen, so at best the part below the screen's
  // height hangs off its bottom edge: every panel that starts lower than that is (partly) out of
  // sight. Panels stack from the bottom, the first selected GPU lowest.
  const long long hidden = fit.window_h - fit.screen_h;
  std::string out_of_sight;
  int n_hidden = 0;
  for (int i = 0; i < panels && static_cast<long long>(i) * fit.per_gpu_height < hidden; ++i) {
    out_of_sight += (n_hidden ? ", " : "") + std::to_string(fit.gpus[static_cast<size_t>(i)]);
    ++n_hidden;
  }
  std::string text = "The window is " + std::to_string(fit.window_h) + " pixels high, the screen " +
                     std::to_string(fit.screen_h) + ": " + (n_hidden == 1 ? "GPU " : "GPUs ") +
                     out_of_sight + (n_hidden == 1 ? " lies" : " lie") +
                     " below its edge, at least in part (the first selected GPU is the lowest "
                     "panel).";

  std::vector<std::string> ways;
  // As many panels per window as fit the screen's height at this scale.
  int per_window = 0;
  while (per_window < panels && window_height(fit.scale, per_window + 1) <= fit.screen_h)
    ++per_window;
  char scale_arg[48] = "";
  if (fit.scale != 1.0)
    std::snprintf(scale_arg, sizeof scale_arg, " --scale %g", fit.scale);
  if (per_window > 0) {
    const size_t windows = static_cast<size_t>((panels + per_window - 1) / per_window);
    std::string commands;
    for (size_t w = 0; w < windows; ++w) {
      const auto from = fit.gpus.begin() + static_cast<std::ptrdiff_t>(w * per_window);
      const auto to = fit.gpus.begin() +
                      static_cast<std::ptrdiff_t>(std::min<size_t>((w + 1) * per_window, panels));
      if (w > 0)
        commands += w + 1 == windows ? " and " : ", ";
      commands += "ostrel --gpus " + selection_text({from, to}) + scale_arg;
    }
    const char *word = count_word(windows);
    ways.push_back("run " + (word ? std::string(word) : std::to_string(windows)) +
                   " windows side by side, " + commands);
  }
  if (const double s = scale_that_fits(fit.scale, panels, fit.screen_h); s > 0.0) {
    char buf[160];
    if (s < BARS_CUT_BELOW)
      std::snprintf(buf, sizeof buf,
                    "start with --scale %.2f, which cuts the bars at the window's right edge "
                    "(they are whole from about 0.93 up)",
                    s);
    else
      std::snprintf(buf, sizeof buf, "start with --scale %.2f", s);
    ways.emplace_back(buf);
  }
  if (!ways.empty()) {
    text += " To see them all, " + ways[0];
    if (ways.size() > 1)
      text += "; or " + ways[1];
    text += ".";
  }
  return text;
}

} // namespace ostrel
