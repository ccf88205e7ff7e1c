#include "app/display_scale.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "render/rows.hpp"

namespace ostrel {

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string dpi_text(double dpi) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", dpi);
  return buf;
}

std::string window_text(int scale, int w, int h) {
  return std::to_string(scale * w) + " x " + std::to_string(scale * h);
}

} // namespace

std::optional<double> parse_dpi(std::string_view text) {
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  if (text.empty())
    return std::nullopt;
  double value = 0;
  // Plain decimal only (no hexadecimal); from_chars reads no sign but '-', and no locale.
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      !(value > 0))
    return std::nullopt;
  return value;
}

int scale_for_dpi(double dpi) {
  const double n = std::floor(dpi / 96.0 + 0.5);
  if (!(n >= 1))
    return 1;
  return n >= MAX_DISPLAY_SCALE ? MAX_DISPLAY_SCALE : static_cast<int>(n);
}

DisplayScale choose_display_scale(const std::optional<std::string> &xft_dpi, int frame_w,
                                  int frame_h, int screen_w) {
  DisplayScale out;
  if (!xft_dpi)
    return out;
  const std::optional<double> dpi = parse_dpi(*xft_dpi);
  if (!dpi) {
    out.warning = "The X resource Xft.dpi is '" + *xft_dpi +
                  "', not a positive number of dots per inch: the window is drawn at display "
                  "scale 1.";
    return out;
  }
  const int wanted = scale_for_dpi(*dpi);
  if (wanted == 1)
    return out;
  int n = wanted;
  const auto too_wide = [&](int k) { return screen_w > 0 && k * frame_w > screen_w; };
  const auto too_large = [&](int k) {
    return k * frame_w > MAX_WINDOW_SIDE || k * frame_h > MAX_WINDOW_SIDE;
  };
  while (n > 1 && (too_wide(n) || too_large(n)))
    --n;
  const std::string dpi_s = dpi_text(*dpi);
  std::string why;
  if (n == wanted)
    why = "Xft.dpi " + dpi_s;
  else if (too_wide(n + 1))
    why = "Xft.dpi " + dpi_s + " asks for " + std::to_string(wanted) +
          ", but the window would be " + "wider than the screen's " + std::to_string(screen_w) +
          " pixels";
  else
    why = "Xft.dpi " + dpi_s + " asks for " + std::to_string(wanted) +
          ", but the window would be larger than " + std::to_string(MAX_WINDOW_SIDE) + " pixels";
  out.scale = n;
  out.source = "Xft.dpi " + dpi_s;
  out.info = "Display scale " + std::to_string(n) + " (" + why + "): the window is " +
             window_text(n, frame_w, frame_h) + ".";
  return out;
}

} // namespace ostrel
