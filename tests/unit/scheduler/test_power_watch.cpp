// Letting idle GPUs power off, through the idle pass: the in-process NVML, a tree of its own in
// place of /sys and /proc, and fake clocks. When the watch turns on, when NVML closes and what is
// called while it is closed (nothing), the panels' looks, taking the GPUs back by bus id, the
// growing wait for a GPU that stays on, and a close while NVML is closed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "gl_recorder.hpp"
#include "scheduler/idle.hpp"
#include "scheduler/power_watch.hpp"
#include "support/fake_nvml.hpp"
#include "support/test_env.hpp"
#include "telemetry/nvml_reader.hpp"
#include "watch_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using fakenvml::fail;
using fakenvml::FakeGpu;
using fakenvml::GIB;
using fakenvml::mem;
using fakenvml::util;
using ostrel::g_state;
using ostrel::GateState;
using ostrel::PanelLook;

using watch_test::advance;
using watch_test::ENABLED;
using watch_test::g_mono;
using watch_test::write;

constexpr double PASS_COST = 10e-6;
constexpr double POLL = 0.04;
// How often the runtime status is read while NVML is closed.
constexpr double STATUS_READ = 0.2;

const std::string GPU0 = "0000:01:00.0";
const std::string GPU1 = "0000:02:00.0";

class PowerWatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    watch_test::reset_clocks();
    testenv::enter({watch_test::fake_monotonic, watch_test::fake_wall, advance});
    fake.install();
    root_ = fs::temp_directory_path() / ("ostrel-watch-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    fakenvml::FakeNvml::uninstall();
    testenv::leave();
    fs::remove_all(root_);
  }

  // A GPU in the tree, as the driver writes it.
  void gpu_files(const std::string &id, const std::string &d3 = ENABLED,
                 const std::string &control = "auto") {
    watch_test::gpu_files(root_, id, d3, control);
  }
  void status(const std::string &id, const std::string &s) {
    write(watch_test::status_path(root_, id), s + "\n");
  }

  // What start-up does: the session, one reader per GPU, the watch. The fake's GPUs read
  // `utilization` (idle by default); smoothing off, so the samples are the readings.
  void start(int n, std::vector<fakenvml::Script<nvmlUtilization_t>> utilization = {}) {
    fake.gpus.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      FakeGpu &g = fake.gpus[static_cast<size_t>(i)];
      g.name = {"Laptop GPU"};
      g.enforced_limit_mw = {80000};
      g.slowdown_c = {87};
      g.utilization = static_cast<size_t>(i) < utilization.size()
                          ? utilization[static_cast<size_t>(i)]
                          : fakenvml::Script<nvmlUtilization_t>{util(0, 0)};
      g.temperature_c = {45};
      g.power_mw = {9000};
      g.memory = {mem(8 * GIB, GIB / 2)};
    }
    ASSERT_TRUE(watch_test::start_watch(n, root_, [&] { pci_at_attach_ = fake.calls.pci_info; }));
  }

  // Runs idle passes for `seconds`; `after` sees each pass's start time and whether it asked
  // for a redraw.
  void run_for(double seconds, const std::function<void(double, bool)> &after = nullptr) {
    const double end = g_mono + seconds;
    while (g_mono < end) {
      const double t = g_mono;
      const int redisplays = glrec::glut().redisplays;
      ostrel::idle();
      if (after)
        after(t, glrec::glut().redisplays != redisplays);
      advance(PASS_COST);
    }
  }
  // Runs until `pred` holds (false after `limit` seconds); the time it took, up to the start of
  // the passes that made it hold (not the wait after them, which is long while NVML is closed).
  double run_until(const std::function<bool()> &pred, double limit = 60.0) {
    const double start = g_mono;
    double last = start;
    while (!pred() && g_mono - start < limit) {
      last = g_mono;
      run_for(0.001);
    }
    EXPECT_TRUE(pred()) << "not within " << limit << " s";
    return last - start;
  }

  // A fresh start inside a test: for tables of cases.
  void fresh() {
    TearDown();
    fake.gpus.clear();
    fake.calls = {};
    fake.open = false;
    fake.init_rc = NVML_SUCCESS;
    SetUp();
  }

  static GateState gate() { return g_state.power.gate.state; }
  static std::vector<PanelLook> looks() { return g_state.power.looks; }
  static std::vector<std::string> messages() { return testenv::log_messages(); }

  fakenvml::FakeNvml fake{0};
  fs::path root_;
  int pci_at_attach_ = 0; // bus id queries of the attach, before the watch's set-up
};

TEST_F(PowerWatchTest, OnOnlyWhenEveryPanelsGpuMaySleep) {
  struct Files {
    std::string id, d3 = ENABLED, control = "auto";
  };
  struct Case {
    const char *name;
    std::vector<Files> tree;
    int gpus;
    std::function<void(fakenvml::FakeNvml &)> nvml;
    bool on;
    // The set-up asks NVML for bus ids: only where the attach, which asks each GPU's, could not
    // have one.
    bool asks_bus_ids;
  };
  const auto none = [](fakenvml::FakeNvml &) {};
  const Case cases[] = {
      {"no NVIDIA driver files", {}, 1, none, false, false},
      {"a desktop board", {{GPU0, "Disabled by default"}}, 1, none, false, false},
      {"power control on", {{GPU0, ENABLED, "on"}}, 1, none, false, false},
      {"a laptop GPU", {{GPU0}}, 1, none, true, false},
      {"two that may sleep", {{GPU0}, {GPU1}}, 2, none, true, false},
      {"one of two may sleep", {{GPU0}, {GPU1, "Not supported"}}, 2, none, false, false},
      {"the one that may sleep has no panel", {{"0000:05:00.0"}}, 1, none, false, false},
      {"NVML's bus id in upper case",
       {{"0000:0a:00.0"}},
       1,
       [](fakenvml::FakeNvml &f) { f.gpus[0].bus_id = "00000000:0A:00.0"; },
       true,
       false},
      {"the bus id cannot be had",
       {{GPU0}},
       1,
       [](fakenvml::FakeNvml &f) { f.gpus[0].pci_rc = NVML_ERROR_NOT_SUPPORTED; },
       false,
       true},
      {"the GPU did not attach",
       {{GPU0}},
       1,
       [](fakenvml::FakeNvml &f) { f.gpus[0].handle_rc = NVML_ERROR_NO_PERMISSION; },
       false,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const Files &f : c.tree)
      gpu_files(f.id, f.d3, f.control);
    fake.gpus.resize(static_cast<size_t>(c.gpus));
    c.nvml(fake);
    start(c.gpus);
    EXPECT_EQ(g_state.power.on, c.on);
    EXPECT_EQ(fake.calls.pci_info > pci_at_attach_, c.asks_bus_ids);
    const std::vector<std::string> logged = messages();
    const long said = std::count_if(logged.begin(), logged.end(), [](const std::string &m) {
      return m.find("can power off when idle") != std::string::npos;
    });
    EXPECT_EQ(said, c.on ? 1 : 0);
  }
}

TEST_F(PowerWatchTest, StartLineNamesEachGpuWithItsBusId) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  EXPECT_EQ(messages().back(), "INFO: GPUs 0 (0000:01:00.0), 1 (0000:02:00.0) can power off when "
                               "idle: NVML will be closed after 3 s without use.");
}

TEST_F(PowerWatchTest, IdleForThreeSecondsClosesNvmlAndNothingIsCalledWhileClosed) {
  gpu_files(GPU0);
  start(1);
  testenv::g_log.clear();
  run_for(2.9);
  EXPECT_EQ(gate(), GateState::open);
  EXPECT_EQ(fake.calls.shutdown, 0);
  const double closed_after = run_until([] { return gate() != GateState::open; });
  EXPECT_LE(closed_after, 0.1 + POLL);
  EXPECT_EQ(fake.calls.shutdown, 1);
  EXPECT_FALSE(ostrel::NVMLManager::_inited);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "INFO: GPU 0 idle for 3 s: NVML closed so that it can power off."}));
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::paused}));

  const fakenvml::Calls at_close = fake.calls;
  run_for(10.0); // the driver has not powered it off yet
  status(GPU0, "suspending");
  run_for(STATUS_READ);
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::asleep}));
  status(GPU0, "suspended");
  int redraws = 0;
  run_for(60.0, [&](double, bool redrew) { redraws += redrew; });
  EXPECT_EQ(gate(), GateState::asleep);
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::asleep}));
  EXPECT_TRUE(fake.calls == at_close) << "an NVML call while NVML was closed";
  EXPECT_EQ(redraws, 0) << "nothing changes while asleep";
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(PowerWatchTest, TheIdleTestUsesTheReadingsNotTheSmoothedValues) {
  gpu_files(GPU0);
  // Busy once, idle after: smoothed values only approach 0.
  start(1, {{util(100, 60), util(0, 0)}});
  g_state.SMOOTH_ALPHA = 0.33;
  run_until([] { return gate() != GateState::open; }, 5.0);
  EXPECT_GT(g_state.gpu_samples[0].utilization, 0.0);
}

TEST_F(PowerWatchTest, NvmlStaysOpenWhileAnyReadingIsNotZero) {
  const struct {
    const char *name;
    std::vector<fakenvml::Script<nvmlUtilization_t>> utilization;
  } cases[] = {
      {"utilization", {{util(1, 0)}}},
      {"memory utilization", {{util(0, 1)}}},
      {"no utilization reading", {{fail(NVML_ERROR_NOT_SUPPORTED)}}},
      {"one GPU of two busy", {{util(0, 0)}, {util(30, 5)}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    gpu_files(GPU0);
    gpu_files(GPU1);
    start(static_cast<int>(c.utilization.size()), c.utilization);
    ASSERT_TRUE(g_state.power.on);
    run_for(20.0);
    EXPECT_EQ(gate(), GateState::open);
    EXPECT_EQ(fake.calls.shutdown, 0);
  }
}

TEST_F(PowerWatchTest, ALostGpuDoesNotKeepTheOthersFromPoweringOff) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2, {{util(0, 0)}, {util(40, 5)}});
  FakeGpu &g1 = fake.gpus[1];
  for (auto *script : {&g1.temperature_c, &g1.power_mw, &g1.fan_pct})
    *script = {fail(NVML_ERROR_GPU_IS_LOST)};
  g1.utilization = {fail(NVML_ERROR_GPU_IS_LOST)};
  g1.memory = {fail(NVML_ERROR_GPU_IS_LOST)};
  run_until([] { return gate() != GateState::open; }, 5.0);
  EXPECT_EQ(g_state.gpu_readers[1].state, ostrel::ReaderState::lost);
  EXPECT_EQ(ostrel::panel_look(0), PanelLook::paused);
  EXPECT_EQ(ostrel::panel_look(1), PanelLook::lost) << "lost, not paused";
}

// A GPU that is not read says nothing about whether it is in use: a lost GPU whose status file
// is gone neither takes NVML back as a blind spell would, nor holds it open once the other GPU
// has been in use; the other is let go after the usual 3 s each time.
TEST_F(PowerWatchTest, ALostGpuWhoseStatusCannotBeReadNeitherTakesNvmlBackNorHoldsItOpen) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  FakeGpu &g1 = fake.gpus[1];
  for (auto *script : {&g1.temperature_c, &g1.power_mw, &g1.fan_pct})
    *script = {fail(NVML_ERROR_GPU_IS_LOST)};
  g1.utilization = {fail(NVML_ERROR_GPU_IS_LOST)};
  g1.memory = {fail(NVML_ERROR_GPU_IS_LOST)};
  run_until([] { return gate() == GateState::released; }, 5.0);
  ASSERT_EQ(ostrel::panel_look(1), PanelLook::lost);
  fs::remove(watch_test::status_path(root_, GPU1));
  status(GPU0, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  testenv::g_log.clear();
  run_for(5.0);
  EXPECT_EQ(fake.calls.init, 1) << "taken back for a GPU that is not read";
  EXPECT_EQ(gate(), GateState::asleep);

  status(GPU0, "active");
  run_until([] { return gate() == GateState::open; });
  const double closed = run_until([] { return gate() == GateState::released; }, 30.0);
  EXPECT_NEAR(closed, 3.0, 2 * POLL + 1e-3) << "held open for a GPU that is not read";
  EXPECT_EQ(ostrel::panel_look(1), PanelLook::lost);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "INFO: GPU 0 in use: NVML opened again.",
                "INFO: GPUs 0, 1 idle for 3 s: NVML closed so that they can power off."}));
}

TEST_F(PowerWatchTest, ASleepingGpuInUseIsTakenBackAndFoundAgainByItsBusId) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  status(GPU1, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  run_for(5.0);

  // A flicker: one read of "active" opens nothing.
  status(GPU0, "active");
  run_until([] { return looks()[0] == PanelLook::waking; });
  status(GPU0, "suspended");
  run_for(1.0);
  EXPECT_EQ(fake.calls.init, 1);

  // In the next session NVML's index order is the other way round, and the GPU at 01:00.0 is
  // the one in use.
  fake.gpus[0].bus_id = "00000000:02:00.0";
  fake.gpus[1].bus_id = "00000000:01:00.0";
  fake.gpus[1].utilization = {util(70, 20)};
  testenv::g_log.clear();
  status(GPU0, "resuming");
  run_for(0.5);
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::waking, PanelLook::asleep}));
  EXPECT_EQ(fake.calls.init, 1) << "opened while the GPU was still powering on";
  status(GPU0, "active");
  const double took = run_until([] { return gate() == GateState::open; });
  EXPECT_GE(took, 0.1);
  EXPECT_LE(took, 0.1 + STATUS_READ + 0.01);
  EXPECT_EQ(fake.calls.init, 2);
  EXPECT_EQ(fake.calls.handle_by_bus_id, 2);
  EXPECT_EQ(messages(), (std::vector<std::string>{"INFO: GPU 0 in use: NVML opened again."}));
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::live, PanelLook::live}));
  // The panel of GPU 0 shows the GPU at 01:00.0, now NVML's index 1.
  EXPECT_EQ(g_state.gpu_samples[0].utilization, 70.0);
  EXPECT_EQ(g_state.gpu_samples[1].utilization, 0.0);
}

TEST_F(PowerWatchTest, AGpuThatStaysOnIsTakenBackAndTheNextTryWaitsLonger) {
  gpu_files(GPU0); // stays "active" throughout
  start(1);
  testenv::g_log.clear();
  const double first = run_until([] { return gate() == GateState::released; });
  const double back = run_until([] { return gate() == GateState::open; });
  EXPECT_NEAR(back, 15.0, STATUS_READ + 1e-3);
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::live}));
  const double second = run_until([] { return gate() == GateState::released; });
  EXPECT_NEAR(first, 3.0, POLL + 1e-3);
  EXPECT_NEAR(second, 30.0, POLL + 1e-3);
  run_until([] { return gate() == GateState::open; });
  const double third = run_until([] { return gate() == GateState::released; }, 400.0);
  EXPECT_NEAR(third, 300.0, POLL + 1e-3);
  EXPECT_EQ(fake.calls.shutdown, 3);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "INFO: GPU 0 idle for 3 s: NVML closed so that it can power off.",
                "INFO: GPU 0 still powered 15 s after NVML closed: NVML opened again; next try "
                "after 30 s idle.",
                "INFO: GPU 0 idle for 30 s: NVML closed so that it can power off.",
                "INFO: GPU 0 still powered 15 s after NVML closed: NVML opened again; next try "
                "after 300 s idle.",
                "INFO: GPU 0 idle for 300 s: NVML closed so that it can power off."}));
}

TEST_F(PowerWatchTest, AFailedOpenIsToldOnceAndTriedAgainLater) {
  gpu_files(GPU0);
  start(1);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  testenv::g_log.clear();
  fake.init_rc = NVML_ERROR_DRIVER_NOT_LOADED;
  status(GPU0, "active");
  run_for(12.0);
  EXPECT_EQ(fake.calls.init, 1 + 3); // at start-up, then at about 0.1, 5.1 and 10.1 s
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "WARNING: NVML could not be opened again: fake NVML error 9"}));
  fake.init_rc = NVML_SUCCESS;
  run_until([] { return gate() == GateState::open; }, 6.0);
  EXPECT_EQ(messages().back(), "INFO: GPU 0 in use: NVML opened again.");
}

// A status that cannot be told (the driver unloaded, the GPU removed, a word the kernel never
// wrote) for a second: NVML is taken back as if the GPU had woken, with one warning naming the
// file and what it held, and is kept open until the status reads a state again.
TEST_F(PowerWatchTest, AStatusThatCannotBeToldForASecondTakesNvmlBack) {
  const fs::path file = root_ / "sys/bus/pci/devices" / GPU0 / "power/runtime_status";
  struct Case {
    const char *name;
    std::function<void()> spoil;
    std::string seen;
  };
  const Case cases[] = {
      {"the file gone", [&] { fs::remove(file); }, "cannot be read (No such file or directory)"},
      {"a read error",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       "cannot be read (Is a directory)"},
      {"error", [&] { status(GPU0, "error"); }, "reads \"error\""},
      {"an unknown word", [&] { status(GPU0, "frobnicating"); }, "reads \"frobnicating\""},
      {"empty", [&] { write(file, ""); }, "is empty"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    gpu_files(GPU0);
    start(1);
    run_until([] { return gate() == GateState::released; });
    status(GPU0, "suspended");
    run_until([] { return gate() == GateState::asleep; });
    run_for(5.0);
    testenv::g_log.clear();
    c.spoil();
    run_for(0.9);
    EXPECT_EQ(fake.calls.init, 1) << "taken back before a second had passed";
    const double took = run_until([] { return gate() == GateState::open; });
    EXPECT_LE(took, 0.2 + POLL);
    EXPECT_EQ(fake.calls.init, 2);
    EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::live}));
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "WARNING: GPU 0: " + file.string() + " " + c.seen +
                              " for 1 s: NVML opened again, and kept open until it reads a "
                              "power state."}));
    // Idle, but held open while the status cannot be told.
    run_for(20.0);
    EXPECT_EQ(gate(), GateState::open);
    EXPECT_EQ(fake.calls.shutdown, 1);
    EXPECT_EQ(messages().size(), 1u);
    // A state again: let go after the usual 3 s of idleness.
    fs::remove_all(file);
    status(GPU0, "active");
    const double closed = run_until([] { return gate() == GateState::released; });
    EXPECT_NEAR(closed, 3.0, 2 * POLL + 1e-3);
  }
}

// One GPU woken while the other's status cannot be told: the wake is not held up by the blind
// second, its line names the GPU in use, and NVML stays open until the other reads a state.
TEST_F(PowerWatchTest, AWakeBesideAStatusThatCannotBeToldHoldsNvmlOpen) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  status(GPU1, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  testenv::g_log.clear();
  status(GPU0, "error");
  status(GPU1, "active");
  const double took = run_until([] { return gate() == GateState::open; });
  EXPECT_LE(took, 0.1 + 2 * POLL);
  EXPECT_EQ(messages(), (std::vector<std::string>{"INFO: GPU 1 in use: NVML opened again."}));
  run_for(20.0);
  EXPECT_EQ(gate(), GateState::open);
  status(GPU0, "active");
  const double closed = run_until([] { return gate() == GateState::released; });
  EXPECT_NEAR(closed, 3.0, 2 * POLL + 1e-3);
}

// Opening fails too (the driver is gone): the panel keeps its not-read look, the open is tried
// again as after any failed open, and one line, written after the attempt, says that it failed;
// the open that works at last says so, with how long the status could not be told.
TEST_F(PowerWatchTest, ABlindOpenThatFailsIsTriedAgainWithoutMoreWarnings) {
  gpu_files(GPU0);
  start(1);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  run_for(0.1); // the asleep look drawn
  testenv::g_log.clear();
  fake.init_rc = NVML_ERROR_DRIVER_NOT_LOADED;
  const fs::path file = root_ / "sys/bus/pci/devices" / GPU0 / "power/runtime_status";
  fs::remove(file);
  int redraws = 0;
  run_for(12.0, [&](double, bool redrew) { redraws += redrew; });
  EXPECT_EQ(fake.calls.init, 1 + 3); // at about 1, 6 and 11 s
  EXPECT_EQ(gate(), GateState::asleep);
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::paused}));
  EXPECT_EQ(redraws, 1) << "only the change of look";
  const std::string head =
      "WARNING: GPU 0: " + file.string() + " cannot be read (No such file or directory) for ";
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            head + "1 s: NVML could not be opened again: fake NVML error 9; "
                                   "tried again every 5 s."}));
  fake.init_rc = NVML_SUCCESS;
  run_until([] { return gate() == GateState::open; }, 6.0);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                head + "1 s: NVML could not be opened again: fake NVML error 9; tried again "
                       "every 5 s.",
                head + "16 s: NVML opened again, and kept open until it reads a power state."}));
}

// A GPU not found by its bus id when NVML opens again: its panel shows it lost and is not read
// (its last reading keeps its time), the GPU found is live and is let go again without it, and
// the one lost is looked for every few seconds while NVML is open, and live again once found.
TEST_F(PowerWatchTest, AGpuNotFoundAfterAWakeIsLostAndTheOthersGoOn) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  status(GPU1, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  const double last_read = g_state.gpu_samples[1].timestamp;

  // GPU 1 does not come back; GPU 0 is woken and used for a while.
  fake.gpus[1].bus_id = "00000000:09:00.0";
  fake.gpus[0].utilization = {util(40, 10)};
  testenv::g_log.clear();
  status(GPU0, "active");
  run_until([] { return gate() == GateState::open; });
  fs::remove(root_ / "sys/bus/pci/devices" / GPU1 / "power/runtime_status");
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "INFO: GPU 0 in use: NVML opened again.",
                            "WARNING: GPU 1 (Laptop GPU) not found again at 0000:02:00.0; its "
                            "panel shows it lost until it is found."}));
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::live, PanelLook::lost}));

  // Looked for every 3 s; redrawn as a steady live panel is (about twice a second), not at
  // the frame cap for a panel whose reading is old.
  const int lookups = fake.calls.handle_by_bus_id;
  int redraws = 0;
  run_for(10.0, [&](double, bool redrew) { redraws += redrew; });
  EXPECT_EQ(fake.calls.handle_by_bus_id - lookups, 3);
  EXPECT_LE(redraws, 30);
  EXPECT_EQ(g_state.gpu_samples[0].utilization, 40.0);
  EXPECT_EQ(g_state.gpu_samples[1].timestamp, last_read) << "a panel not read got a fresh time";

  // Idle again: let go without GPU 1 (whose status file is gone, and is not read).
  fake.gpus[0].utilization = {util(0, 0)};
  const double closed = run_until([] { return gate() == GateState::released; });
  EXPECT_NEAR(closed, 3.0, 2 * POLL + 1e-3);
  status(GPU0, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::asleep, PanelLook::lost}));
  const int lookups_closed = fake.calls.handle_by_bus_id;
  run_for(10.0);
  EXPECT_EQ(fake.calls.handle_by_bus_id, lookups_closed) << "looked for while NVML was closed";
  EXPECT_EQ(gate(), GateState::asleep);
  EXPECT_EQ(messages().size(), 3u) << "one line per change";

  // Back at its place: found at the next wake, live, with one line.
  fake.gpus[1].bus_id = "";
  fake.gpus[1].utilization = {util(5, 1)};
  status(GPU0, "active");
  run_until([] { return gate() == GateState::open; });
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::live, PanelLook::live}));
  EXPECT_EQ(messages().back(),
            "INFO: GPU 1 (Laptop GPU) found again at 0000:02:00.0: its panel is live again.");
  EXPECT_EQ(g_state.gpu_samples[1].utilization, 5.0);
  EXPECT_GT(g_state.gpu_samples[1].timestamp, last_read);
}

// One GPU never sleeps (it drives the display): the other, woken in use after it slept, is read
// again as soon as the wake is confirmed, not when the first sleeps or at the deadline.
TEST_F(PowerWatchTest, AGpuWokenWhileAnotherNeverSleptIsReadAtOnce) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  run_for(1.0);
  EXPECT_EQ(gate(), GateState::released) << "GPU 1 never slept";
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::asleep, PanelLook::paused}));
  fake.gpus[0].utilization = {util(60, 20)};
  testenv::g_log.clear();
  status(GPU0, "active");
  const double back = run_until([] { return gate() == GateState::open; });
  EXPECT_LE(back, ostrel::WAKE_CONFIRM_S + 2 * STATUS_READ);
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::live, PanelLook::live}));
  EXPECT_EQ(g_state.gpu_samples[0].utilization, 60.0);
  EXPECT_EQ(messages().front(), "INFO: GPU 0 in use: NVML opened again.");
}

// A GPU not found after a wake is not read while NVML is open, but its status still is while
// NVML is closed: woken after it slept, NVML opens and it is looked for; its file gone is no
// reason to open NVML.
TEST_F(PowerWatchTest, AGpuNotFoundThatIsWokenTakesNvmlBackAndIsFound) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  status(GPU1, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  fake.gpus[1].bus_id = "00000000:09:00.0";
  status(GPU0, "active");
  run_until([] { return gate() == GateState::open; });
  ASSERT_EQ(looks(), (std::vector<PanelLook>{PanelLook::live, PanelLook::lost}));
  status(GPU0, "suspended");
  fs::remove(root_ / "sys/bus/pci/devices" / GPU1 / "power/runtime_status");
  run_until([] { return gate() == GateState::asleep; });
  const int opens = fake.calls.init;
  run_for(10.0);
  EXPECT_EQ(fake.calls.init, opens) << "opened for a GPU not found whose file is gone";

  status(GPU1, "suspended");
  run_for(1.0);
  EXPECT_EQ(gate(), GateState::asleep);
  fake.gpus[1].bus_id = "";
  fake.gpus[1].utilization = {util(70, 30)};
  status(GPU1, "active");
  const double back = run_until([] { return looks()[1] == PanelLook::live; });
  EXPECT_LE(back, ostrel::WAKE_CONFIRM_S + 2 * STATUS_READ);
  EXPECT_EQ(g_state.gpu_samples[1].utilization, 70.0);
}

// A GPU found again whose status cannot be told (its status was not watched while it was not
// found) holds NVML open, as a blind take-back does, until its status reads a state.
TEST_F(PowerWatchTest, AGpuFoundAgainWithAStatusThatCannotBeToldHoldsNvmlOpen) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  status(GPU1, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  fake.gpus[1].bus_id = "00000000:09:00.0";
  status(GPU0, "active");
  run_until([] { return gate() == GateState::open; });
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  const fs::path file = root_ / "sys/bus/pci/devices" / GPU1 / "power/runtime_status";
  fs::remove(file);
  fs::create_directories(file); // opens, cannot be read
  fake.gpus[1].bus_id = "";
  status(GPU0, "active");
  run_until([] { return gate() == GateState::open; });
  ASSERT_EQ(looks(), (std::vector<PanelLook>{PanelLook::live, PanelLook::live}));
  bool let_go = false;
  run_for(20.0, [&](double, bool) { let_go = let_go || gate() != GateState::open; });
  EXPECT_FALSE(let_go) << "let go while GPU 1's status could not be told";
  fs::remove(file);
  status(GPU1, "active");
  const double closed = run_until([] { return gate() == GateState::released; });
  EXPECT_NEAR(closed, 3.0, 2 * POLL + 1e-3);
}

TEST_F(PowerWatchTest, AGpuNotFoundIsFoundAgainWhileNvmlIsOpenAndNoneFoundHoldsNvmlOpen) {
  gpu_files(GPU0);
  start(1);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  fake.gpus[0].bus_id = "00000000:09:00.0";
  testenv::g_log.clear();
  status(GPU0, "active");
  run_until([] { return gate() == GateState::open; });
  EXPECT_EQ(looks(), (std::vector<PanelLook>{PanelLook::lost}));
  // Nothing read, so nothing to let go for: NVML stays open, and the GPU is looked for.
  const int reads = fake.calls.utilization;
  run_for(20.0);
  EXPECT_EQ(gate(), GateState::open);
  EXPECT_EQ(fake.calls.utilization, reads) << "a GPU not found was read";
  fake.gpus[0].bus_id = "";
  const double found = run_until([] { return looks()[0] == PanelLook::live; });
  EXPECT_LE(found, 3.0 + POLL);
  EXPECT_EQ(messages().back(),
            "INFO: GPU 0 (Laptop GPU) found again at 0000:01:00.0: its panel is live again.");
  const double closed = run_until([] { return gate() == GateState::released; });
  EXPECT_NEAR(closed, 3.0, 2 * POLL + 1e-3);
}

TEST_F(PowerWatchTest, ACloseWhileNvmlIsClosedLogsNoShutdownAndExitingOnce) {
  gpu_files(GPU0);
  start(1);
  run_until([] { return gate() == GateState::released; });
  testenv::g_log.clear();
  ostrel::shutdown();
  ostrel::idle();
  ostrel::cleanup_once();
  EXPECT_EQ(messages(), (std::vector<std::string>{"INFO: Exiting."}));
  EXPECT_EQ(fake.calls.shutdown, 1); // the one that let the GPU go
}

TEST_F(PowerWatchTest, ACloseAfterASlowOpenClosesTheSessionOnce) {
  gpu_files(GPU0);
  start(1);
  run_until([] { return gate() == GateState::released; });
  status(GPU0, "suspended");
  run_until([] { return gate() == GateState::asleep; });
  // Opening waits 1.5 s for the GPU, like a driver call that stalls; a key pressed meanwhile
  // is handled once the pass is over.
  fake.on_init = [] { advance(1.5); };
  status(GPU0, "active");
  run_until([] { return gate() == GateState::open; });
  const int reads = fake.calls.utilization;
  testenv::g_log.clear();
  ostrel::shutdown();
  run_for(0.1);
  ostrel::cleanup_once();
  EXPECT_EQ(messages(), (std::vector<std::string>{"INFO: NVML shutdown", "INFO: Exiting."}));
  EXPECT_EQ(fake.calls.shutdown, 2); // letting go, then the close
  EXPECT_EQ(fake.calls.utilization, reads) << "a poll after the close request";
}

// A GPU that needs a reset answers every query with an error, and its runtime status may be
// gone with it: once it says "no data" it is neither a GPU in use nor one whose status the watch
// must see, so the other GPU is let go and sleeps, and NVML is not taken back for it.
TEST_F(PowerWatchTest, AGpuAnsweringOnlyErrorsNeitherKeepsTheOtherAwakeNorHoldsNvmlOpen) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  FakeGpu &broken = fake.gpus[1];
  broken.utilization = {fail()};
  broken.temperature_c = {fail()};
  broken.power_mw = {fail()};
  broken.memory = {fail()};
  fs::remove(root_ / "sys/bus/pci/devices" / GPU1 / "power/runtime_status");
  const double closed_after = run_until([] { return gate() != GateState::open; }, 10.0);
  // A second to find it answers nothing, then the usual 3 s idle.
  EXPECT_LE(closed_after, ostrel::NO_DATA_AFTER_S + 3.0 + 2 * POLL);
  EXPECT_EQ(ostrel::panel_look(1), PanelLook::no_data);
  EXPECT_EQ(ostrel::panel_look(0), PanelLook::paused);
  status(GPU0, "suspended");
  run_for(30.0);
  EXPECT_EQ(gate(), GateState::asleep);
  EXPECT_FALSE(ostrel::NVMLManager::_inited) << "NVML taken back for a GPU not read";
  EXPECT_EQ(fake.calls.init, 1);
  EXPECT_EQ(ostrel::panel_look(1), PanelLook::no_data);
}

// "Not Supported" from every query is the driver's answer, not a fault: the GPU is read, with
// "N/A" rows, and like any GPU without a utilization reading it is never found idle, so NVML
// stays open for both.
TEST_F(PowerWatchTest, AGpuAnsweringOnlyNotSupportedIsReadAsAnyWithoutAUtilizationReading) {
  gpu_files(GPU0);
  gpu_files(GPU1);
  start(2);
  FakeGpu &bare = fake.gpus[1];
  for (auto *script : {&bare.temperature_c, &bare.power_mw, &bare.fan_pct})
    *script = {fail(NVML_ERROR_NOT_SUPPORTED)};
  bare.utilization = {fail(NVML_ERROR_NOT_SUPPORTED)};
  bare.memory = {fail(NVML_ERROR_NOT_SUPPORTED)};
  testenv::g_log.clear();
  run_for(20.0);
  EXPECT_EQ(ostrel::panel_look(1), PanelLook::live);
  EXPECT_EQ(gate(), GateState::open);
  EXPECT_EQ(fake.calls.shutdown, 0);
  EXPECT_TRUE(messages().empty()) << messages().front();
}

// A GPU with no handle at start-up (refused, or lost before it attached) is not read: the other
// GPU is let go and sleeps while its panel keeps its word; the attach is tried again at every
// wake, and once it attaches the watch takes it in, so that both are let go together.
TEST_F(PowerWatchTest, AGpuWithoutAHandleAtStartKeepsNobodyAwakeAndIsTakenInOnceItAttaches) {
  const struct {
    nvmlReturn_t handle_rc;
    PanelLook look;
    const char *line; // the start-up line's end
  } cases[] = {
      {NVML_ERROR_NO_PERMISSION, PanelLook::no_access,
       "; GPU 1, not attached, is tried again whenever NVML is open."},
      {NVML_ERROR_GPU_IS_LOST, PanelLook::lost,
       "; GPU 1, not attached, is tried again whenever NVML is open."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "handle query says " << c.handle_rc);
    fresh();
    gpu_files(GPU0);
    gpu_files(GPU1);
    fake.gpus.resize(2);
    fake.gpus[1].handle_rc = c.handle_rc;
    start(2);
    ASSERT_TRUE(g_state.power.on);
    EXPECT_EQ(messages().back(), std::string("INFO: GPU 0 (0000:01:00.0) can power off when idle: "
                                             "NVML will be closed after 3 s without use") +
                                     c.line);
    const double closed = run_until([] { return gate() == GateState::released; }, 10.0);
    EXPECT_NEAR(closed, 3.0, 2 * POLL + 1e-3);
    status(GPU0, "suspended");
    run_until([] { return gate() == GateState::asleep; });
    // Its word while NVML is let go, and no NVML call for it.
    const fakenvml::Calls asleep = fake.calls;
    run_for(10.0);
    EXPECT_EQ(ostrel::panel_look(1), c.look);
    EXPECT_EQ(ostrel::panel_look(0), PanelLook::asleep);
    EXPECT_TRUE(fake.calls == asleep);
    // Mended while NVML is closed: asked at the wake, in the first poll.
    fake.gpus[1].handle_rc = NVML_SUCCESS;
    const int handles = fake.calls.handle;
    status(GPU0, "active");
    run_until([] { return gate() == GateState::open; });
    EXPECT_GT(fake.calls.handle, handles) << "not asked again at the wake";
    run_until([] { return ostrel::panel_look(1) == PanelLook::live; }, 2 * POLL);
    ASSERT_TRUE(g_state.power.on);
    EXPECT_EQ(g_state.power.status_files[1],
              (root_ / "sys/bus/pci/devices" / GPU1 / "power/runtime_status").string());
    // Both let go together, and the watch reads both statuses.
    run_until([] { return gate() == GateState::released; }, 10.0);
    EXPECT_EQ(ostrel::panel_look(1), PanelLook::paused);
    status(GPU0, "suspended");
    run_for(1.0);
    EXPECT_EQ(gate(), GateState::released) << "asleep while GPU 1 is still on";
    status(GPU1, "suspended");
    run_until([] { return gate() == GateState::asleep; });
  }
}

// Mended while NVML is open: the attach is tried again every 3 s, and the GPU is taken in then.
// One that cannot power off turns the watch off: NVML stays open, the panels live.
TEST_F(PowerWatchTest, AGpuAttachedWhileNvmlIsOpenJoinsTheWatchOrTurnsItOff) {
  for (const bool sleepable : {true, false}) {
    SCOPED_TRACE(sleepable ? "it can power off" : "it cannot power off");
    fresh();
    gpu_files(GPU0);
    gpu_files(GPU1, ENABLED, sleepable ? "auto" : "on");
    fake.gpus.resize(2);
    fake.gpus[1].handle_rc = NVML_ERROR_INSUFFICIENT_POWER;
    start(2, {{util(0, 0)}, {util(30, 10)}});
    ASSERT_TRUE(g_state.power.on);
    EXPECT_EQ(ostrel::panel_look(1), PanelLook::no_power);
    run_for(1.0);
    fake.gpus[1].handle_rc = NVML_SUCCESS;
    const double attached = run_until([] { return ostrel::panel_look(1) == PanelLook::live; }, 5.0);
    EXPECT_LE(attached, ostrel::ATTACH_RETRY_S);
    EXPECT_EQ(g_state.power.on, sleepable);
    EXPECT_EQ(messages().back(),
              sleepable ? "INFO: GPU 1 (0000:02:00.0) attached: it can power off when idle too."
                        : "INFO: GPU 1 (0000:02:00.0) attached, and cannot power off when idle: "
                          "NVML stays open.");
    // In use, it keeps both awake; idle, both are let go (where it can power off).
    run_for(5.0);
    EXPECT_EQ(gate(), GateState::open);
    fake.gpus[1].utilization = {util(0, 0)};
    run_for(5.0);
    EXPECT_EQ(gate(), sleepable ? GateState::released : GateState::open);
    EXPECT_EQ(ostrel::NVMLManager::_inited, !sleepable);
  }
}

} // namespace
