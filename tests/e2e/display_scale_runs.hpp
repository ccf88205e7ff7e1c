// Runs of the viewer for the display-scale tests: one GPU with steady readings, its frame-rate
// text turned off ('f') so that frames of different runs can be compared pixel for pixel, then
// its help overlay turned on ('h'). Shared by the Xvfb and the Xwayland tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e.hpp"

namespace display_scale {

inline const char *ONE_GPU = R"({"gpus": [{"name": "Scaled", "utilization_gpu": 50,
  "utilization_memory": 20, "temperature_c": 61, "slowdown_temp_c": 90, "power_usage_mw": 80000,
  "enforced_power_limit_mw": 200000, "fan_speed_pct": 40, "memory_used_bytes": 6442450944,
  "memory_total_bytes": 25769803776}]})";

struct Shown {
  std::pair<int, int> size;
  e2e::Image plain; // empty when it never came
  e2e::Image help;
  std::vector<std::string> messages;
};

// Pixels of the frame-rate text's colour.
inline int fps_pixels(const e2e::Image &img) {
  int n = 0;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x)
      n += bool(e2e::near(img.at(x, y), 0.7, 0.9, 0.7, 2));
  return n;
}

// Waits for a frame that `want` accepts, or equal to `want` when it is an image; on a timeout
// says how far the last frame was from it and gives an empty image.
inline e2e::Image frame(e2e::Viewer &v, const std::optional<e2e::Image> &want,
                        bool (*settled)(const e2e::Image &), const char *what) {
  const auto got = v.wait_for_image([&](const e2e::Image &i) {
    return want ? e2e::differing_pixels(i, *want) == 0 : settled(i);
  });
  if (got)
    return *got;
  const e2e::Image last = v.grab();
  ADD_FAILURE() << what << ": never shown; the last frame is " << last.w << " x " << last.h
                << (want ? ", pixels differing: " +
                               std::to_string(e2e::differing_pixels(last, *want))
                         : std::string());
  return {};
}

// One run with these X resources ("": none) and environment: the window's size and the frames
// without the frame-rate text and with the help overlay, each awaited until it equals the one
// given (else until it settles), then q.
inline Shown run(const std::string &resources,
                 std::vector<std::pair<std::string, std::string>> env = {},
                 const std::optional<e2e::Image> &plain = std::nullopt,
                 const std::optional<e2e::Image> &help = std::nullopt) {
  e2e::set_x_resources(resources);
  e2e::RunOptions opts = e2e::run_options({"--no-smooth"}, ONE_GPU);
  opts.extra_env = std::move(env);
  auto v = e2e::Viewer::start(opts);
  Shown s;
  if (v->wait_for_window(20) == 0) {
    ADD_FAILURE() << "no window:\n" << v->log();
    return s;
  }
  s.size = v->window_size();
  EXPECT_TRUE(v->type_char('f'));
  s.plain = frame(
      *v, plain,
      [](const e2e::Image &i) {
        return fps_pixels(i) == 0 && e2e::near(i.at_gl(250, 200), 0.2, 0.7, 0.2);
      },
      "the frame without the frame-rate text");
  EXPECT_TRUE(v->type_char('h'));
  s.help = frame(
      *v, help, [](const e2e::Image &i) { return e2e::help_pixels(i) > 40; }, "the help overlay");
  EXPECT_TRUE(v->type_char('q'));
  EXPECT_EQ(v->wait_exit(10), e2e::ExitStatus::exit_code(0)) << v->log();
  s.messages = v->messages();
  return s;
}

// The messages of a run at the desktop's scale 1 with `line` after NVML's start.
inline std::vector<std::string> with_line(std::vector<std::string> messages,
                                          const std::string &line) {
  if (!messages.empty())
    messages.insert(messages.begin() + 1, line);
  return messages;
}

} // namespace display_scale
