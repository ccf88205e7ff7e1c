// The command line: options, their effective settings, and the GPU selection grammar. Runs
// once at start-up; nothing here is read again later.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/state.hpp"

namespace ostrel {

struct Options {
  std::optional<int> gpu_index;
  std::string gpus = "all";
  double fps = DEFAULT_TARGET_FPS;
  double poll_interval = DEFAULT_POLL_INTERVAL;
  double scale = DEFAULT_SCALE;
  bool no_smooth = false;
  double alpha = DEFAULT_SMOOTH_ALPHA;
  bool verbose = false;
};

struct HelpRequested {
  std::string text; // for standard output
};
struct UsageError {
  std::string text; // usage summary and the error line, for standard error
};
using ParseOutcome = std::variant<Options, HelpRequested, UsageError>;

// Parses the words after the program name. `prog` names the program in usage and errors.
ParseOutcome parse_command_line(const std::vector<std::string> &words, std::string_view prog);

// Parses the process's command line; prints the help and exits 0, or prints the usage error
// and exits 2, without returning.
Options parse_args(int argc, char **argv);

std::string usage_text(std::string_view prog);
std::string help_text(std::string_view prog);

// Writes TARGET_FPS, POLL_INTERVAL, BASE_SCALE and SMOOTH_ALPHA from the options.
void apply_settings(const Options &opts);

// The GPU index list from --gpu-index or --gpus and the device count (logs the warning about
// an ignored --gpus).
std::vector<int> select_gpu_indices(const Options &opts, int count);

// Indices in 0..count-1 chosen by a selection text, in order of first appearance, at most
// `count` entries; never fails.
std::vector<int> parse_gpu_selection(std::string_view selection, int count);

} // namespace ostrel
