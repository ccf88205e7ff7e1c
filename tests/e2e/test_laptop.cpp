// A laptop's GPU that the driver powers off while idle, played by the simulator's driver model
// (tools/nvml-sim, nvml-sim-driver), whose sysfs and procfs files the viewer sees in place of the
// machine's through a private mount namespace. The viewer lets go of NVML once the GPU is idle,
// makes no NVML call while the GPU sleeps and says so on the panel, takes the GPU back when
// another program uses it, tries less often when the GPU never sleeps, takes NVML back when the
// GPU's power state cannot be read, shows "lost" for a GPU not found after a wake, and on a
// desktop GPU does what it always did.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver_model.hpp"
#include "e2e.hpp"

namespace {

// One GPU at 3b:00.0 (NVML writes 3B, sysfs 3b) with steady readings; `gpu_extra` and `model` add
// to the GPU and to "power_model". Utilization comes from the model's clients: 0 % without one.
std::string laptop_scenario(const std::string &model, const std::string &gpu_extra = "") {
  return R"({"power_model": {"idle_check_s": 5, "resume_delay_ms": 1500)" + model +
         R"(}, "gpus": [{"name": "Laptop GPU", "pci_bus_id": "00000000:3B:00.0",
         "temperature_c": 45, "power_usage_mw": 9000, "enforced_power_limit_mw": 80000,
         "slowdown_temp_c": 87, "fan_speed_pct": null, "memory_used_bytes": 536870912,
         "memory_total_bytes": 8589934592)" +
         gpu_extra + "}]}";
}

// "asleep" and "paused" are both six glyphs of 9 px ("lost" four), but the one descender of
// each, the p, ends "asleep" and begins "paused".
bool shows_asleep(const e2e::Image &img) {
  const e2e::DimWord w = e2e::dim_word(img);
  return w.width() > 4 * 9 && w.width() <= 6 * 9 && w.descends_right();
}
// The temperature bar (45 of 87 °C) filled in its colour at x 240: a live panel.
bool panel_live(const e2e::Image &img, int panel) {
  return e2e::dim_word(img, panel).pixels == 0 &&
         e2e::near(img.at_gl(240, 166 + panel * e2e::kPanelHeight), 0.8, 0.4, 0.0);
}
bool shows_live(const e2e::Image &img) {
  return panel_live(img, 0);
}
int count_lines(const std::string &log, const std::string &text) {
  return e2e::count_of(log, text);
}

class LaptopSleeps : public ::testing::TestWithParam<bool> {};

// Busy for 8 s, then idle: NVML closes, the model powers the GPU off, the panel says asleep,
// and no NVML call is made while it sleeps. Keys work meanwhile, and q ends the viewer without
// an "NVML shutdown" of the session already closed. Both ways drivers treat an open session.
TEST_P(LaptopSleeps, BusyThenIdleTheGpuSleepsAndNvmlIsLeftAlone) {
  const bool session_holds = GetParam();
  e2e::DriverModel laptop(laptop_scenario(
      std::string(R"(, "session_holds_gpu": )") + (session_holds ? "true" : "false") +
      R"(, "clients": [{"gpu": 0, "from_s": 0, "to_s": 8, "utilization": 60,
                       "memory_util": 25}])"));
  ASSERT_TRUE(laptop.ready()) << laptop.log();
  auto v = e2e::Viewer::start(laptop.viewer_options({"--no-smooth"}));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_TRUE(v->wait_for_log("can power off when idle")) << v->log();
  // Live while busy: 60 % utilization fills the bar to x 424 (its text ends at 421).
  ASSERT_TRUE(v->wait_for_image([](const e2e::Image &img) {
    return shows_live(img) && e2e::near(img.at_gl(240, 196), 0.2, 0.7, 0.2) &&
           e2e::near(img.at_gl(423, 196), 0.2, 0.7, 0.2);
  })) << "no live data while the GPU was busy";

  ASSERT_TRUE(v->wait_for_log("GPU 0 idle for 3 s: NVML closed so that it can power off.", 20))
      << v->log();
  ASSERT_TRUE(e2e::wait_until([&] { return laptop.first_change_to("suspended").has_value(); }, 25))
      << "the GPU never powered off\n"
      << laptop.log();
  const auto off = laptop.first_change_to("suspended");
  ASSERT_TRUE(v->wait_for_image(shows_asleep)) << "the panel does not say asleep";

  // Keys work while the GPU sleeps: the help comes and goes.
  ASSERT_TRUE(v->press_key('h'));
  EXPECT_TRUE(v->wait_for_image([](const e2e::Image &img) { return e2e::help_pixels(img) > 0; }));
  ASSERT_TRUE(v->press_key('h'));
  EXPECT_TRUE(v->wait_for_image([](const e2e::Image &img) { return e2e::help_pixels(img) == 0; }));
  e2e::wait_until([] { return false; }, 3.0); // three more seconds of sleep

  ASSERT_TRUE(v->press_key('q'));
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));

  // The session closed once, before the GPU went off, and nothing was called after it.
  const auto shutdowns = laptop.calls("nvmlShutdown");
  ASSERT_EQ(shutdowns.size(), 1u) << v->log();
  EXPECT_LT(shutdowns[0], off->t);
  EXPECT_EQ(off->reason, "idle-checks");
  EXPECT_TRUE(laptop.calls_between(shutdowns[0], 1e18).empty())
      << "NVML called after the session closed: " << laptop.calls_between(shutdowns[0], 1e18)[0];
  // The GPU stayed off: nothing of the viewer's woke it.
  for (const e2e::DriverModel::Change &c : laptop.changes())
    EXPECT_FALSE(c.t > off->t && c.to == "resuming") << "woken by " << c.reason;

  const std::string log = v->log();
  EXPECT_EQ(count_lines(log, "INFO: NVML shutdown\n"), 0) << log;
  EXPECT_EQ(count_lines(log, "INFO: Exiting.\n"), 1) << log;
  EXPECT_EQ(count_lines(log, ": NVML closed so that"), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(SessionHoldsGpu, LaptopSleeps, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Holds" : "DoesNotHold"; });

// Asleep, then another program uses the GPU: once it is on again the viewer opens NVML (not
// before, so the call does not wait for the GPU) and the panel shows the program's load.
TEST(Laptop, AnotherProgramWakesTheGpuAndLiveDataComesBack) {
  e2e::DriverModel laptop(laptop_scenario(R"(, "clients": [{"gpu": 0, "from_s": 34, "to_s": 120,
                       "utilization": 70, "memory_util": 30}])"));
  ASSERT_TRUE(laptop.ready()) << laptop.log();
  auto v = e2e::Viewer::start(laptop.viewer_options({"--no-smooth"}));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_TRUE(v->wait_for_image(shows_asleep, 30)) << v->log();
  // "suspending" already shows asleep; "suspended" follows.
  ASSERT_TRUE(e2e::wait_until([&] { return laptop.first_change_to("suspended").has_value(); }, 5));
  const auto off = laptop.first_change_to("suspended");

  // 70 % fills the utilization bar to x 458.
  ASSERT_TRUE(v->wait_for_image(
      [](const e2e::Image &img) {
        return shows_live(img) && e2e::near(img.at_gl(440, 196), 0.2, 0.7, 0.2);
      },
      30))
      << v->log();
  EXPECT_EQ(count_lines(v->log(), "INFO: GPU 0 in use: NVML opened again.\n"), 1) << v->log();

  const auto on = laptop.first_change_to("active", off->t);
  ASSERT_TRUE(on.has_value());
  const auto resumed = laptop.first_change_to("resuming", off->t);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->reason, "client") << "the viewer woke the GPU itself";
  const auto inits = laptop.calls("nvmlInit_v2");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_GT(inits[1], on->t) << "NVML opened before the GPU was on";
  const auto reads = laptop.calls("nvmlDeviceGetUtilizationRates");
  const auto first_read =
      std::find_if(reads.begin(), reads.end(), [&](double t) { return t > inits[1]; });
  ASSERT_NE(first_read, reads.end());
  // How long from the GPU being on to the first reading (a figure, not a bound: the machine
  // is shared; the design's own delay is two status reads over 0.1 s).
  ::testing::Test::RecordProperty("active_to_first_read_ms",
                                  static_cast<int>((*first_read - on->t) * 1000));
  std::cerr << "from active to the first reading: " << (*first_read - on->t) << " s\n";
  v->press_key('q');
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));
  EXPECT_EQ(count_lines(v->log(), "INFO: NVML shutdown\n"), 1) << v->log();
}

// A GPU that drives a display never powers off: NVML opens again 15 s after it closed, the panel
// is live again, and the next try comes only after 30 s of idleness.
TEST(Laptop, AGpuThatNeverSleepsIsTakenBackAndTriedLessOften) {
  e2e::DriverModel laptop(laptop_scenario("", R"(, "drives_display": true)"));
  ASSERT_TRUE(laptop.ready()) << laptop.log();
  auto v = e2e::Viewer::start(laptop.viewer_options({"--no-smooth"}));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_TRUE(v->wait_for_log("GPU 0 idle for 3 s: NVML closed", 15)) << v->log();
  ASSERT_TRUE(v->wait_for_log("GPU 0 still powered 15 s after NVML closed: NVML opened again; "
                              "next try after 30 s idle.",
                              30))
      << v->log();
  EXPECT_TRUE(v->wait_for_image(shows_live, 5)) << "not live again";
  ASSERT_TRUE(v->wait_for_log("GPU 0 idle for 30 s: NVML closed", 45)) << v->log();
  v->send_signal(SIGTERM);
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));

  const auto inits = laptop.calls("nvmlInit_v2");
  const auto shutdowns = laptop.calls("nvmlShutdown");
  ASSERT_EQ(inits.size(), 2u);
  ASSERT_EQ(shutdowns.size(), 2u);
  // Deliberate waits, so lower bounds: 15 s closed, then 30 s open and idle.
  EXPECT_GE(inits[1] - shutdowns[0], 15.0);
  EXPECT_GE(shutdowns[1] - inits[1], 30.0);
  EXPECT_FALSE(laptop.first_change_to("suspended").has_value());
  EXPECT_EQ(count_lines(v->log(), "INFO: NVML shutdown\n"), 0) << v->log();
  EXPECT_EQ(count_lines(v->log(), "INFO: Exiting.\n"), 1) << v->log();
}

// The GPU's runtime_status gone while it sleeps (the driver unloaded, the GPU removed): the
// viewer cannot see whether the GPU is in use, so after a second it opens NVML as if the GPU had
// woken (the model then resumes it) and shows live data, with one warning naming the file. It
// lets go again once the file reads a state (the model writes it anew as the GPU wakes).
TEST(Laptop, AStatusFileGoneWhileAsleepTakesNvmlBackWithOneWarning) {
  e2e::DriverModel laptop(laptop_scenario(""));
  ASSERT_TRUE(laptop.ready()) << laptop.log();
  auto v = e2e::Viewer::start(laptop.viewer_options({"--no-smooth"}));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_TRUE(e2e::wait_until([&] { return laptop.first_change_to("suspended").has_value(); }, 30))
      << "the GPU never powered off\n"
      << laptop.log() << v->log();
  ASSERT_TRUE(v->wait_for_image(shows_asleep)) << v->log();

  const std::string file = "/power/runtime_status";
  const double removed = e2e::monotonic_now();
  std::filesystem::remove(laptop.root() + "/sys/bus/pci/devices/0000:3b:00.0" + file);
  ASSERT_TRUE(v->wait_for_image(shows_live, 15)) << v->log();
  const double live = e2e::monotonic_now();
  std::cerr << "from the file gone to live data: " << (live - removed) << " s\n";
  ::testing::Test::RecordProperty("gone_to_live_ms", static_cast<int>((live - removed) * 1000));
  const auto inits = laptop.calls("nvmlInit_v2");
  ASSERT_EQ(inits.size(), 2u) << v->log();
  EXPECT_GE(inits[1] - removed, 1.0) << "taken back before a second had passed";
  const auto woken = laptop.first_change_to("resuming", removed);
  ASSERT_TRUE(woken.has_value());
  EXPECT_EQ(woken->reason, "nvml-call");

  // Let go again once the status reads a state.
  ASSERT_TRUE(e2e::wait_until(
      [&] { return count_lines(v->log(), ": NVML closed so that it can power off.") == 2; }, 30))
      << v->log();
  v->press_key('q');
  ASSERT_TRUE(v->wait_exit(10).has_value());
  const std::string log = v->log();
  EXPECT_EQ(count_lines(log, " WARNING: "), 1) << log;
  EXPECT_EQ(count_lines(log, " WARNING: GPU 0: /sys/bus/pci/devices/0000:3b:00.0/power/"
                             "runtime_status cannot be read (No such file or directory) for 1 "
                             "s: NVML opened again, and kept open until it reads a power "
                             "state.\n"),
            1)
      << log;
}

// Two GPUs asleep; the second is gone from NVML when the first is woken by another program
// (the simulator's "absent"): its panel says "lost" while the first shows the program's load,
// and once that program is done the first is let go again without it.
TEST(Laptop, AGpuNotFoundAfterAWakeShowsLostAndTheOtherGoesOn) {
  const std::string gpu = R"("temperature_c": 45, "power_usage_mw": 9000,
         "enforced_power_limit_mw": 80000, "slowdown_temp_c": 87, "fan_speed_pct": null,
         "memory_used_bytes": 536870912, "memory_total_bytes": 8589934592)";
  e2e::DriverModel laptop(
      R"({"power_model": {"idle_check_s": 5, "resume_delay_ms": 1500, "clients": [{"gpu": 0,
      "from_s": 20, "to_s": 30, "utilization": 70, "memory_util": 30}]}, "gpus": [
      {"name": "Laptop GPU", "pci_bus_id": "00000000:3B:00.0", )" +
      gpu + R"(}, {"name": "Second GPU", "pci_bus_id": "00000000:3C:00.0",
      "absent": {"from_s": 15}, )" +
      gpu + "}]}");
  ASSERT_TRUE(laptop.ready()) << laptop.log();
  auto v = e2e::Viewer::start(laptop.viewer_options({"--no-smooth"}));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_TRUE(v->wait_for_log("GPUs 0 (0000:3b:00.0), 1 (0000:3c:00.0) can power off when idle"))
      << v->log();
  ASSERT_TRUE(v->wait_for_log(
      "WARNING: GPU 1 (Second GPU) not found again at 0000:3c:00.0; its panel shows it lost "
      "until it is found.",
      40))
      << v->log() << laptop.log();
  // 70 % fills the first panel's utilization bar to x 458; the second says lost.
  ASSERT_TRUE(v->wait_for_image(
      [](const e2e::Image &img) {
        return panel_live(img, 0) && e2e::near(img.at_gl(440, 196), 0.2, 0.7, 0.2) &&
               e2e::shows_lost(img, 1);
      },
      10))
      << v->log();
  EXPECT_EQ(count_lines(v->log(), "INFO: GPU 0 in use: NVML opened again.\n"), 1) << v->log();

  // The program is done: GPU 0 is let go again, and powers off, while GPU 1 stays lost.
  ASSERT_TRUE(e2e::wait_until(
      [&] { return count_lines(v->log(), ": NVML closed so that they can power off.") == 2; }, 30))
      << v->log();
  const auto second_close = laptop.calls("nvmlShutdown");
  ASSERT_EQ(second_close.size(), 2u);
  ASSERT_TRUE(e2e::wait_until(
      [&] { return laptop.first_change_to("suspended", second_close[1]).has_value(); }, 25))
      << laptop.log();
  EXPECT_TRUE(v->wait_for_image(
      [](const e2e::Image &img) { return shows_asleep(img) && e2e::shows_lost(img, 1); }, 10));
  v->press_key('q');
  ASSERT_TRUE(v->wait_exit(10).has_value());
  const std::string log = v->log();
  EXPECT_EQ(count_lines(log, " WARNING: "), 1) << log;
  EXPECT_EQ(count_lines(log, "INFO: GPU 1 (Second GPU) found again"), 0) << log;
}

// Two laptop GPUs, the second without a handle at start-up: refused ("Insufficient
// Permissions") for the whole run, it is not read, so the first is let go and sleeps while the
// second's panel says "no access"; lost before it attached and back at 6 s, while the first is
// busy, it is taken in, and once both are idle both are let go and sleep.
TEST(Laptop, AGpuWithoutAHandleAtStartKeepsNobodyAwake) {
  const std::string gpu = R"("temperature_c": 45, "power_usage_mw": 9000,
         "enforced_power_limit_mw": 80000, "slowdown_temp_c": 87, "fan_speed_pct": null,
         "memory_used_bytes": 536870912, "memory_total_bytes": 8589934592)";
  const struct {
    const char *name;
    const char *second; // what the second GPU does
    const char *clients;
    bool both_sleep;
  } cases[] = {
      {"refused", R"("handle_error": 4, )", "", false},
      {"lost, then back", R"("lost_at_s": 0, "back_at_s": 6, )",
       R"(, "clients": [{"gpu": 0, "from_s": 0, "to_s": 12, "utilization": 70,
       "memory_util": 30}])",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::DriverModel laptop(R"({"power_model": {"idle_check_s": 5, "resume_delay_ms": 1500)" +
                            std::string(c.clients) + R"(}, "gpus": [
        {"name": "Laptop GPU", "pci_bus_id": "00000000:3B:00.0", )" +
                            gpu +
                            R"(}, {"name": "Second GPU", "pci_bus_id": "00000000:3C:00.0", )" +
                            c.second + gpu + "}]}");
    ASSERT_TRUE(laptop.ready()) << laptop.log();
    auto v = e2e::Viewer::start(laptop.viewer_options({"--no-smooth"}));
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    ASSERT_TRUE(v->wait_for_log("INFO: GPU 0 (0000:3b:00.0) can power off when idle: NVML will be "
                                "closed after 3 s without use; GPU 1, not attached, is tried "
                                "again whenever NVML is open."))
        << v->log();
    if (c.both_sleep) {
      ASSERT_TRUE(v->wait_for_log(
          "INFO: GPU 1 (0000:3c:00.0) attached: it can power off when idle too.", 15))
          << v->log() << laptop.log();
    }
    ASSERT_TRUE(v->wait_for_log(": NVML closed so that they can power off.", 30)) << v->log();
    const auto closed = laptop.calls("nvmlShutdown");
    ASSERT_EQ(closed.size(), 1u) << v->log();
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          return laptop.first_change_to("suspended", closed[0], 0).has_value() &&
                 (!c.both_sleep || laptop.first_change_to("suspended", closed[0], 1).has_value());
        },
        25))
        << laptop.log();
    // The second keeps its word while the first sleeps: "no access" (nine glyphs), or asleep.
    EXPECT_TRUE(v->wait_for_image(
        [&](const e2e::Image &img) {
          const e2e::DimWord second = e2e::dim_word(img, 1);
          return shows_asleep(img) && (c.both_sleep ? second.width() <= 6 * 9 && second.pixels > 0
                                                    : second.width() > 8 * 9);
        },
        10))
        << v->log();
    EXPECT_TRUE(laptop.calls_between(closed[0], 1e18).empty())
        << "NVML called while the GPUs sleep: " << laptop.calls_between(closed[0], 1e18)[0];
    v->press_key('q');
    ASSERT_TRUE(v->wait_exit(10).has_value());
  }
}

// A GPU without runtime D3 (a desktop board) or kept on by power/control: nothing changes. Six
// seconds of idle polls (twice the wait before letting go), NVML open throughout, the bus id
// asked once (at attach, for the log line of a GPU lost later), and the log the one it always
// was.
TEST(Laptop, ADesktopGpuIsPolledAsAlways) {
  for (const char *gpu : {R"(, "runtime_d3": false)", R"(, "power_control": "on")"}) {
    SCOPED_TRACE(gpu);
    e2e::DriverModel laptop(laptop_scenario("", gpu));
    ASSERT_TRUE(laptop.ready()) << laptop.log();
    auto v = e2e::Viewer::start(laptop.viewer_options());
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    ASSERT_TRUE(e2e::wait_until(
        [&] { return laptop.calls("nvmlDeviceGetUtilizationRates").size() >= 150; }, 30));
    v->press_key('q');
    ASSERT_TRUE(v->wait_exit(10).has_value());
    EXPECT_EQ(laptop.calls("nvmlShutdown").size(), 1u);
    EXPECT_EQ(laptop.calls("nvmlDeviceGetPciInfo_v3").size(), 1u);
    EXPECT_FALSE(laptop.first_change_to("suspended").has_value());
    EXPECT_EQ(v->messages(), (std::vector<std::string>{"INFO: NVML initialized",
                                                       "INFO: NVML ready for GPU 0 (Laptop GPU)",
                                                       "INFO: Monitoring GPUs: 0(Laptop GPU)",
                                                       "INFO: NVML shutdown", "INFO: Exiting."}));
  }
}

} // namespace
