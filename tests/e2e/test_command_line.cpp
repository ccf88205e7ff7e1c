// The built program's command line as a user meets it: help on standard output, usage errors
// on standard error with status 2 and nothing else happening, and --gpus choosing the panels.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <csignal>
#include <string>

#include "e2e.hpp"

namespace {

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  auto v = e2e::Viewer::start(e2e::run_options({"--help"}));
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));
  EXPECT_EQ(v->log(), "");
  const std::string out = v->out();
  EXPECT_EQ(out.rfind("usage: ostrel [-h] [--gpu-index GPU_INDEX]", 0), 0u) << out;
  EXPECT_NE(out.find("\n\nReal-time NVIDIA GPU statistics viewer (OpenGL/GLUT).\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Smoothing alpha if enabled (default 0.33)."), std::string::npos) << out;
}

TEST(CommandLine, MalformedCommandLinesEndWithStatusTwoAndDoNothingElse) {
  struct Case {
    std::vector<std::string> args;
    const char *error;
  };
  const Case cases[] = {
      {{"--fps", "abc"}, "ostrel: error: argument --fps: invalid number: 'abc'"},
      {{"--gpu", "1"}, "ostrel: error: ambiguous option: --gpu could match --gpu-index, --gpus"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    // Without a trace file the simulator is silent; with one, any NVML call would show.
    e2e::RunOptions o = e2e::run_options(c.args);
    o.trace_path = e2e::temp_path("trace");
    auto v = e2e::Viewer::start(o);
    const auto status = v->wait_exit(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, e2e::ExitStatus::exit_code(2));
    EXPECT_EQ(v->out(), "");
    const auto lines = v->log_lines();
    ASSERT_GE(lines.size(), 2u) << v->log();
    EXPECT_EQ(lines.front().rfind("usage: ostrel ", 0), 0u) << v->log();
    EXPECT_EQ(lines.back(), c.error);
    EXPECT_EQ(e2e::read_file(o.trace_path), "") << "NVML was called";
  }
}

TEST(CommandLine, GpusChoosesThePanelsAndTheWindowHeightFollows) {
  const char *four = R"({"gpus": [{"name": "A"}, {"name": "B"}, {"name": "C"}, {"name": "D"}]})";
  struct Case {
    std::vector<std::string> args;
    const char *monitoring;
    int height;
  };
  const Case cases[] = {
      {{"--gpus", "2,0-1"}, "Monitoring GPUs: 2(C), 0(A), 1(B)", 720},
      {{"--gpus=3"}, "Monitoring GPUs: 3(D)", 260},
      {{"--gpus", "9"}, "Monitoring GPUs: 0(A)", 260},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.monitoring);
    auto v = e2e::Viewer::start(e2e::run_options(c.args, four));
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    EXPECT_EQ(v->window_size(), std::make_pair(600, c.height));
    EXPECT_TRUE(v->wait_for_log(c.monitoring)) << v->log();
    v->send_signal(SIGTERM);
    ASSERT_TRUE(v->wait_exit(10).has_value());
  }
}

TEST(CommandLine, GpuIndexWinsOverGpusWithAWarningAfterTheNvmlLines) {
  const char *two = R"({"gpus": [{"name": "A"}, {"name": "B"}]})";
  auto v = e2e::Viewer::start(e2e::run_options({"--gpus", "0", "--gpu-index", "1"}, two));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  v->send_signal(SIGTERM);
  ASSERT_TRUE(v->wait_exit(10).has_value());
  const std::string log = v->log();
  const size_t warn = log.find("WARNING: --gpu-index provided; ignoring --gpus=0\n");
  ASSERT_NE(warn, std::string::npos) << log;
  EXPECT_LT(log.find("NVML initialized"), warn);
  EXPECT_NE(log.find("Monitoring GPUs: 1(B)\n"), std::string::npos) << log;
}

TEST(CommandLine, ScaleBeyondTheLargestXWindowIsFittedWithAWarning) {
  auto v = e2e::Viewer::start(e2e::run_options({"--scale", "120"}, R"({"gpus": [{"name": "A"}]})"));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  // X sizes are 16-bit: beyond 32767 a side would wrap around to a small or odd window.
  const auto [w, h] = v->window_size();
  EXPECT_LE(w, 32767);
  EXPECT_LE(h, 32767);
  EXPECT_GT(w, 600 * 50) << "a side wrapped, or the scale was dropped rather than fitted";
  EXPECT_TRUE(v->wait_for_log(
      "WARNING: --scale 120 would make the window larger than 32767 pixels; using "))
      << v->log();
  EXPECT_TRUE(v->press_key(XK_q));
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value()) << v->log();
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << v->log();
}

} // namespace
