#include "render/no_gpu.hpp"

#include "telemetry/nvml_error_strings.hpp"

namespace ostrel {

CauseText cause_text(const StartCause &cause) {
  const std::string nvml_says =
      "NVML: " + (cause.text.empty() ? std::string(nvml_known_error_text(cause.code)) : cause.text);
  switch (cause.code) {
  case NVML_SUCCESS:
    return {"NVML started but found no GPU.",
            "The driver sees no NVIDIA GPU that it supports. "
            "Check nvidia-smi\t-L and lspci\t|\tgrep\t-i\tnvidia."};
  case NVML_ERROR_NO_SUPPORTED_GPUS:
    return {nvml_says, "The driver sees no NVIDIA GPU that it supports. Check "
                       "nvidia-smi\t-L and lspci\t|\tgrep\t-i\tnvidia."};
  case NVML_ERROR_DRIVER_NOT_LOADED:
    return {nvml_says, "The NVIDIA kernel module is not loaded. Check with "
                       "lsmod\t|\tgrep\tnvidia, and look in dmesg for why it did not load."};
  case NVML_ERROR_LIB_RM_VERSION_MISMATCH:
    return {nvml_says, "The NVIDIA driver was updated while the old kernel module is still "
                       "loaded. Reboot, or reload the nvidia modules."};
  case NVML_ERROR_NO_PERMISSION:
    return {nvml_says, "This user cannot open /dev/nvidia*. Check their owner and mode "
                       "(ls\t-l\t/dev/nvidia*); in a container, pass the devices in."};
  case NVML_ERROR_LIBRARY_NOT_FOUND:
    return {nvml_says, "The NVIDIA driver's NVML library, libnvidia-ml.so.1, is not installed "
                       "or not on the library path."};
  default:
    return {nvml_says, "Run nvidia-smi, which may say more."};
  }
}

namespace {

// A tab joins the words of a command, which reads badly broken; it is drawn as a blank.
void append_word(std::u32string &line, std::string_view word) {
  for (const char c : word)
    line.push_back(c == '\t' ? U' ' : static_cast<char32_t>(static_cast<unsigned char>(c)));
}

} // namespace

std::vector<std::u32string> wrap_words(std::string_view text, size_t columns) {
  std::vector<std::u32string> lines;
  if (columns == 0)
    return lines;
  std::u32string line;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view word = text.substr(i, end - i);
    i = end;
    if (!line.empty() && line.size() + 1 + word.size() > columns) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty())
      line.push_back(U' ');
    // A word longer than a line: as much as fits, the rest on the next.
    while (line.size() + word.size() > columns) {
      const size_t take = columns - line.size();
      append_word(line, word.substr(0, take));
      word.remove_prefix(take);
      lines.push_back(std::move(line));
      line.clear();
    }
    append_word(line, word);
  }
  if (!line.empty())
    lines.push_back(std::move(line));
  return lines;
}

std::vector<CauseLine> no_gpu_lines(const StartCause &cause, int window_w, int window_h) {
  std::vector<CauseLine> out;
  const int room = window_w - 2 * NO_GPU_TEXT_X;
  if (room < GLYPH_W)
    return out;
  const size_t columns = static_cast<size_t>(room / GLYPH_W);
  const CauseText text = cause_text(cause);
  int y = window_h / 2 - CAUSE_FIRST_GAP;
  for (const bool reason : {true, false}) {
    for (std::u32string &line : wrap_words(reason ? text.reason : text.advice, columns)) {
      if (y < CAUSE_MIN_BASELINE)
        return out;
      out.push_back({std::move(line), reason, y});
      y -= CAUSE_LINE_STEP;
    }
  }
  return out;
}

} // namespace ostrel
