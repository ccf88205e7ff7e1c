#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "base/log.hpp"
#include "gl_recorder.hpp"
#include "input/keyboard.hpp"
#include "render/window.hpp"
#include "scheduler/idle.hpp"
#include "support/fake_nvml.hpp"
#include "support/test_env.hpp"
#include "telemetry/nvml_reader.hpp"

namespace {

using fakenvml::fail;
using fakenvml::FakeGpu;
using fakenvml::GIB;
using fakenvml::mem;
using fakenvml::util;
using ostrel::g_state;

// Fake time: both clocks move only when a test or the sleep moves them.
double g_mono = 0.0;
double g_wall = 0.0;
struct Sleep {
  double at; // monotonic time when the sleep was asked for
  double seconds;
};
std::vector<Sleep> g_sleeps;

double fake_monotonic() {
  return g_mono;
}
double fake_wall() {
  return g_wall;
}
void advance(double s) {
  g_mono += s;
  g_wall += s;
}
// Input the window would have during a sleep: at that time the wait ends, and FreeGLUT hands
// the event to its callback before the next pass.
struct Input {
  double at;
  void (*handle)();
};
std::optional<Input> g_input;
int g_redisplays_at_key = -1; // glutPostRedisplay calls so far, seen from a key's callback

void fake_sleep(double s) {
  g_sleeps.push_back({g_mono, s});
  if (g_input && g_input->at < g_mono + s) {
    const Input input = *g_input;
    g_input.reset();
    advance(std::max(0.0, input.at - g_mono));
    input.handle();
    return;
  }
  advance(s);
}

// What one idle pass did, seen from outside.
struct Pass {
  double t; // monotonic time at the start of the pass
  bool polled, decided, redrew;
};

// The period of the status reads while NVML is closed, written out like FIVE_MS below.
constexpr double STATUS_PERIOD = 0.2;

// Each pass costs this much besides its sleep, as on a real machine; it also keeps a pass that
// sleeps zero seconds from repeating for ever at one instant.
constexpr double PASS_COST = 10e-6;
constexpr double FRAME_60 = 1.0 / 60.0;
// The longest an idle pass may sleep, written out rather than taken from the scheduler, so a
// wrong constant there cannot pass.
constexpr double FIVE_MS = 0.005;

class IdleTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_mono = 5000.0; // far from 0.0, like a clock counting from system start
    g_wall = 1.7e9;
    g_sleeps.clear();
    g_input.reset();
    g_redisplays_at_key = -1;
    testenv::enter({fake_monotonic, fake_wall, fake_sleep});
    fake.install();
  }
  void TearDown() override {
    fakenvml::FakeNvml::uninstall();
    testenv::leave();
    if (!status_file_.empty())
      std::filesystem::remove(status_file_);
  }

  // Attaches n readers, as start-up does, to GPUs with steady readings.
  void attach(int n) {
    fake.gpus.assign(static_cast<size_t>(n), FakeGpu{});
    for (int i = 0; i < n; ++i) {
      FakeGpu &g = fake.gpus[static_cast<size_t>(i)];
      g.name = {"Fake"};
      g.enforced_limit_mw = {300000};
      g.slowdown_c = {90};
      g.utilization = {util(60 + 5 * static_cast<unsigned>(i), 30)};
      g.temperature_c = {55};
      g.power_mw = {120000};
      g.fan_pct = {40};
      g.memory = {mem(8 * GIB, 2 * GIB)};
    }
    testenv::attach_readers(n);
    fake.calls = {};
  }

  Pass pass() {
    const double last_poll = g_state._last_poll, last_frame = g_state._last_frame;
    const int redisplays = glrec::glut().redisplays;
    Pass p{g_mono, false, false, false};
    ostrel::idle();
    p.polled = g_state._last_poll != last_poll;
    p.decided = g_state._last_frame != last_frame;
    p.redrew = glrec::glut().redisplays != redisplays;
    return p;
  }

  std::vector<Pass> run_for(double seconds,
                            const std::function<void(const Pass &)> &after = nullptr) {
    std::vector<Pass> passes;
    const double end = g_mono + seconds;
    while (g_mono < end) {
      passes.push_back(pass());
      if (after)
        after(passes.back());
      advance(PASS_COST);
      if (passes.size() > 10'000'000) {
        ADD_FAILURE() << "the idle loop does not move on";
        break;
      }
    }
    return passes;
  }

  // NVML let go, as the power watch leaves it: the one GPU's runtime status is read from a file
  // of the test's own, which holds `status`.
  void let_go(ostrel::GateState state, const std::string &status) {
    status_file_ =
        std::filesystem::temp_directory_path() / ("ostrel-idle-status-" + std::to_string(getpid()));
    set_status(status);
    if (state != ostrel::GateState::open)
      for (ostrel::NVMLReader &r : g_state.gpu_readers)
        r.detach(); // as the watch leaves them: no handle
    ostrel::PowerWatch &pw = g_state.power;
    pw.on = true;
    pw.gate.state = state;
    pw.gate.closed_at = g_mono;
    pw.bus_ids = {"0000:01:00.0"};
    pw.status_files = {status_file_.string()};
    pw.looks = {state == ostrel::GateState::asleep ? ostrel::PanelLook::asleep
                                                   : ostrel::PanelLook::paused};
  }
  void set_status(const std::string &status) const {
    std::ofstream(status_file_) << status << "\n";
  }

  // Runs passes for at least `seconds`, then on until the next pass is one that polls.
  void run_until_read(double seconds) {
    run_for(seconds);
    while (!(g_mono - g_state._last_poll >= STATUS_PERIOD)) {
      ostrel::idle();
      advance(PASS_COST);
    }
  }

  static std::vector<double> poll_times(const std::vector<Pass> &passes) {
    std::vector<double> out;
    for (const Pass &p : passes)
      if (p.polled)
        out.push_back(p.t);
    return out;
  }

  static std::vector<double> redraw_times(const std::vector<Pass> &passes) {
    std::vector<double> out;
    for (const Pass &p : passes)
      if (p.redrew)
        out.push_back(p.t);
    return out;
  }

  fakenvml::FakeNvml fake{0};
  std::filesystem::path status_file_;
};

TEST_F(IdleTest, FirstPassPollsAndDecidesAtOnce) {
  attach(2);
  g_state.SMOOTH_ALPHA.reset();
  const double start = g_mono;
  const Pass p = pass();
  EXPECT_TRUE(p.polled);
  EXPECT_EQ(fake.calls.utilization, 2);
  EXPECT_EQ(g_state._last_poll, start);
  EXPECT_EQ(g_state.gpu_samples[0].utilization, 60.0);
  EXPECT_EQ(g_state.gpu_samples[1].utilization, 65.0);
  EXPECT_EQ(g_state._last_frame, start);
  EXPECT_TRUE(p.redrew); // the readings moved away from the initial zeros
}

TEST_F(IdleTest, PassWithNothingDueReadsNoGpuAndRequestsNoRedraw) {
  attach(1);
  pass();
  fake.calls = {};
  const int redisplays = glrec::glut().redisplays;
  const Pass p = pass(); // only the sleep has passed since the first pass
  EXPECT_FALSE(p.polled);
  EXPECT_FALSE(p.decided);
  EXPECT_EQ(fake.calls.utilization, 0);
  EXPECT_EQ(glrec::glut().redisplays, redisplays);
}

TEST_F(IdleTest, WithoutReadersPollsStillMoveOnButNothingIsRedrawn) {
  const double start = g_mono;
  const std::vector<Pass> passes = run_for(10.0);
  const long polls =
      std::count_if(passes.begin(), passes.end(), [](const Pass &p) { return p.polled; });
  const long decisions =
      std::count_if(passes.begin(), passes.end(), [](const Pass &p) { return p.decided; });
  EXPECT_EQ(glrec::glut().redisplays, 0);
  EXPECT_NEAR(static_cast<double>(polls), 10.0 / g_state.POLL_INTERVAL, 10.0);
  EXPECT_NEAR(static_cast<double>(decisions), 10.0 * 60, 25.0);
  EXPECT_GT(g_state._last_poll, start + 10.0 - 2 * g_state.POLL_INTERVAL);
}

TEST_F(IdleTest, SteadyReadingsAreRedrawnAboutTwiceASecond) {
  attach(3);
  run_for(2.0); // let the smoothed values settle
  const std::vector<Pass> passes = run_for(10.0, [](const Pass &p) {
    if (p.redrew) {
      // The copies are the current samples, in order, with their own timestamps.
      ASSERT_EQ(g_state._prev_for_redraw.size(), g_state.gpu_samples.size());
      for (size_t i = 0; i < g_state.gpu_samples.size(); ++i) {
        EXPECT_EQ(g_state._prev_for_redraw[i].timestamp, g_state.gpu_samples[i].timestamp);
        EXPECT_EQ(g_state._prev_for_redraw[i].utilization, g_state.gpu_samples[i].utilization);
      }
    }
  });
  const std::vector<double> redraws = redraw_times(passes);
  EXPECT_GE(redraws.size(), 17u);
  EXPECT_LE(redraws.size(), 21u);
  for (size_t i = 1; i < redraws.size(); ++i) {
    // Stale after 0.5 s of age, counted from the read, which lies up to one poll before.
    EXPECT_GT(redraws[i] - redraws[i - 1], 0.5 - g_state.POLL_INTERVAL) << "redraw " << i;
    EXPECT_LT(redraws[i] - redraws[i - 1], 0.5 + g_state.POLL_INTERVAL + 2 * FRAME_60)
        << "redraw " << i;
  }
  EXPECT_EQ(g_state.gpu_readers.size(), 3u);
  EXPECT_EQ(g_state.gpu_samples.size(), 3u);
  EXPECT_EQ(g_state._prev_for_redraw.size(), 3u);
}

TEST_F(IdleTest, AGpuFoundLostOrAnsweringAgainIsRedrawnAtOnce) {
  attach(1);
  run_for(2.0); // settled: steady readings are redrawn only when stale
  FakeGpu &g = fake.gpus[0];
  const FakeGpu answering = g;
  const auto first_redraw_after_flip = [&](bool lost) {
    double flipped = -1, redrawn = -1;
    run_for(3.0, [&](const Pass &p) {
      if (flipped < 0 && (g_state.gpu_readers[0].state == ostrel::ReaderState::lost) == lost)
        flipped = p.t;
      if (flipped >= 0 && redrawn < 0 && p.redrew)
        redrawn = p.t;
    });
    EXPECT_GE(flipped, 0) << (lost ? "never lost" : "never back");
    EXPECT_GE(redrawn, 0);
    return redrawn - flipped;
  };
  for (auto *script : {&g.temperature_c, &g.power_mw, &g.fan_pct})
    *script = {fail(NVML_ERROR_GPU_IS_LOST)};
  g.utilization = {fail(NVML_ERROR_GPU_IS_LOST)};
  g.memory = {fail(NVML_ERROR_GPU_IS_LOST)};
  // The values do not change either way: only the look does.
  EXPECT_LE(first_redraw_after_flip(true), FRAME_60 + PASS_COST) << "the word \"lost\" waited";
  g = answering;
  EXPECT_LE(first_redraw_after_flip(false), FRAME_60 + PASS_COST) << "live data waited";
}

TEST_F(IdleTest, NoPassSleepsLongerThanFiveMilliseconds) {
  attach(1);
  for (const double fps : {60.0, 1.0}) {
    g_state.TARGET_FPS = fps;
    run_for(3.0);
  }
  ASSERT_FALSE(g_sleeps.empty());
  double longest = 0.0;
  for (const Sleep &s : g_sleeps) {
    EXPECT_GE(s.seconds, 0.0);
    longest = std::max(longest, s.seconds);
  }
  EXPECT_EQ(longest, FIVE_MS);
}

TEST_F(IdleTest, OneFramePerSecondCapAllowsOneRedrawPerSecondWhateverChanges) {
  attach(1);
  g_state.TARGET_FPS = 1.0;
  g_state.SMOOTH_ALPHA.reset();
  bool high = false;
  // The reading jumps by 80 points at every poll.
  const std::vector<double> redraws = redraw_times(run_for(10.0, [&](const Pass &p) {
    if (p.polled)
      fake.gpus[0].utilization = {util((high = !high) ? 90 : 10, 30)};
  }));
  for (size_t i = 1; i < redraws.size(); ++i)
    EXPECT_GE(redraws[i] - redraws[i - 1], 1.0) << "redraw " << i;
  EXPECT_GE(redraws.size(), 9u);
  EXPECT_LE(redraws.size(), 11u);
}

TEST_F(IdleTest, PollIntervalAboveHalfASecondRedrawsAtTheCapOnceTheReadingsAreStale) {
  attach(1);
  g_state.POLL_INTERVAL = 2.0;
  g_state.SMOOTH_ALPHA.reset();
  const std::vector<Pass> passes = run_for(10.0);
  std::vector<double> polls;
  for (const Pass &p : passes)
    if (p.polled)
      polls.push_back(p.t);
  ASSERT_GE(polls.size(), 5u);
  const std::vector<double> redraws = redraw_times(passes);
  for (size_t k = 0; k + 1 < polls.size(); ++k) {
    const double poll = polls[k];
    const auto in = [&](double from, double to) {
      return std::count_if(redraws.begin(), redraws.end(),
                           [&](double t) { return t >= from && t < to; });
    };
    // One redraw shows the new reading; then nothing until it is half a second old; then
    // every frame decision until the next poll.
    EXPECT_EQ(in(poll, poll + 0.5), 1) << "poll " << k;
    EXPECT_NEAR(static_cast<double>(in(poll + 0.5, polls[k + 1])), 1.5 * 60, 3.0) << "poll " << k;
  }
}

// The system time stepped by an hour, either way (NTP correcting a fast clock, a user setting
// the time, a VM restored from a snapshot): the age of what was drawn is counted on the
// monotonic clock, so steady readings are still redrawn about twice a second, the readings go
// on, and a change is still drawn at once.
TEST_F(IdleTest, WallClockSteppedAnHourLeavesTheRedrawsAsInASteadyRun) {
  attach(1);
  run_for(2.0); // settled: steady readings are redrawn only when stale
  const size_t steady = redraw_times(run_for(5.0)).size();
  ASSERT_GE(steady, 8u);
  for (const double step : {-3600.0, 3600.0}) {
    SCOPED_TRACE(testing::Message() << "wall clock stepped " << step << " s");
    g_wall += step;
    fake.calls = {};
    const std::vector<Pass> passes = run_for(5.0);
    EXPECT_NEAR(static_cast<double>(redraw_times(passes).size()), static_cast<double>(steady), 1.0);
    EXPECT_NEAR(static_cast<double>(fake.calls.utilization), 5.0 / g_state.POLL_INTERVAL, 5.0);
    // The samples keep the wall-clock time of their reads.
    EXPECT_NEAR(g_state.gpu_samples[0].timestamp, g_wall, g_state.POLL_INTERVAL + 1e-3);
    const double changed_at = g_mono;
    fake.gpus[0].utilization = {util(step < 0 ? 100 : 0, 30)};
    const std::vector<double> after = redraw_times(run_for(0.2));
    ASSERT_FALSE(after.empty());
    EXPECT_LE(after.front() - changed_at, g_state.POLL_INTERVAL + FRAME_60 + 1e-3);
    run_for(2.0); // settled again
  }
}

// ---- While NVML is closed ---------------------------------------------------------------

// A sleeping GPU that reads active is read again this much later, to confirm it.
constexpr double CONFIRM = 0.1;

struct ClosedCase {
  const char *what;
  ostrel::GateState state;
  const char *status;
  double poll_interval;
  double period; // expected time between status reads
};

class IdleClosedTest : public IdleTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(IdleClosedTest, EachPassWaitsForTheNextStatusReadAndNothingIsRedrawn) {
  const ClosedCase &c = GetParam();
  attach(1);
  run_for(1.0);
  let_go(c.state, c.status);
  g_state.POLL_INTERVAL = c.poll_interval;
  pass(); // the first pass in that state
  const fakenvml::Calls calls = fake.calls;
  const int redisplays = glrec::glut().redisplays;
  g_sleeps.clear();
  const std::vector<Pass> passes = run_for(10.0);

  // One pass per status read, and nothing in between: no 5 ms steps, no frame decisions of
  // their own.
  const std::vector<double> polls = poll_times(passes);
  EXPECT_NEAR(static_cast<double>(polls.size()), 10.0 / c.period, 1.0);
  EXPECT_LE(passes.size(), polls.size() + 1);
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i] - polls[i - 1], c.period) << "read " << i;
    EXPECT_LE(polls[i] - polls[i - 1], c.period + 2 * PASS_COST) << "read " << i;
  }
  for (const Sleep &sl : g_sleeps)
    EXPECT_LE(sl.seconds, c.period);
  // The samples drawn are old by the wall clock, but nothing is read: nothing to redraw.
  EXPECT_EQ(glrec::glut().redisplays, redisplays);
  EXPECT_TRUE(fake.calls == calls) << "an NVML call while NVML was closed";
  EXPECT_TRUE(ostrel::power_watch_closed());
}

INSTANTIATE_TEST_SUITE_P(
    States, IdleClosedTest,
    ::testing::Values(
        ClosedCase{"let_go_still_on", ostrel::GateState::released, "active", 0.04, STATUS_PERIOD},
        ClosedCase{"asleep", ostrel::GateState::asleep, "suspended", 0.04, STATUS_PERIOD},
        ClosedCase{"asleep_slow_polls", ostrel::GateState::asleep, "suspended", 1.0, 1.0}),
    [](const ::testing::TestParamInfo<ClosedCase> &info) { return std::string(info.param.what); });

// A look that changes while NVML is closed (here paused -> asleep, and asleep -> waking) is
// drawn at once: the pass that asks for the redraw returns without waiting, so that FreeGLUT
// draws it, and the wait for the next status read moves to the pass after it.
TEST_F(IdleTest, WhileNvmlIsClosedALookThatChangesIsDrawnAtOnce) {
  attach(1);
  let_go(ostrel::GateState::released, "active");
  run_for(1.0);
  for (const char *status : {"suspended", "resuming"}) {
    SCOPED_TRACE(status);
    set_status(status);
    g_sleeps.clear();
    const std::vector<Pass> passes = run_for(0.5);
    const auto redrew =
        std::find_if(passes.begin(), passes.end(), [](const Pass &p) { return p.redrew; });
    ASSERT_NE(redrew, passes.end()) << "the look's change was not redrawn";
    ASSERT_GE(passes.end() - redrew, 3);
    EXPECT_TRUE(redrew->polled) << "redrawn at the status read that saw the change";
    EXPECT_NEAR(redrew[1].t - redrew[0].t, PASS_COST, 1e-9) << "the redraw waited";
    EXPECT_NEAR(redrew[2].t, redrew[0].t + STATUS_PERIOD, 2 * PASS_COST)
        << "the status reads lost their pace";
    EXPECT_EQ(std::count_if(passes.begin(), passes.end(), [](const Pass &p) { return p.redrew; }),
              1);
  }
  EXPECT_EQ(ostrel::panel_look(0), ostrel::PanelLook::waking);
}

TEST_F(IdleTest, WithTheWatchOnButNvmlOpenThePassIsPacedAsAlways) {
  attach(1); // busy readings: the watch keeps NVML open
  let_go(ostrel::GateState::open, "active");
  g_state.power.looks = {ostrel::PanelLook::live};
  const std::vector<Pass> passes = run_for(3.0);
  ASSERT_FALSE(ostrel::power_watch_closed());
  double longest = 0.0;
  for (const Sleep &sl : g_sleeps)
    longest = std::max(longest, sl.seconds);
  EXPECT_EQ(longest, FIVE_MS);
  EXPECT_NEAR(static_cast<double>(poll_times(passes).size()), 3.0 / g_state.POLL_INTERVAL, 2.0);
  EXPECT_NEAR(static_cast<double>(fake.calls.utilization), 3.0 / g_state.POLL_INTERVAL, 2.0);
}

struct InputCase {
  const char *what;
  void (*handle)();
  void (*check)();
};

class IdleAsleepInputTest : public IdleTest, public ::testing::WithParamInterface<InputCase> {};

// A key or a signal while the GPU sleeps ends the long wait at once and is acted on then, and
// the status reads keep their schedule.
TEST_P(IdleAsleepInputTest, EndsTheWaitAtOnce) {
  attach(1);
  let_go(ostrel::GateState::asleep, "suspended");
  run_until_read(1.0); // the next pass reads the status
  const double key_at = g_mono + 0.07;
  g_input = Input{key_at, GetParam().handle};
  g_sleeps.clear();
  const std::vector<Pass> passes = run_for(0.5);

  ASSERT_GE(passes.size(), 2u);
  ASSERT_TRUE(passes[0].polled);
  ASSERT_FALSE(g_sleeps.empty());
  EXPECT_NEAR(g_sleeps.front().seconds, STATUS_PERIOD, 2 * PASS_COST) << "not the long wait";
  EXPECT_NEAR(passes[1].t, key_at, 2 * PASS_COST) << "the wait did not end at the input";
  GetParam().check();
  if (g_state._request_close)
    return;
  EXPECT_FALSE(passes[1].polled);
  const std::vector<double> polls = poll_times(passes);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_NEAR(polls[1], passes[0].t + STATUS_PERIOD, 2 * PASS_COST) << "the reads lost their pace";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, IdleAsleepInputTest,
    ::testing::Values(InputCase{"key_h",
                                [] {
                                  ostrel::keyboard('h', 0, 0);
                                  g_redisplays_at_key = glrec::glut().redisplays;
                                },
                                [] {
                                  // Drawn from the key itself, at once, and nothing else is.
                                  EXPECT_TRUE(g_state.SHOW_HELP);
                                  EXPECT_EQ(g_redisplays_at_key, 1);
                                  EXPECT_EQ(glrec::glut().redisplays, 1);
                                }},
                      InputCase{"signal", [] { ostrel::_signal_pending = true; },
                                [] {
                                  EXPECT_TRUE(g_state._request_close);
                                  EXPECT_EQ(glrec::glut().leave_main_loop, 1);
                                }}),
    [](const ::testing::TestParamInfo<InputCase> &info) { return std::string(info.param.what); });

TEST_F(IdleTest, ASleepingGpuSeenActiveIsReadAgainAfterTheConfirmationDelay) {
  attach(1);
  let_go(ostrel::GateState::asleep, "suspended");
  run_for(1.0);

  // A flicker: active at one read, off again at the next, 0.1 s later; then the slow period.
  set_status("active");
  std::vector<double> polls;
  run_for(0.3, [&](const Pass &p) {
    if (!p.polled)
      return;
    polls.push_back(p.t);
    if (polls.size() == 1)
      set_status("suspended");
  });
  ASSERT_GE(polls.size(), 2u);
  EXPECT_NEAR(polls[1] - polls[0], CONFIRM, 2 * PASS_COST);
  run_for(0.3, [&](const Pass &p) {
    if (p.polled)
      polls.push_back(p.t);
  });
  ASSERT_GE(polls.size(), 3u);
  EXPECT_NEAR(polls[2] - polls[1], STATUS_PERIOD, 2 * PASS_COST);
  EXPECT_EQ(fake.calls.init, 0);
  EXPECT_TRUE(ostrel::power_watch_closed());

  // In use: NVML opens at the confirming read, and the pass is paced as always again.
  set_status("active");
  polls.clear();
  std::optional<double> opened;
  run_for(0.5, [&](const Pass &p) {
    if (p.polled)
      polls.push_back(p.t);
    if (!opened && fake.calls.init > 0)
      opened = p.t;
  });
  ASSERT_TRUE(opened.has_value()) << "NVML was not opened again";
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(*opened, polls[1]);
  EXPECT_NEAR(polls[1] - polls[0], CONFIRM, 2 * PASS_COST);
  EXPECT_FALSE(ostrel::power_watch_closed());
  EXPECT_NEAR(polls[2] - polls[1], g_state.POLL_INTERVAL, 2 * PASS_COST);
  EXPECT_LE(g_sleeps.back().seconds, FIVE_MS);
}

// The real wait, on the unit tests' window, which has no display: a signal that arrives after
// the pass has looked at its flag, just before the wait, still ends the wait at once.
TEST(IdleWait, ASignalJustBeforeTheWaitEndsItAtOnce) {
  testenv::enter();
  int argc = 1;
  char name[] = "ostrel";
  char *argv[] = {name, nullptr};
  ostrel::window::open(argc, argv, 100, 100, "test");
  struct sigaction saved_int {
  }, saved_term{};
  sigaction(SIGINT, nullptr, &saved_int);
  sigaction(SIGTERM, nullptr, &saved_term);
  ostrel::install_signal_handlers();
  const auto seconds_since = [](const timespec &from) {
    timespec to{};
    clock_gettime(CLOCK_MONOTONIC, &to);
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
  };
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    ostrel::_signal_pending = false;
    raise(sig); // handled before raise returns, so before the wait begins
    ASSERT_TRUE(ostrel::_signal_pending);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    ostrel::window::wait_for_input(30.0);
    EXPECT_LT(seconds_since(start), 15.0) << "the wait ran its course";
  }
  // The signal is used up: the next wait waits.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  ostrel::window::wait_for_input(0.05);
  EXPECT_GE(seconds_since(start), 0.045);
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
  testenv::leave();
}

struct CloseCase {
  const char *what;
  void (*trigger)();
};

class IdleCloseTest : public IdleTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(IdleCloseTest, EndsThePassWithCleanupOnceAndLeavesTheWindowToTheMainLoop) {
  attach(1);
  std::string error;
  ASSERT_TRUE(ostrel::NVMLManager::init(error));
  testenv::g_log.clear();
  GetParam().trigger();

  for (int round = 1; round <= 2; ++round) { // a second pass changes nothing
    SCOPED_TRACE("pass " + std::to_string(round));
    ostrel::idle();
    EXPECT_TRUE(g_state._request_close);
    EXPECT_EQ(glrec::glut().leave_main_loop, 1);
    EXPECT_EQ(fake.calls.shutdown, 1);
    EXPECT_EQ(testenv::log_messages(),
              (std::vector<std::string>{"INFO: NVML shutdown", "INFO: Exiting."}));
    // Leaving the main loop destroys the window; destroying it here as well could destroy it
    // twice when a window-manager close arrives in the same event pass.
    EXPECT_EQ(glrec::glut().destroyed, 0);
    EXPECT_EQ(fake.calls.utilization, 0);
    EXPECT_EQ(g_state._last_poll, 0.0);
    EXPECT_EQ(g_state._last_frame, 0.0);
    EXPECT_EQ(glrec::glut().redisplays, 0);
    EXPECT_TRUE(g_sleeps.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, IdleCloseTest,
    ::testing::Values(CloseCase{"close_request", [] { ostrel::shutdown(); }},
                      CloseCase{"pending_signal", [] { ostrel::_signal_pending = true; }}),
    [](const ::testing::TestParamInfo<CloseCase> &info) { return std::string(info.param.what); });

// Every device query takes this long, so a poll of one GPU (five queries) takes five times it.
double g_query_cost = 0.0;

TEST_F(IdleTest, SleepIsMeasuredFromAFreshClockReadingAfterTheWork) {
  attach(1);
  fake.on_query = [] { advance(g_query_cost); };
  for (const double cost : {0.0, 0.0025, 0.004}) {
    SCOPED_TRACE("query cost " + std::to_string(cost));
    g_query_cost = cost;
    g_sleeps.clear();
    g_state._last_poll = g_state._last_frame = 0.0; // both due
    const double start = g_mono;
    pass();
    ASSERT_EQ(g_sleeps.size(), 1u);
    const Sleep s = g_sleeps[0];
    EXPECT_EQ(g_state._last_poll, start); // the pass time is the reading before the work
    EXPECT_NEAR(s.at - start, 5 * cost, 1e-9);
    const double due = start + std::min(g_state.POLL_INTERVAL, FRAME_60);
    EXPECT_DOUBLE_EQ(s.seconds, std::clamp(due - s.at, 0.0, FIVE_MS));
  }
}

TEST_F(IdleTest, NewSmoothingWeightIsUsedForEveryGpuAtTheNextPoll) {
  attach(2);
  for (auto &g : fake.gpus)
    g.utilization = {util(90, 30)};
  pass();
  struct WeightCase {
    std::optional<double> alpha;
    double expected; // from a previous 60 and a reading of 90
  };
  const WeightCase cases[] = {{std::nullopt, 90.0}, {0.0, 60.0}, {0.5, 75.0}, {1.0, 90.0}};
  for (const WeightCase &c : cases) {
    SCOPED_TRACE(c.alpha ? std::to_string(*c.alpha) : "off");
    for (auto &s : g_state.gpu_samples)
      s.utilization = 60.0;
    g_state.SMOOTH_ALPHA = c.alpha; // as a key would, between two polls
    advance(g_state.POLL_INTERVAL);
    ASSERT_TRUE(pass().polled);
    EXPECT_DOUBLE_EQ(g_state.gpu_samples[0].utilization.value_or(-1), c.expected);
    EXPECT_DOUBLE_EQ(g_state.gpu_samples[1].utilization.value_or(-1), c.expected);
  }
}

} // namespace
