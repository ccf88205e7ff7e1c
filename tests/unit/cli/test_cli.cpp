// The command line and the GPU selection: which words are accepted and what they set, the
// error and help texts, the effective settings with their lower bounds, and the GPU index list
// with its selection grammar, fallback and warning.

#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/state.hpp"
#include "base/log.hpp"
#include "support/test_env.hpp"

namespace {

using ostrel::HelpRequested;
using ostrel::Options;
using ostrel::ParseOutcome;
using ostrel::UsageError;

constexpr const char *PROG = "ostrel-test";

using testenv::g_log;

class Cli : public ::testing::Test {
protected:
  void SetUp() override { testenv::enter(); }
  void TearDown() override { testenv::leave(); }
};

std::string join(const std::vector<std::string> &words) {
  std::string s = "[";
  for (size_t i = 0; i < words.size(); ++i)
    s += (i ? ", \"" : "\"") + words[i] + "\"";
  return s + "]";
}

std::string join(const std::vector<int> &list) {
  std::string s = "{";
  for (size_t i = 0; i < list.size(); ++i)
    s += (i ? ", " : "") + std::to_string(list[i]);
  return s + "}";
}

std::string describe(const Options &o) {
  std::ostringstream s;
  s << "gpu_index=" << (o.gpu_index ? std::to_string(*o.gpu_index) : "absent") << " gpus=\""
    << o.gpus << "\" fps=" << o.fps << " poll_interval=" << o.poll_interval << " scale=" << o.scale
    << " no_smooth=" << o.no_smooth << " alpha=" << o.alpha << " verbose=" << o.verbose;
  return s.str();
}

std::string describe(const ParseOutcome &out) {
  if (auto *o = std::get_if<Options>(&out))
    return "Options{" + describe(*o) + "}";
  if (auto *h = std::get_if<HelpRequested>(&out))
    return "HelpRequested{" + h->text + "}";
  return "UsageError{" + std::get<UsageError>(out).text + "}";
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// Runs of blanks and line ends become one blank, so wrapped text compares as one line.
std::string squeeze(const std::string &text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank) {
      if (!out.empty() && out.back() != ' ')
        out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// --- Accepted command lines ------------------------------------------------------------------

struct AcceptedCase {
  std::vector<std::string> words;
  Options expected;
};

Options with(void (*edit)(Options &)) {
  Options o;
  edit(o);
  return o;
}

TEST_F(Cli, AcceptedCommandLinesSetTheOptions) {
  const std::string twenty_nines(20, '9');
  const AcceptedCase cases[] = {
      {{}, Options{}},
      {{"--fps", "30"}, with([](Options &o) { o.fps = 30; })},
      {{"--fps=30"}, with([](Options &o) { o.fps = 30; })},
      {{"--fps", " 30 "}, with([](Options &o) { o.fps = 30; })},
      {{"--fps=\t2.5E+1\n"}, with([](Options &o) { o.fps = 25; })},
      {{"--scale", "1e1"}, with([](Options &o) { o.scale = 10; })},
      {{"--scale", "5."}, with([](Options &o) { o.scale = 5; })},
      {{"--alpha", ".5"}, with([](Options &o) { o.alpha = 0.5; })},
      {{"--alpha", "-0.5"}, with([](Options &o) { o.alpha = -0.5; })},
      {{"--alpha", "-.5"}, with([](Options &o) { o.alpha = -0.5; })},
      {{"--alpha=-1e-1"}, with([](Options &o) { o.alpha = -0.1; })},
      {{"--poll", "0.1"}, with([](Options &o) { o.poll_interval = 0.1; })},
      {{"--poll-interval=0.25"}, with([](Options &o) { o.poll_interval = 0.25; })},
      {{"--verb"}, with([](Options &o) { o.verbose = true; })},
      {{"--verbose"}, with([](Options &o) { o.verbose = true; })},
      {{"--no"}, with([](Options &o) { o.no_smooth = true; })},
      {{"--no-smooth", "--alpha", "0.5"}, with([](Options &o) {
         o.no_smooth = true;
         o.alpha = 0.5;
       })},
      // A whole option name is never taken for an ambiguous prefix (--gpus, unlike --gpu).
      {{"--gpus", "0,2"}, with([](Options &o) { o.gpus = "0,2"; })},
      {{"--gpus="}, with([](Options &o) { o.gpus = ""; })},
      {{"--gpus", "-1"}, with([](Options &o) { o.gpus = "-1"; })},
      {{"--gpus=-1,2"}, with([](Options &o) { o.gpus = "-1,2"; })},
      {{"--gpus", "0-" + twenty_nines},
       with([](Options &o) { o.gpus = "0-99999999999999999999"; })},
      {{"--gpu-index", "1"}, with([](Options &o) { o.gpu_index = 1; })},
      {{"--gpu-i", "4"}, with([](Options &o) { o.gpu_index = 4; })},
      {{"--gpu-index", "-1"}, with([](Options &o) { o.gpu_index = -1; })},
      {{"--gpu-index", " +3 "}, with([](Options &o) { o.gpu_index = 3; })},
      {{"--gpu-index=2147483647"}, with([](Options &o) { o.gpu_index = 2147483647; })},
      {{"--gpu-index", "-2147483648"}, with([](Options &o) { o.gpu_index = -2147483647 - 1; })},
      {{"--fps", "30", "--fps", "50"}, with([](Options &o) { o.fps = 50; })},
      {{"--gpus", "0", "--gpus=1-2"}, with([](Options &o) { o.gpus = "1-2"; })},
      {{"--verbose", "--scale", "2", "--gpu-index=0", "--gpus", "ALL", "--poll", "1"},
       with([](Options &o) {
         o.verbose = true;
         o.scale = 2;
         o.gpu_index = 0;
         o.gpus = "ALL";
         o.poll_interval = 1;
       })},
  };
  for (const AcceptedCase &c : cases) {
    SCOPED_TRACE("words " + join(c.words));
    const ParseOutcome out = ostrel::parse_command_line(c.words, PROG);
    const Options *got = std::get_if<Options>(&out);
    ASSERT_NE(got, nullptr) << describe(out);
    EXPECT_EQ(describe(*got), describe(c.expected));
    // describe() rounds doubles; compare them exactly as well.
    EXPECT_EQ(got->fps, c.expected.fps);
    EXPECT_EQ(got->poll_interval, c.expected.poll_interval);
    EXPECT_EQ(got->scale, c.expected.scale);
    EXPECT_EQ(got->alpha, c.expected.alpha);
  }
}

// --- Effective settings ----------------------------------------------------------------------

struct SettingsCase {
  std::vector<std::string> words;
  double fps, poll, scale;
  std::optional<double> alpha;
};

TEST_F(Cli, EffectiveSettingsApplyLowerBoundsOnlyAndLeaveAlphaUnbounded) {
  const SettingsCase cases[] = {
      {{}, 60.0, 0.04, 1.0, 0.33},
      {{"--fps", "0"}, 1.0, 0.04, 1.0, 0.33},
      {{"--fps", "0.5"}, 1.0, 0.04, 1.0, 0.33},
      {{"--fps", "-5"}, 1.0, 0.04, 1.0, 0.33},
      {{"--fps", "1000"}, 1000.0, 0.04, 1.0, 0.33},
      {{"--fps", "1e300"}, 1e300, 0.04, 1.0, 0.33},
      {{"--poll-interval", "0"}, 60.0, 0.005, 1.0, 0.33},
      {{"--poll-interval", "0.001"}, 60.0, 0.005, 1.0, 0.33},
      {{"--poll-interval", "3600"}, 60.0, 3600.0, 1.0, 0.33},
      {{"--scale", "0.3"}, 60.0, 0.04, 0.5, 0.33},
      {{"--scale", "2"}, 60.0, 0.04, 2.0, 0.33},
      {{"--scale", "1.13"}, 60.0, 0.04, 1.13, 0.33},
      {{"--alpha", "1.5"}, 60.0, 0.04, 1.0, 1.5},
      {{"--alpha", "-0.2"}, 60.0, 0.04, 1.0, -0.2},
      {{"--alpha", "0"}, 60.0, 0.04, 1.0, 0.0},
      {{"--no-smooth", "--alpha", "0.5"}, 60.0, 0.04, 1.0, std::nullopt},
      {{"--alpha", "0.5", "--no"}, 60.0, 0.04, 1.0, std::nullopt},
  };
  for (const SettingsCase &c : cases) {
    SCOPED_TRACE("words " + join(c.words));
    ostrel::reset_state();
    const ParseOutcome out = ostrel::parse_command_line(c.words, PROG);
    ASSERT_TRUE(std::holds_alternative<Options>(out)) << describe(out);
    ostrel::apply_settings(std::get<Options>(out));
    EXPECT_EQ(ostrel::g_state.TARGET_FPS, c.fps);
    EXPECT_EQ(ostrel::g_state.POLL_INTERVAL, c.poll);
    EXPECT_EQ(ostrel::g_state.BASE_SCALE, c.scale);
    EXPECT_EQ(ostrel::g_state.SMOOTH_ALPHA, c.alpha);
  }
  EXPECT_TRUE(g_log.empty()) << "lifting a value to its bound logs nothing";
}

TEST_F(Cli, VerboseLowersTheLogThresholdToDebug) {
  const struct {
    std::vector<std::string> words;
    bool debug_shown;
  } cases[] = {{{}, false}, {{"--verbose"}, true}, {{"--verb"}, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE("words " + join(c.words));
    g_log.clear();
    const ParseOutcome out = ostrel::parse_command_line(c.words, PROG);
    ASSERT_TRUE(std::holds_alternative<Options>(out)) << describe(out);
    ostrel::setup_logging(std::get<Options>(out).verbose);
    ostrel::log_message(ostrel::LogLevel::DEBUG, "debug probe");
    ostrel::log_message(ostrel::LogLevel::INFO, "info probe");
    ASSERT_EQ(g_log.size(), c.debug_shown ? 2u : 1u);
    EXPECT_NE(g_log.back().find(" INFO: info probe"), std::string::npos);
  }
}

// --- Malformed command lines -----------------------------------------------------------------

struct ErrorCase {
  std::vector<std::string> words;
  std::vector<std::string> error_mentions; // fragments the error line must contain
};

TEST_F(Cli, MalformedCommandLinesGiveUsageAndOneErrorLine) {
  const std::string unknown = "unrecognized arguments";
  const std::string missing = "expected one argument";
  const std::string bad_int = "invalid int value";
  const std::string bad_number = "invalid number";
  const std::string out_of_range = "out of range";
  const std::string flag_value = "ignored explicit argument";
  const ErrorCase cases[] = {
      {{"extra"}, {unknown, "extra"}},
      {{"--fps", "30", "extra"}, {unknown, "extra"}},
      {{"-display", ":0"}, {unknown, "-display"}},
      {{"-x"}, {unknown, "-x"}},
      {{"--bogus"}, {unknown, "--bogus"}},
      {{"--verbosex"}, {unknown, "--verbosex"}},
      {{"--fps"}, {missing, "--fps"}},
      {{"--gpus"}, {missing, "--gpus"}},
      {{"--fps", "30", "--gpus"}, {missing, "--gpus"}},
      {{"--gpus", "-1,2"}, {missing, "--gpus"}},
      {{"--fps", "-1e3"}, {missing, "--fps"}},
      {{"--alpha", "-1."}, {missing, "--alpha"}},
      {{"--gpu-index", "--verbose"}, {missing, "--gpu-index"}},
      {{"--gpu-index", "1.5"}, {bad_int, "--gpu-index", "1.5"}},
      {{"--gpu-index", "abc"}, {bad_int, "--gpu-index", "abc"}},
      {{"--gpu-index="}, {bad_int, "--gpu-index"}},
      {{"--gpu-index", "0x10"}, {bad_int, "0x10"}},
      {{"--gpu-index", "1e3"}, {bad_int, "1e3"}},
      {{"--gpu-index", "2147483648"}, {out_of_range, "--gpu-index", "2147483648"}},
      {{"--gpu-index=-2147483649"}, {out_of_range, "-2147483649"}},
      {{"--gpu-index", "99999999999999999999999999"}, {out_of_range, "--gpu-index"}},
      {{"--fps", "abc"}, {bad_number, "--fps", "abc"}},
      {{"--fps="}, {bad_number, "--fps"}},
      {{"--fps", "."}, {bad_number, "'.'"}},
      {{"--fps", "1e"}, {bad_number, "1e"}},
      {{"--fps", "0x10"}, {bad_number, "0x10"}},
      {{"--scale", "1e3x"}, {bad_number, "--scale", "1e3x"}},
      {{"--alpha", "1,5"}, {bad_number, "--alpha"}},
      {{"--fps", "inf"}, {"--fps", "inf"}},
      {{"--fps", "INF"}, {"--fps", "INF"}},
      {{"--fps", "Infinity"}, {"--fps", "Infinity"}},
      {{"--fps=-inf"}, {"--fps", "-inf"}},
      {{"--poll-interval", "nan"}, {"--poll-interval", "nan"}},
      {{"--scale", "NaN"}, {"--scale", "NaN"}},
      {{"--alpha=NAN(1)"}, {"--alpha", "NAN(1)"}},
      {{"--alpha", "+nan"}, {"--alpha", "+nan"}},
      {{"--scale", "1e999"}, {out_of_range, "--scale", "1e999"}},
      {{"--alpha=-1e999"}, {out_of_range, "--alpha"}},
      {{"--gpu", "1"}, {"ambiguous", "--gpu-index", "--gpus"}},
      {{"--gpu=1"}, {"ambiguous", "--gpu-index", "--gpus"}},
      {{"--g"}, {"ambiguous", "--gpu-index", "--gpus"}},
      {{"--verbose=1"}, {flag_value, "--verbose", "1"}},
      {{"--verb=yes"}, {flag_value, "--verbose", "yes"}},
      {{"--no-smooth="}, {flag_value, "--no-smooth"}},
  };
  const std::string usage = ostrel::usage_text(PROG);
  const std::string error_prefix = std::string(PROG) + ": error: ";
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE("words " + join(c.words));
    const ParseOutcome out = ostrel::parse_command_line(c.words, PROG);
    const UsageError *err = std::get_if<UsageError>(&out);
    ASSERT_NE(err, nullptr) << describe(out);
    // The usage summary, then exactly one line naming the program and the problem.
    ASSERT_EQ(err->text.substr(0, usage.size()), usage);
    const std::string line = err->text.substr(usage.size());
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.rfind(error_prefix, 0), 0u) << line;
    for (const std::string &fragment : c.error_mentions)
      EXPECT_NE(line.find(fragment), std::string::npos)
          << "missing '" << fragment << "' in " << line;
  }
}

// Runs parse_args in a death-test child; `stdout_to` says where its standard output goes, so
// that the test (which sees only standard error) can tell the two streams apart.
enum class Stdout { Discarded, IntoStderr };
void run_parse_args(std::vector<std::string> words, Stdout stdout_to) {
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  if (stdout_to == Stdout::Discarded) {
    if (!std::freopen("/dev/null", "w", stdout))
      std::abort();
  } else {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ostrel::parse_args(static_cast<int>(words.size()), argv.data());
}

TEST_F(Cli, ParseArgsExitsWithStatusTwoOnErrorAndZeroOnHelp) {
  using ::testing::ExitedWithCode;
  // The program is named by the file name it was started under, without its directory; the
  // usage and the error line go to standard error.
  EXPECT_EXIT(run_parse_args({"/usr/local/bin/ostrel", "--fps", "abc"}, Stdout::Discarded),
              ExitedWithCode(2), "^usage: ostrel \\[-h\\].*ostrel: error: .*--fps.*abc");
  EXPECT_EXIT(run_parse_args({"ostrel", "--gpu", "1"}, Stdout::Discarded), ExitedWithCode(2),
              "ostrel: error: ");
  // The help goes to standard output only, and nothing to standard error.
  EXPECT_EXIT(run_parse_args({"ostrel", "--help"}, Stdout::Discarded), ExitedWithCode(0), "^$");
  EXPECT_EXIT(run_parse_args({"ostrel", "--fps", "30", "-h"}, Stdout::Discarded), ExitedWithCode(0),
              "^$");
  EXPECT_EXIT(run_parse_args({"./ostrel", "-h"}, Stdout::IntoStderr), ExitedWithCode(0),
              "^usage: ostrel .*Real-time NVIDIA GPU statistics viewer");
}

// --- Help ------------------------------------------------------------------------------------

TEST_F(Cli, HelpIsRequestedByEverySpellingOfTheHelpOption) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--help"}, {"--he"}, {"--fps", "30", "-h"}, {"--verbose", "--help"}};
  for (const auto &words : cases) {
    SCOPED_TRACE("words " + join(words));
    const ParseOutcome out = ostrel::parse_command_line(words, PROG);
    const HelpRequested *help = std::get_if<HelpRequested>(&out);
    ASSERT_NE(help, nullptr) << describe(out);
    EXPECT_EQ(help->text, ostrel::help_text(PROG));
  }
}

TEST_F(Cli, HelpShowsUsageDescriptionAndEveryOptionWithItsText) {
  const std::string help = ostrel::help_text(PROG);
  const std::string usage = ostrel::usage_text(PROG);
  ASSERT_EQ(help.substr(0, usage.size()), usage);

  // Usage summary: the program name, then every option in brackets, in table order.
  const std::string summary = squeeze(usage);
  ASSERT_EQ(summary.rfind(std::string("usage: ") + PROG + " ", 0), 0u) << summary;
  const std::string bracketed[] = {"[-h]",
                                   "[--gpu-index GPU_INDEX]",
                                   "[--gpus GPUS]",
                                   "[--fps FPS]",
                                   "[--poll-interval POLL_INTERVAL]",
                                   "[--scale SCALE]",
                                   "[--no-smooth]",
                                   "[--alpha ALPHA]",
                                   "[--verbose]"};
  std::string expected_summary = std::string("usage: ") + PROG;
  for (const std::string &item : bracketed)
    expected_summary += " " + item;
  EXPECT_EQ(summary, expected_summary);

  // Blank line, description, blank line.
  const std::vector<std::string> rest = split_lines(help.substr(usage.size()));
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(rest[0], "");
  EXPECT_EQ(rest[1], "Real-time NVIDIA GPU statistics viewer (OpenGL/GLUT).");
  EXPECT_EQ(rest[2], "");

  // The options in table order, each with its placeholder and its exact help text.
  std::string options;
  for (size_t i = 3; i < rest.size(); ++i)
    options += rest[i] + "\n";
  const std::string listed = squeeze(options);
  const std::pair<std::string, std::string> entries[] = {
      {"--help", ""},
      {"--gpu-index GPU_INDEX", "GPU index (deprecated; prefers --gpus)."},
      {"--gpus GPUS", "GPU indices to display: 'all', '0', '0,2,4', '0-2,4'."},
      {"--fps FPS", "Target FPS (default 60)."},
      {"--poll-interval POLL_INTERVAL", "Polling interval seconds (default 0.04)."},
      {"--scale SCALE", "UI scale factor (default 1.0)."},
      {"--no-smooth", "Disable exponential smoothing."},
      {"--alpha ALPHA", "Smoothing alpha if enabled (default 0.33)."},
      {"--verbose", "Verbose logging."},
  };
  size_t at = 0;
  for (const auto &[invocation, text] : entries) {
    const std::string entry = text.empty() ? invocation : invocation + " " + text;
    const size_t found = listed.find(entry, at);
    ASSERT_NE(found, std::string::npos) << "'" << entry << "' not found in order in: " << listed;
    at = found + entry.size();
    if (text.empty())
      continue;
    // The help text stands whole at the end of one line, with nothing added to it.
    bool ends_a_line = false;
    for (const std::string &line : rest)
      ends_a_line =
          ends_a_line || (line.size() >= text.size() + 2 &&
                          line.compare(line.size() - text.size(), text.size(), text) == 0 &&
                          line[line.size() - text.size() - 1] == ' ');
    EXPECT_TRUE(ends_a_line) << "no line ends with '" << text << "' in:\n" << options;
  }
}

// --- GPU selection ---------------------------------------------------------------------------

struct SelectionCase {
  std::string selection;
  std::vector<int> parsed; // parse_gpu_selection with count 4
  std::vector<int> list;   // the GPU index list, after the fallback
};

TEST_F(Cli, SelectionGrammarOnFourGpus) {
  const SelectionCase cases[] = {
      {"all", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {"ALL", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {" \tAuto \n", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {"", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {"2,0-1", {2, 0, 1}, {2, 0, 1}},
      {"3-1", {1, 2, 3}, {1, 2, 3}},
      {"4-2,0", {2, 3, 0}, {2, 3, 0}},
      {"0,0", {0}, {0}},
      {"2,1,2", {2, 1}, {2, 1}},
      {"3,1-3", {3, 1, 2}, {3, 1, 2}},
      {"x,1", {1}, {1}},
      {"1,,2", {1, 2}, {1, 2}},
      {"1, 3", {1, 3}, {1, 3}},
      {"0 - 2", {0, 1, 2}, {0, 1, 2}},
      {"1-9", {1, 2, 3}, {1, 2, 3}},
      {"0-" + std::string(20, '9'), {0, 1, 2, 3}, {0, 1, 2, 3}},
      {"1--2", {0, 1}, {0, 1}},
      {"1-+3", {1, 2, 3}, {1, 2, 3}},
      {"+2", {2}, {2}},
      {"all,1", {1}, {1}},
      {"5", {}, {0}},
      {"-1", {}, {0}},
      {"2-", {}, {0}},
      {"1-2-3", {}, {0}},
      {",", {}, {0}},
      // Huge numbers are only out of range, never malformed.
      {"0-" + std::string(1000, '9'), {0, 1, 2, 3}, {0, 1, 2, 3}},
      {std::string(30, '9') + "-2", {2, 3}, {2, 3}},
      {"3--" + std::string(30, '9'), {0, 1, 2, 3}, {0, 1, 2, 3}},
      {std::string(30, '0') + "3", {3}, {3}},
      {std::string(30, '9'), {}, {0}},
      {"1,AUTO", {1}, {1}},
      {"0x1", {}, {0}},
      {"1.0", {}, {0}},
      {"+", {}, {0}},
      {"-", {}, {0}},
  };
  for (const SelectionCase &c : cases) {
    SCOPED_TRACE("selection \"" + c.selection + "\"");
    EXPECT_EQ(join(ostrel::parse_gpu_selection(c.selection, 4)), join(c.parsed));
    Options opts;
    opts.gpus = c.selection;
    EXPECT_EQ(join(ostrel::select_gpu_indices(opts, 4)), join(c.list));
  }
  EXPECT_TRUE(g_log.empty()) << "dropped items and indices are not reported";
}

TEST_F(Cli, WithNoDevicesEverySelectionIsEmptyAndThereIsNoFallback) {
  const std::string selections[] = {"all", "auto", "", "0", "0-3", "1--2", "+0", "5", "x"};
  for (const std::string &s : selections) {
    SCOPED_TRACE("selection \"" + s + "\"");
    EXPECT_TRUE(ostrel::parse_gpu_selection(s, 0).empty());
    Options opts;
    opts.gpus = s;
    EXPECT_TRUE(ostrel::select_gpu_indices(opts, 0).empty());
  }
}

TEST_F(Cli, SelectionNeverExceedsTheDeviceCountAndHasNoDuplicates) {
  const std::string selections[] = {"all",
                                    "0,0,1,1,2,2,3,3",
                                    "3-0,0-3,1,2",
                                    "0-" + std::string(40, '9'),
                                    "-" + std::string(40, '9') + "-" + std::string(40, '9'),
                                    "1--" + std::string(25, '9'),
                                    "7,6,5,4,3,2,1,0,0-7"};
  for (int count = 0; count <= 9; ++count) {
    for (const std::string &s : selections) {
      SCOPED_TRACE("selection \"" + s + "\" count " + std::to_string(count));
      const std::vector<int> got = ostrel::parse_gpu_selection(s, count);
      EXPECT_LE(got.size(), static_cast<size_t>(count)) << join(got);
      EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size()) << join(got);
      for (int i : got) {
        EXPECT_GE(i, 0) << join(got);
        EXPECT_LT(i, count) << join(got);
      }
    }
  }
}

struct IndexListCase {
  std::optional<int> gpu_index;
  std::string gpus;
  int count;
  std::vector<int> list;
  bool warns;
};

TEST_F(Cli, GpuIndexTakesPrecedenceAndWarnsAboutAnIgnoredGpus) {
  const IndexListCase cases[] = {
      {1, "all", 4, {1}, false},
      {1, "", 4, {1}, false},
      {1, "0,2", 4, {1}, true},
      {1, "ALL", 4, {1}, true}, // compared as typed
      {1, " all", 4, {1}, true},
      {1, "auto", 4, {1}, true},
      {2, "5", 4, {2}, true}, // --gpus is not evaluated, not even to its fallback
      {9, "all", 2, {9}, false},
      {-1, "all", 4, {-1}, false},
      {3, "all", 0, {3}, false}, // no devices: the index stays, nothing is added
      {0, "%s%n%d", 4, {0}, true},
      {std::nullopt, "0,2", 4, {0, 2}, false},
      {std::nullopt, "5", 4, {0}, false},
      {std::nullopt, "5", 0, {}, false},
  };
  for (const IndexListCase &c : cases) {
    SCOPED_TRACE("gpu_index " + (c.gpu_index ? std::to_string(*c.gpu_index) : "absent") +
                 " gpus \"" + c.gpus + "\" count " + std::to_string(c.count));
    g_log.clear();
    Options opts;
    opts.gpu_index = c.gpu_index;
    opts.gpus = c.gpus;
    EXPECT_EQ(join(ostrel::select_gpu_indices(opts, c.count)), join(c.list));
    if (c.warns) {
      ASSERT_EQ(g_log.size(), 1u);
      const std::string tail = " WARNING: --gpu-index provided; ignoring --gpus=" + c.gpus + "\n";
      const std::string &line = g_log[0];
      ASSERT_GE(line.size(), tail.size());
      EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    } else {
      EXPECT_TRUE(g_log.empty()) << g_log[0];
    }
  }
}

struct CommandLineListCase {
  std::vector<std::string> words;
  int count; // GPUs on the machine
  std::vector<int> list;
};

// From the command line to the panels, on four GPUs and on the machines most people have: one
// GPU, or two. A selection that keeps nothing falls back to GPU 0, silently; with no GPU there
// is nothing to fall back to.
TEST_F(Cli, CommandLineToGpuIndexList) {
  const CommandLineListCase cases[] = {
      {{}, 4, {0, 1, 2, 3}},
      {{"--gpus", "-1"}, 4, {0}},
      {{"--gpus=-1,2"}, 4, {2}},
      {{"--gpus="}, 4, {0, 1, 2, 3}},
      {{"--gpus", "3,1"}, 4, {3, 1}},
      {{"--gpu-index", "-1"}, 4, {-1}},
      {{"--gpu-i", "2", "--gpus", "0"}, 4, {2}},
      {{"--gpus", "1", "--gpus", "2"}, 4, {2}},
      {{}, 0, {}},
      {{"--gpus", "0"}, 0, {}},
      {{"--gpus", "1"}, 0, {}},
      {{"--gpus", "-1"}, 0, {}},
      {{}, 1, {0}},
      {{"--gpus", "0"}, 1, {0}},
      {{"--gpus", "1"}, 1, {0}},
      {{"--gpus", "5"}, 1, {0}},
      {{"--gpus", "-1"}, 1, {0}},
      {{"--gpus", "0,7"}, 1, {0}},
      {{"--gpus", "1-3"}, 1, {0}},
      {{"--gpus", "x"}, 1, {0}},
      {{"--gpu-index", "7"}, 1, {7}}, // kept: its attach fails and its panel says GPU 7
      {{}, 2, {0, 1}},
      {{"--gpus", "1"}, 2, {1}},
      {{"--gpus", "1,0"}, 2, {1, 0}},
      {{"--gpus", "5"}, 2, {0}},
      {{"--gpus", "-1"}, 2, {0}},
      {{"--gpus", "7"}, 2, {0}},
      {{"--gpus", "0,7"}, 2, {0}},
      {{"--gpus", "1-3"}, 2, {1}},
      {{"--gpus", "2-9"}, 2, {0}},
      {{"--gpu-index", "7"}, 2, {7}},
  };
  const auto has = [](const std::vector<std::string> &words, std::string_view prefix) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string &w) { return w.starts_with(prefix); });
  };
  for (const CommandLineListCase &c : cases) {
    SCOPED_TRACE("words " + join(c.words) + " count " + std::to_string(c.count));
    g_log.clear();
    const ParseOutcome out = ostrel::parse_command_line(c.words, PROG);
    ASSERT_TRUE(std::holds_alternative<Options>(out)) << describe(out);
    EXPECT_EQ(join(ostrel::select_gpu_indices(std::get<Options>(out), c.count)), join(c.list));
    // The fallback is silent; only --gpu-index beside --gpus is worth a warning.
    const bool both = has(c.words, "--gpu-i") && has(c.words, "--gpus");
    EXPECT_EQ(g_log.size(), both ? 1u : 0u);
  }
}

} // namespace
