// Why the window shows no GPU, and what the user can do about it: the lines drawn under the
// no-GPU message. Started from a menu, nobody reads the log, so the window says what the log
// says, and what to do. Pure text layout; nothing here draws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "render/primitives.hpp"
#include "telemetry/nvml_api.hpp"

namespace ostrel {

// What start-up met. `code` NVML_SUCCESS: NVML started but counted no GPU. The loader's failure
// to load the library at all is NVML_ERROR_LIBRARY_NOT_FOUND, with the loader's own text.
struct StartCause {
  nvmlReturn_t code = NVML_SUCCESS;
  std::string text; // NVML's (or the loader's) description of the failure; empty for no GPU
};

// Returned from CUDA 12.4's NVML on; not in the codes the viewer otherwise handles.
inline constexpr nvmlReturn_t NVML_ERROR_NO_SUPPORTED_GPUS = 28;

// The reason as NVML gives it, then what it means and what to do. In the advice a tab joins the
// words of a command, so that a line never breaks inside one.
struct CauseText {
  std::string reason;
  std::string advice;
};
CauseText cause_text(const StartCause &cause);

// `text` broken at blanks into lines of at most `columns` code points; a word longer than a
// line is broken inside. A tab is a blank that does not break. Never an empty line.
std::vector<std::u32string> wrap_words(std::string_view text, size_t columns);

struct CauseLine {
  std::u32string text;
  bool reason; // a line of NVML's reason (drawn brighter than the advice)
  int y;       // baseline, window pixels from the bottom
};

// The lines under the message, for a window `window_w` by `window_h`: every one starts at
// x 10 and ends at least 10 pixels inside the right edge, the first lies one line below the
// message (baseline `window_h` / 2), and only lines whose glyphs stay inside the window's
// bottom are given. The bitmap font does not scale, so neither do the line steps.
std::vector<CauseLine> no_gpu_lines(const StartCause &cause, int window_w, int window_h);

// Layout constants, in window pixels.
inline constexpr int NO_GPU_TEXT_X = 10;
inline constexpr int CAUSE_LINE_STEP = 18;   // baseline to baseline
inline constexpr int CAUSE_FIRST_GAP = 24;   // from the message's baseline to the first line's
inline constexpr int CAUSE_MIN_BASELINE = 4; // the font's descent stays inside the window

} // namespace ostrel
