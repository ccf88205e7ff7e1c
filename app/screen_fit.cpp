#include "app/screen_fit.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "render/primitives.hpp"
#include "render/rows.hpp"

namespace ostrel {

namespace {

// The bars (and the limit marker on their last column) end at x 560 and never scale, while the
// window is 600 x scale wide, truncated: below 0.94 they run past its right edge, and a bar cut
// short looks full. A smaller scale is advice only where they stay whole.
bool bars_whole(double scale) {
  return trunc_px(DEFAULT_WINDOW_W * scale) > BAR_X + BAR_WIDTH;
}

// Window height on the screen for `panels` panels at `scale`, by the size rule (the top row's
// baseline is the same with or without the extra rows), each logical pixel `display` pixels high.
long long screen_height_of(double scale, int panels, int display) {
  return static_cast<long long>(size_rule({}, scale, panels).window_h) * display;
}

// The largest scale of two decimals below `scale` at which the window fits the screen and the
// bars stay whole; 0 when none does.
double scale_that_fits(double scale, int panels, int screen_h, int display) {
  for (int hundredths = static_cast<int>(scale * 100) - 1; hundredths >= 50; --hundredths) {
    const double s = hundredths / 100.0;
    if (!bars_whole(s))
      return 0.0;
    if (screen_height_of(s, panels, display) <= screen_h)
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
  const int display = std::max(1, fit.display_scale);
  const long long window_h = static_cast<long long>(fit.window_h) * display;
  if (fit.screen_h <= 0 || panels == 0 || window_h <= fit.screen_h || fit.per_gpu_height <= 0)
    return std::nullopt;
  // Window managers keep a window's top on the screen, so at best the part below the screen's
  // height hangs off its bottom edge: every panel that starts lower than that is (partly) out of
  // sight. Panels stack from the bottom, the first selected GPU lowest.
  const long long hidden = window_h - fit.screen_h;
  const long long panel_h = static_cast<long long>(fit.per_gpu_height) * display;
  std::string out_of_sight;
  int n_hidden = 0;
  for (int i = 0; i < panels && i * panel_h < hidden; ++i) {
    out_of_sight += (n_hidden ? ", " : "") + std::to_string(fit.gpus[static_cast<size_t>(i)]);
    ++n_hidden;
  }
  std::string text = "The window is " + std::to_string(window_h) + " pixels high" +
                     (display > 1 ? " at display scale " + std::to_string(display) : "") +
                     ", the screen " + std::to_string(fit.screen_h) + ": " +
                     (n_hidden == 1 ? "GPU " : "GPUs ") + out_of_sight +
                     (n_hidden == 1 ? " lies" : " lie") +
                     " below its edge, at least in part (the first selected GPU is the lowest "
                     "panel).";

  std::vector<std::string> ways;
  // As many panels per window as fit the screen's height at this scale, then the panels shared
  // out evenly over as few windows as that needs (five where four fit: three and two, not four and
  // one).
  int per_window = 0;
  while (per_window < panels &&
         screen_height_of(fit.scale, per_window + 1, display) <= fit.screen_h)
    ++per_window;
  char scale_arg[48] = "";
  if (fit.scale != 1.0)
    std::snprintf(scale_arg, sizeof scale_arg, " --scale %g", fit.scale);
  if (per_window > 0) {
    const int windows = (panels + per_window - 1) / per_window;
    std::string commands;
    for (int w = 0, from = 0; w < windows; ++w) {
      const int count = panels / windows + (w < panels % windows ? 1 : 0);
      if (w > 0)
        commands += w + 1 == windows ? " and " : ", ";
      const auto first = fit.gpus.begin() + from;
      commands += "ostrel --gpus " + selection_text({first, first + count}) + scale_arg;
      from += count;
    }
    const char *word = count_word(static_cast<size_t>(windows));
    ways.push_back("run " + (word ? std::string(word) : std::to_string(windows)) +
                   " windows side by side, " + commands);
  }
  if (const double s = scale_that_fits(fit.scale, panels, fit.screen_h, display); s > 0.0) {
    char buf[48];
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
