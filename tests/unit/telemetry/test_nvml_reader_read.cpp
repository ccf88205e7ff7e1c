#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/nvml_reader.hpp"
#include "telemetry/utf8.hpp"
#include "telemetry_fixture.hpp"

namespace telemetry_test {
namespace {

using fakenvml::fail;
using fakenvml::FakeGpu;
using fakenvml::GIB;
using fakenvml::mem;
using fakenvml::util;
using ostrel::GPUSample;
using ostrel::NVMLReader;
using ostrel::ReaderState;

// NaN for an absent value, which no expected value equals.
double value(std::optional<double> v) {
  return v.value_or(std::nan(""));
}

std::string show(std::optional<double> v) {
  if (!v)
    return "absent";
  std::ostringstream out;
  out << *v;
  return out.str();
}

int poll_queries(const fakenvml::Calls &n) {
  return n.utilization + n.temperature + n.power + n.fan + n.memory;
}

class NvmlReaderReadTest : public TelemetryTest {
protected:
  // Attaches a reader to GPU 0, whose limits are 450 W and 83 °C, then forgets the attach's
  // calls so that only the reads are counted.
  NVMLReader attach() {
    FakeGpu &g = fake.gpus[0];
    g.name = {"Fake"};
    g.enforced_limit_mw = {450000};
    g.slowdown_c = {83};
    NVMLReader reader(0);
    initial = reader.init();
    fake.calls = {};
    return reader;
  }
  // Scripted readings, the same at every read unless a test changes them.
  void readings(unsigned gpu, unsigned memory, unsigned temp_c, unsigned power_mw,
                std::optional<unsigned> fan) {
    FakeGpu &g = fake.gpus[0];
    g.utilization = {util(gpu, memory)};
    g.temperature_c = {temp_c};
    g.power_mw = {power_mw};
    g.fan_pct = fan ? fakenvml::Script<unsigned>{*fan} : fakenvml::Script<unsigned>{fail()};
    g.memory = {mem(8 * GIB, 2 * GIB)};
  }

  // A GPU lost or answering only errors, just marked so: the polls within the second after do
  // not ask NVML; the one after it does. Returns the last sample.
  GPUSample expect_asked_again_after_a_second(NVMLReader &reader, GPUSample s) {
    fake.calls = {};
    for (int i = 0; i < 24; ++i) {
      g_mono += 0.04;
      s = reader.read(std::nullopt, s);
    }
    EXPECT_EQ(poll_queries(fake.calls), 0);
    g_mono += 0.05;
    return reader.read(std::nullopt, s);
  }
  // A GPU that has just answered again: one line says so, and it is polled at every poll.
  void expect_live_again(NVMLReader &reader, GPUSample s) {
    EXPECT_EQ(count_message("INFO: GPU 0 (Fake) answers again: its panel is live."), 1);
    fake.calls = {};
    g_mono += 0.04;
    s = reader.read(std::nullopt, s);
    EXPECT_EQ(poll_queries(fake.calls), 5) << "polled at every poll again";
  }

  GPUSample initial;
};

// Every poll query of GPU 0 gives `rc`.
void all_queries_fail(FakeGpu &g, nvmlReturn_t rc) {
  g.utilization = {fail(rc)};
  g.temperature_c = {fail(rc)};
  g.power_mw = {fail(rc)};
  g.fan_pct = {fail(rc)};
  g.memory = {fail(rc)};
}

struct Metrics {
  double util, mem_util, temp, power;
  std::optional<double> fan;
};

struct SmoothCase {
  const char *what;
  std::optional<double> alpha;
  Metrics prev;
  unsigned util, mem_util, temp_c, power_mw, fan_pct; // the readings
  Metrics expected;
};

const SmoothCase SMOOTH_CASES[] = {
    {"weight 0.0 holds the smoothed metrics",
     0.0,
     {60, 40, 50, 100, 30},
     90,
     10,
     80,
     200000,
     70,
     {60, 40, 50, 100, 30}},
    {"weight 1.0 passes readings through",
     1.0,
     {60, 40, 50, 100, 30},
     90,
     10,
     80,
     200000,
     70,
     {90, 10, 80, 200, 70}},
    {"no weight passes readings through",
     std::nullopt,
     {60, 40, 50, 100, 30},
     90,
     10,
     80,
     200000,
     70,
     {90, 10, 80, 200, 70}},
    {"weight 0.5 averages",
     0.5,
     {60, 40, 50, 100, 30},
     90,
     10,
     80,
     200000,
     70,
     {75, 25, 65, 150, 50}},
    {"weight 2.0 overshoots, then the clamps bound it",
     2.0,
     {90, 40, 60, 100, 30},
     100,
     10,
     20,
     200000,
     70,
     {100, 0, 0, 300, 100}},
    {"clamps apply without smoothing too",
     std::nullopt,
     {0, 0, 0, 0, 0},
     250,
     101,
     120,
     900000,
     140,
     {100, 100, 120, 900, 100}},
};

TEST_F(NvmlReaderReadTest, SmoothsMainMetricsWithTheWeightThenClamps) {
  NVMLReader reader = attach();
  for (const SmoothCase &c : SMOOTH_CASES) {
    SCOPED_TRACE(std::string(c.what) + ", weight " + show(c.alpha));
    readings(c.util, c.mem_util, c.temp_c, c.power_mw, c.fan_pct);
    GPUSample prev = initial;
    prev.utilization = c.prev.util;
    prev.memory_util = c.prev.mem_util;
    prev.temperature = c.prev.temp;
    prev.power_draw = c.prev.power;
    prev.fan_speed = c.prev.fan;
    const GPUSample before = prev;
    g_wall += 1.0;

    const GPUSample s = reader.read(c.alpha, prev);

    EXPECT_DOUBLE_EQ(value(s.utilization), c.expected.util);
    EXPECT_DOUBLE_EQ(value(s.memory_util), c.expected.mem_util);
    EXPECT_DOUBLE_EQ(value(s.temperature), c.expected.temp);
    EXPECT_DOUBLE_EQ(value(s.power_draw), c.expected.power);
    ASSERT_TRUE(s.fan_speed.has_value());
    EXPECT_DOUBLE_EQ(*s.fan_speed, *c.expected.fan);
    // Memory is never smoothed; limits carry over; the time moves on.
    EXPECT_EQ(s.vram_used, 2.0);
    EXPECT_EQ(s.vram_total, 8.0);
    EXPECT_EQ(s.power_limit, 450.0);
    EXPECT_EQ(s.temperature_limit, 83.0);
    EXPECT_EQ(s.timestamp, g_wall);
    // The previous sample is left as it was.
    EXPECT_EQ(prev.utilization, before.utilization);
    EXPECT_EQ(prev.timestamp, before.timestamp);
  }
}

TEST_F(NvmlReaderReadTest, FirstReadingIsTakenAsItIsNotRampedUpFromNothing) {
  NVMLReader reader = attach();
  readings(60, 20, 50, 100000, std::nullopt);
  const GPUSample first = reader.read(0.33, initial);
  const GPUSample second = reader.read(0.33, first);
  EXPECT_EQ(show(first.utilization), "60");
  EXPECT_EQ(show(first.memory_util), "20");
  EXPECT_EQ(show(first.temperature), "50");
  EXPECT_EQ(show(first.power_draw), "100");
  EXPECT_DOUBLE_EQ(value(second.utilization), 60.0);
}

// One query's script, the metric it feeds, and whether memory utilization comes with it.
struct PresenceCase {
  const char *what;
  std::function<void(FakeGpu &)> script;
  std::function<std::optional<double>(const GPUSample &)> metric;
  bool with_memory_util;
};

TEST_F(NvmlReaderReadTest, AMetricIsAbsentUntilItsFirstAnswerThenSmoothedAndHeldOnFailure) {
  // Two failures, readings 40 and 60 (smoothed with weight 0.5 once both sides are there), a
  // failure that repeats the last value.
  const PresenceCase cases[] = {
      {"utilization and memory utilization, from one query",
       [](FakeGpu &g) {
         g.utilization = {fail(), fail(NVML_ERROR_NOT_SUPPORTED), util(40, 40), util(60, 60),
                          fail()};
       },
       [](const GPUSample &s) { return s.utilization; }, true},
      {"temperature",
       [](FakeGpu &g) {
         g.temperature_c = {fail(), fail(NVML_ERROR_NOT_SUPPORTED), 40, 60, fail()};
       },
       [](const GPUSample &s) { return s.temperature; }, false},
      {"power draw, from milliwatts",
       [](FakeGpu &g) {
         g.power_mw = {fail(), fail(NVML_ERROR_NOT_SUPPORTED), 40000, 60000, fail()};
       },
       [](const GPUSample &s) { return s.power_draw; }, false},
  };
  const std::optional<double> expected[] = {std::nullopt, std::nullopt, 40.0, 50.0, 50.0};
  for (const PresenceCase &c : cases) {
    SCOPED_TRACE(c.what);
    NVMLReader reader = attach();
    readings(10, 10, 40, 50000, 30);
    c.script(fake.gpus[0]);
    GPUSample s = initial;
    for (size_t i = 0; i < std::size(expected); ++i) {
      s = reader.read(0.5, s);
      EXPECT_EQ(show(c.metric(s)), show(expected[i])) << "read " << i + 1;
      if (c.with_memory_util) {
        EXPECT_EQ(show(s.memory_util), show(expected[i])) << "read " << i + 1;
      }
      EXPECT_EQ(show(s.fan_speed), "30") << "read " << i + 1 << ": the others answer all along";
    }
  }
}

TEST_F(NvmlReaderReadTest, AGpuThatNeverGivesAMetricKeepsItAbsentBesideLiveOnes) {
  // A laptop GPU without a power sensor, a MIG parent without utilization.
  NVMLReader reader = attach();
  readings(10, 10, 40, 50000, 30);
  fake.gpus[0].power_mw = {fail(NVML_ERROR_NOT_SUPPORTED)};
  fake.gpus[0].utilization = {fail(NVML_ERROR_NOT_SUPPORTED)};
  GPUSample s = initial;
  for (int i = 0; i < 3; ++i)
    s = reader.read(0.33, s);
  EXPECT_FALSE(s.power_draw.has_value());
  EXPECT_FALSE(s.utilization.has_value());
  EXPECT_FALSE(s.memory_util.has_value());
  EXPECT_EQ(show(s.temperature), "40");
  EXPECT_EQ(show(s.fan_speed), "30");
}

TEST_F(NvmlReaderReadTest, FanTakesItsFirstValueUnsmoothedThenSmoothsAndHoldsOnFailure) {
  NVMLReader reader = attach();
  readings(10, 10, 40, 50000, std::nullopt);
  fake.gpus[0].fan_pct = {fail(), fail(), 40, 60, fail(NVML_ERROR_NOT_SUPPORTED)};
  const std::optional<double> expected[] = {std::nullopt, std::nullopt, 40.0, 50.0, 50.0};
  GPUSample s = initial;
  for (size_t i = 0; i < std::size(expected); ++i) {
    s = reader.read(0.5, s);
    EXPECT_EQ(show(s.fan_speed), show(expected[i])) << "read " << i + 1;
  }
}

TEST_F(NvmlReaderReadTest, FailedUtilizationQueryKeepsBothUtilizationsAndUpdatesTheRest) {
  NVMLReader reader = attach();
  readings(90, 90, 70, 123000, 55);
  fake.gpus[0].utilization = {fail(NVML_ERROR_TIMEOUT)};
  GPUSample prev = initial;
  prev.utilization = 33.0;
  prev.memory_util = 44.0;
  const GPUSample s = reader.read(std::nullopt, prev);
  EXPECT_EQ(show(s.utilization), "33");
  EXPECT_EQ(show(s.memory_util), "44");
  EXPECT_EQ(show(s.temperature), "70");
  EXPECT_EQ(show(s.power_draw), "123");
  EXPECT_EQ(show(s.fan_speed), "55");
  EXPECT_EQ(s.vram_used, 2.0);
}

TEST_F(NvmlReaderReadTest, FailedMemoryQueryKeepsTheLastMemoryRead) {
  NVMLReader reader = attach();
  readings(10, 10, 40, 50000, std::nullopt);
  fake.gpus[0].memory = {mem(8 * GIB, 2 * GIB), mem(16 * GIB, 3 * GIB), fail()};
  GPUSample s = initial;
  s = reader.read(0.5, s);
  EXPECT_EQ(s.vram_used, 2.0);
  s = reader.read(0.5, s);
  EXPECT_EQ(s.vram_used, 3.0); // not smoothed
  EXPECT_EQ(s.vram_total, 16.0);
  s = reader.read(0.5, s);
  EXPECT_EQ(s.vram_used, 3.0);
  EXPECT_EQ(s.vram_total, 16.0);
}

struct LimitCase {
  double prev_limit;
  fakenvml::Script<unsigned> enforced;
  double expected;
  int enforced_calls;
};

TEST_F(NvmlReaderReadTest, OnlyAZeroPowerLimitIsAskedAgainAtEveryRead) {
  // All within the second after the attach, when no other limit is due.
  NVMLReader reader = attach();
  readings(10, 10, 40, 50000, std::nullopt);
  const LimitCase cases[] = {
      {0.0, {300000}, 300.0, 1}, {0.0, {0}, 0.0, 1},
      {0.0, {fail()}, 0.0, 1}, // a failure keeps the limit the enforced query gave
      {1.0, {300000}, 1.0, 0},   {250.0, {300000}, 250.0, 0},
  };
  for (const LimitCase &c : cases) {
    SCOPED_TRACE("previous power limit " + std::to_string(c.prev_limit));
    fake.gpus[0].enforced_limit_mw = c.enforced;
    fake.calls = {};
    GPUSample prev = initial;
    prev.power_limit = c.prev_limit;
    const GPUSample s = reader.read(0.33, prev);
    EXPECT_EQ(s.power_limit, c.expected);
    EXPECT_EQ(fake.calls.enforced, c.enforced_calls);
    EXPECT_EQ(s.temperature_limit, 83.0);
    EXPECT_EQ(fake.calls.threshold, 0);
  }
}

struct RefreshCase {
  const char *what;
  double prev_limit; // what the attach found
  fakenvml::Script<unsigned> enforced, management;
  double expected;
};

TEST_F(NvmlReaderReadTest, APowerLimitIsAskedAgainAboutOnceASecondAndFollowsTheGpu) {
  const RefreshCase cases[] = {
      {"the enforced limit changes (a laptop's adapter)", 450.0, {130000}, {}, 130.0},
      // The enforced limit answered at the attach: the management limit is another figure.
      {"the enforced limit fails, the management limit answers", 450.0, {fail()}, {200000}, 450.0},
      {"neither answers: the known limit stays", 450.0, {fail()}, {fail()}, 450.0},
      {"no limit at attach, one later", 1.0, {65000}, {}, 65.0},
      {"no limit at attach, none later", 1.0, {fail()}, {fail()}, 1.0},
  };
  for (const RefreshCase &c : cases) {
    SCOPED_TRACE(c.what);
    NVMLReader reader = attach();
    readings(10, 10, 40, 50000, 30);
    fake.gpus[0].enforced_limit_mw = c.enforced;
    fake.gpus[0].management_limit_mw = c.management;
    GPUSample s = initial;
    s.power_limit = c.prev_limit;
    // 24 polls at 0.04 s: within the second after the attach, not asked.
    for (int i = 0; i < 24; ++i) {
      g_mono += 0.04;
      s = reader.read(0.33, s);
    }
    EXPECT_EQ(fake.calls.enforced + fake.calls.management, 0);
    EXPECT_EQ(s.power_limit, c.prev_limit);
    // The poll past the second asks once, and the next second's polls not again.
    g_mono += 0.05;
    s = reader.read(0.33, s);
    EXPECT_EQ(fake.calls.enforced, 1);
    EXPECT_EQ(s.power_limit, c.expected);
    for (int i = 0; i < 24; ++i) {
      g_mono += 0.04;
      s = reader.read(0.33, s);
    }
    EXPECT_EQ(fake.calls.enforced, 1);
    g_mono += 0.05;
    s = reader.read(0.33, s);
    EXPECT_EQ(fake.calls.enforced, 2);
    EXPECT_EQ(fake.calls.threshold, 0) << "the temperature limit stays as found";
  }
}

TEST_F(NvmlReaderReadTest, TheManagementLimitStandsInOnlyUntilTheEnforcedLimitHasAnswered) {
  FakeGpu &g = fake.gpus[0];
  g.enforced_limit_mw = {fail(NVML_ERROR_TIMEOUT), fail(NVML_ERROR_TIMEOUT), 80000,
                         fail(NVML_ERROR_TIMEOUT), fail(NVML_ERROR_TIMEOUT), 90000};
  g.management_limit_mw = {140000};
  readings(10, 10, 40, 70000, 30);
  NVMLReader reader(0);
  GPUSample s = reader.init();
  // One ask a second: the limit after each.
  const double expected[] = {140.0, 80.0, 80.0, 80.0, 90.0};
  for (const double limit : expected) {
    g_mono += 1.01;
    s = reader.read(std::nullopt, s);
    EXPECT_EQ(s.power_limit, limit);
  }
  EXPECT_EQ(fake.calls.enforced, 6);
  EXPECT_EQ(fake.calls.management, 2) << "asked only while the enforced limit never answered";
}

TEST_F(NvmlReaderReadTest, ALimitThatTurnsZeroIsAskedAtEveryReadUntilItIsAboveZero) {
  NVMLReader reader = attach();
  readings(10, 10, 40, 50000, 30);
  fake.gpus[0].enforced_limit_mw = {0, 0, 80000};
  GPUSample s = initial;
  g_mono += 1.1;
  s = reader.read(0.33, s);
  EXPECT_EQ(s.power_limit, 0.0);
  g_mono += 0.04;
  s = reader.read(0.33, s);
  EXPECT_EQ(s.power_limit, 0.0);
  g_mono += 0.04;
  s = reader.read(0.33, s);
  EXPECT_EQ(s.power_limit, 80.0);
  EXPECT_EQ(fake.calls.enforced, 3);
  g_mono += 0.04;
  s = reader.read(0.33, s);
  EXPECT_EQ(fake.calls.enforced, 3) << "above zero: once a second again";
}

TEST_F(NvmlReaderReadTest, APollInWhichNothingAnswersDoesNotAskTheLimit) {
  NVMLReader reader = attach();
  all_queries_fail(fake.gpus[0], NVML_ERROR_UNKNOWN);
  fake.gpus[0].enforced_limit_mw = {200000};
  GPUSample s = initial;
  g_mono += 1.1;
  s = reader.read(std::nullopt, s);
  EXPECT_EQ(fake.calls.enforced + fake.calls.management, 0);
  EXPECT_EQ(s.power_limit, 450.0);
  readings(10, 10, 40, 50000, 30);
  g_mono += 0.04;
  s = reader.read(std::nullopt, s);
  EXPECT_EQ(fake.calls.enforced, 1) << "still due: asked at the first poll that answers";
  EXPECT_EQ(s.power_limit, 200.0);
}

TEST_F(NvmlReaderReadTest, UnattachedReaderGivesTheDefaultRecordWithANewTimeAndCallsNothing) {
  fake.gpus.resize(2);
  NVMLReader reader(5);
  GPUSample s = reader.init();
  ASSERT_FALSE(reader.handle.has_value());
  fake.calls = {};
  for (int i = 1; i <= 2; ++i) {
    g_wall += 1.5;
    g_mono += 1.5; // the power limit is due again, and still nothing is asked
    s = reader.read(0.33, s);
    SCOPED_TRACE("read " + std::to_string(i));
    EXPECT_FALSE(s.utilization.has_value());
    EXPECT_FALSE(s.memory_util.has_value());
    EXPECT_FALSE(s.temperature.has_value());
    EXPECT_FALSE(s.power_draw.has_value());
    EXPECT_EQ(s.power_limit, 1.0);
    EXPECT_EQ(s.temperature_limit, 100.0);
    EXPECT_FALSE(s.fan_speed.has_value());
    EXPECT_EQ(s.vram_used, 0.0);
    EXPECT_EQ(s.vram_total, 0.0);
    EXPECT_EQ(s.timestamp, g_wall);
  }
  const fakenvml::Calls &n = fake.calls;
  EXPECT_EQ(n.utilization + n.temperature + n.power + n.fan + n.memory + n.enforced + n.management +
                n.threshold + n.handle,
            0);
}

TEST_F(NvmlReaderReadTest, TimestampIsTakenBeforeTheQueries) {
  NVMLReader reader = attach();
  readings(10, 10, 40, 50000, 20);
  fake.on_query = [] { g_wall += 0.25; };
  const double start = g_wall;
  const GPUSample s = reader.read(0.33, initial);
  EXPECT_GT(g_wall, start); // the queries took time
  EXPECT_EQ(s.timestamp, start);
}

TEST_F(NvmlReaderReadTest, ALostGpuIsAskedOnceASecondAndIsLiveTheMomentItAnswers) {
  NVMLReader reader = attach();
  readings(50, 10, 60, 100000, 30);
  GPUSample s = reader.read(std::nullopt, initial);
  ASSERT_NE(reader.state, ReaderState::lost);

  all_queries_fail(fake.gpus[0], NVML_ERROR_GPU_IS_LOST);
  fake.calls = {};
  g_wall += 0.04;
  s = reader.read(std::nullopt, s);
  EXPECT_EQ(reader.state, ReaderState::lost);
  EXPECT_EQ(s.utilization, 50.0) << "the values are kept; the panel shows \"lost\"";
  EXPECT_EQ(poll_queries(fake.calls), 5);
  const std::string error = "ERROR: GPU 0 (Fake, bus id 00000000:01:00.0) is lost: NVML reports "
                            "it gone; its panel shows \"lost\" and it is asked again every 1 s.";
  EXPECT_EQ(count_message(error), 1);

  // Polls within the second after: NVML is not asked; then once, and again a second later.
  s = expect_asked_again_after_a_second(reader, s);
  EXPECT_EQ(fake.calls.utilization, 1);
  EXPECT_EQ(reader.state, ReaderState::lost);
  g_mono += 0.5;
  s = reader.read(std::nullopt, s);
  EXPECT_EQ(fake.calls.utilization, 1);
  EXPECT_EQ(count_message(error), 1) << "one line, not one per try";

  // A reset: the next try gets answers, and the reader is live at once.
  readings(70, 20, 65, 120000, 40);
  g_mono += 0.6;
  s = reader.read(std::nullopt, s);
  EXPECT_NE(reader.state, ReaderState::lost);
  EXPECT_EQ(s.utilization, 70.0);
  expect_live_again(reader, s);
}

TEST_F(NvmlReaderReadTest, OnlyTheLostErrorWithNoAnswerMarksAGpuLost) {
  NVMLReader reader = attach();
  struct Case {
    const char *what;
    nvmlReturn_t rc;
    bool power_answers;
    bool lost;
  } cases[] = {
      {"a timeout", NVML_ERROR_TIMEOUT, false, false},
      {"an unknown error", NVML_ERROR_UNKNOWN, false, false},
      {"not supported", NVML_ERROR_NOT_SUPPORTED, false, false},
      {"lost, but the power query answers", NVML_ERROR_GPU_IS_LOST, true, false},
      {"lost from every query", NVML_ERROR_GPU_IS_LOST, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    all_queries_fail(fake.gpus[0], c.rc);
    if (c.power_answers)
      fake.gpus[0].power_mw = {90000};
    GPUSample prev = initial;
    prev.utilization = 33.0;
    const GPUSample s = reader.read(std::nullopt, prev);
    EXPECT_EQ(reader.state == ReaderState::lost, c.lost);
    EXPECT_EQ(s.utilization, 33.0);
    fake.calls = {};
    g_mono += 0.04;
    reader.read(std::nullopt, s);
    EXPECT_EQ(fake.calls.utilization, c.lost ? 0 : 1) << "asked again at the next poll";
  }
}

TEST_F(NvmlReaderReadTest, AGpuLostAtAttachIsAttachedWhenItAnswers) {
  FakeGpu &g = fake.gpus[0];
  g.handle_rc = NVML_ERROR_GPU_IS_LOST;
  g.name = {"Back"};
  g.enforced_limit_mw = {300000};
  g.slowdown_c = {88};
  NVMLReader reader(0);
  GPUSample s = reader.init();
  EXPECT_EQ(reader.state, ReaderState::lost);
  EXPECT_FALSE(reader.handle.has_value());
  // No handle to ask the bus id with.
  EXPECT_EQ(count_message("ERROR: GPU 0 (GPU 0, bus id unknown) is lost: NVML reports it gone; "
                          "its panel shows \"lost\" and it is asked again every 1 s."),
            1);

  g.handle_rc = NVML_SUCCESS;
  readings(40, 5, 50, 80000, 20);
  fake.calls = {};
  g_mono += 0.5;
  s = reader.read(std::nullopt, s);
  EXPECT_EQ(fake.calls.handle, 0) << "not before a second has passed";
  g_mono += 0.6;
  s = reader.read(std::nullopt, s);
  EXPECT_NE(reader.state, ReaderState::lost);
  ASSERT_TRUE(reader.handle.has_value());
  EXPECT_EQ(reader.name, U"Back");
  EXPECT_EQ(s.utilization, 40.0);
  EXPECT_EQ(s.power_limit, 300.0);
  EXPECT_EQ(s.temperature_limit, 88.0);
  EXPECT_EQ(count_message("INFO: GPU 0 (Back) answers again: its panel is live."), 1);
}

TEST_F(NvmlReaderReadTest, AFailedAttachIsOneWarningAndTriedAgainUntilTheGpuIsLiveAtOnce) {
  const nvmlReturn_t codes[] = {NVML_ERROR_NO_PERMISSION, NVML_ERROR_INSUFFICIENT_POWER,
                                NVML_ERROR_UNKNOWN, NVML_ERROR_TIMEOUT};
  for (const nvmlReturn_t rc : codes) {
    SCOPED_TRACE(rc);
    g_log.clear();
    FakeGpu &g = fake.gpus[0];
    g = FakeGpu{};
    g.handle_rc = rc;
    g.name = {"Late"};
    g.enforced_limit_mw = {250000};
    g.slowdown_c = {91};
    readings(40, 5, 50, 80000, 20);
    fake.calls = {};
    NVMLReader reader(0);
    GPUSample s = reader.init();
    EXPECT_FALSE(reader.handle.has_value());
    EXPECT_NE(reader.state, ReaderState::lost);
    EXPECT_EQ(reader.attach_error, rc);
    EXPECT_EQ(ostrel::encode_utf8(reader.name), "GPU 0") << "the header keeps GPU n";
    const std::string warning = "WARNING: GPU 0 cannot be attached: NVML says \"" +
                                fakenvml::FakeNvml::error_text(rc) +
                                "\"; its panel says why, and the attach is tried again every 3 s.";
    EXPECT_EQ(log_messages(), std::vector<std::string>{warning});

    // Within the wait nothing is asked; then one handle query per try, and one line in all.
    fake.calls = {};
    for (int i = 0; i < 74; ++i) {
      g_mono += 0.04;
      s = reader.read(0.33, s);
    }
    EXPECT_EQ(fake.calls.handle + poll_queries(fake.calls), 0);
    g_mono += 0.05;
    s = reader.read(0.33, s);
    EXPECT_EQ(fake.calls.handle, 1);
    EXPECT_EQ(poll_queries(fake.calls) + fake.calls.count + fake.calls.name, 0);
    EXPECT_FALSE(s.utilization.has_value()) << "nothing read, nothing made up";
    EXPECT_EQ(s.timestamp, g_wall);
    g_mono += 2.9;
    s = reader.read(0.33, s);
    EXPECT_EQ(fake.calls.handle, 1) << "tried again before its time";
    EXPECT_EQ(log_messages().size(), 1u) << "one WARNING, not one per try";

    // The cable plugged in: at the next try the whole attach, and this poll's readings.
    g.handle_rc = NVML_SUCCESS;
    g_mono += 0.2;
    s = reader.read(std::nullopt, s);
    ASSERT_TRUE(reader.handle.has_value());
    EXPECT_EQ(reader.attach_error, NVML_SUCCESS);
    EXPECT_EQ(reader.name, U"Late");
    EXPECT_EQ(reader.bus_id, "00000000:01:00.0");
    EXPECT_EQ(s.power_limit, 250.0);
    EXPECT_EQ(s.temperature_limit, 91.0);
    EXPECT_EQ(s.vram_total, 8.0);
    EXPECT_EQ(s.utilization, 40.0);
    EXPECT_EQ(log_messages().back(), "INFO: NVML ready for GPU 0 (Late); its panel is live.");
    EXPECT_EQ(log_messages().size(), 2u);
    fake.calls = {};
    g_mono += 0.04;
    s = reader.read(std::nullopt, s);
    EXPECT_EQ(poll_queries(fake.calls), 5) << "polled at every poll from then on";
    EXPECT_EQ(fake.calls.handle, 0);
  }
}

TEST_F(NvmlReaderReadTest, AFailedAttachThatTurnsLostTakesTheLostLook) {
  fake.gpus[0].handle_rc = NVML_ERROR_UNKNOWN;
  NVMLReader reader(0);
  GPUSample s = reader.init();
  fake.gpus[0].handle_rc = NVML_ERROR_GPU_IS_LOST;
  g_mono += 3.1;
  s = reader.read(std::nullopt, s);
  EXPECT_EQ(reader.state, ReaderState::lost);
  EXPECT_EQ(reader.attach_error, NVML_SUCCESS);
  EXPECT_EQ(count_message("ERROR: GPU 0 (GPU 0, bus id unknown) is lost: NVML reports it gone; "
                          "its panel shows \"lost\" and it is asked again every 1 s."),
            1);
}

TEST_F(NvmlReaderReadTest, AGpuAnsweringOnlyErrorsSaysNoDataAfterASecondAndIsLiveAtItsAnswer) {
  NVMLReader reader = attach();
  readings(50, 10, 60, 100000, 30);
  GPUSample s = reader.read(std::nullopt, initial);
  g_log.clear();

  // A GPU that needs a reset: every query fails, with more than one code, but memory's, which
  // this GPU does not give: the last failure is the fan's.
  all_queries_fail(fake.gpus[0], NVML_ERROR_UNKNOWN);
  fake.gpus[0].utilization = {fail(NVML_ERROR_TIMEOUT)};
  fake.gpus[0].memory = {fail(NVML_ERROR_NOT_SUPPORTED)};
  const double first = g_mono;
  while (g_mono - first <= 1.0) {
    s = reader.read(std::nullopt, s);
    ASSERT_NE(reader.state, ReaderState::no_data) << "after " << g_mono - first << " s";
    g_mono += 0.04;
  }
  EXPECT_EQ(s.utilization, 50.0) << "the values are kept meanwhile";
  EXPECT_TRUE(log_messages().empty());
  fake.calls = {};
  s = reader.read(std::nullopt, s);
  EXPECT_EQ(reader.state, ReaderState::no_data);
  EXPECT_NE(reader.state, ReaderState::lost);
  EXPECT_EQ(poll_queries(fake.calls), 5);
  const std::string warning =
      "WARNING: GPU 0 (Fake, bus id 00000000:01:00.0) answers only errors: every query failed "
      "for over 1 s, the last with \"" +
      fakenvml::FakeNvml::error_text(NVML_ERROR_UNKNOWN) +
      "\"; its panel shows \"no data\" and it is asked again every 1 s.";
  EXPECT_EQ(log_messages(), std::vector<std::string>{warning});

  // Asked once a second, as a lost GPU is; one line in all.
  s = expect_asked_again_after_a_second(reader, s);
  EXPECT_EQ(poll_queries(fake.calls), 5);
  EXPECT_EQ(reader.state, ReaderState::no_data);
  EXPECT_EQ(count_message(warning), 1);

  // One answer, even a single query's, and it is live at once.
  fake.gpus[0].temperature_c = {66};
  g_mono += 1.0;
  s = reader.read(std::nullopt, s);
  EXPECT_NE(reader.state, ReaderState::no_data);
  EXPECT_EQ(s.temperature, 66.0);
  expect_live_again(reader, s);
}

TEST_F(NvmlReaderReadTest, FailuresThatLeaveSomeAnswerNeverSayNoData) {
  NVMLReader reader = attach();
  g_log.clear();
  struct Case {
    const char *what;
    void (*script)(FakeGpu &, int poll); // the queries' outcomes at poll `poll`
  } cases[] = {
      {"one query always fails", [](FakeGpu &g, int) { g.power_mw = {fail(NVML_ERROR_UNKNOWN)}; }},
      {"all but the fan fail",
       [](FakeGpu &g, int) {
         all_queries_fail(g, NVML_ERROR_UNKNOWN);
         g.fan_pct = {40};
       }},
      // Three whole polls fail, then one answers: never a second in a row without an answer.
      {"whole polls fail, but not for a second",
       [](FakeGpu &g, int poll) {
         if (poll % 4 != 3)
           all_queries_fail(g, NVML_ERROR_UNKNOWN);
       }},
      // "Not Supported" is the driver's answer that the GPU gives no such reading.
      {"every query not supported",
       [](FakeGpu &g, int) { all_queries_fail(g, NVML_ERROR_NOT_SUPPORTED); }},
      {"only memory answers, the rest not supported",
       [](FakeGpu &g, int) {
         all_queries_fail(g, NVML_ERROR_NOT_SUPPORTED);
         g.memory = {mem(8 * GIB, 2 * GIB)};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GPUSample s = initial;
    for (int i = 0; i < 100; ++i) {
      readings(50, 10, 60, 100000, 30);
      c.script(fake.gpus[0], i);
      s = reader.read(std::nullopt, s);
      g_mono += 0.04;
    }
    EXPECT_EQ(reader.state, ReaderState::live);
    EXPECT_TRUE(log_messages().empty()) << log_messages().front();
  }
}

// The lines logged (all about GPU 0) and the monotonic time each was written at, from polls
// every 0.04 s for `seconds`, the GPU answering while `answers` says so.
struct Lines {
  std::vector<std::string> text;
  std::vector<double> at;
};
void poll_for(NVMLReader &reader, GPUSample &s, FakeGpu &g, double seconds,
              const std::function<bool(double)> &answers, Lines &lines) {
  for (const double end = g_mono + seconds; g_mono < end; g_mono += 0.04) {
    if (answers(g_mono)) {
      g.utilization = {util(50, 10)};
      g.temperature_c = {60};
      g.power_mw = {100000};
      g.fan_pct = {30};
      g.memory = {mem(8 * GIB, 2 * GIB)};
    } else {
      all_queries_fail(g, NVML_ERROR_UNKNOWN);
    }
    s = reader.read(std::nullopt, s);
    while (lines.text.size() < g_log.size()) {
      lines.text.push_back(log_messages()[lines.text.size()]);
      lines.at.push_back(g_mono);
    }
  }
}

TEST_F(NvmlReaderReadTest, AFlappingGpuIsSummedUpOnceAMinuteAndToldInFullAfterAQuietMinute) {
  NVMLReader reader = attach();
  FakeGpu &g = fake.gpus[0];
  GPUSample s = initial;
  g_log.clear();
  Lines lines;
  // Two minutes of a GPU that answers for a second every three: "no data" a second after,
  // live at its next answer.
  const double start = g_mono;
  const auto flapping = [&](double t) { return std::fmod(t - start, 3.0) < 1.05; };
  poll_for(reader, s, g, 120.0, flapping, lines);
  const unsigned flapped = reader.changes;
  ASSERT_GE(flapped, 60u) << "the GPU did not flap";

  // The first changes line by line, alternately; then the spell's first line sums them up.
  const int FULL = ostrel::FlapLog::FULL_CHANGES;
  ASSERT_GT(lines.text.size(), static_cast<size_t>(FULL));
  for (int k = 0; k < FULL; ++k)
    EXPECT_NE(lines.text[k].find(k % 2 ? "answers again" : "answers only errors"),
              std::string::npos)
        << lines.text[k];
  const std::string spell = lines.text[FULL];
  EXPECT_EQ(spell.find("WARNING: GPU 0 (Fake) went no data/live 6 times in "), 0u) << spell;
  EXPECT_NE(spell.find("; last error \"" + fakenvml::FakeNvml::error_text(NVML_ERROR_UNKNOWN) +
                       "\"; now "),
            std::string::npos)
      << spell;
  EXPECT_NE(spell.find("; its further changes are summed up once a minute."), std::string::npos);
  // From then on one line a minute at most.
  for (size_t k = FULL + 1; k < lines.text.size(); ++k) {
    EXPECT_EQ(lines.text[k].find("WARNING: GPU 0 (Fake) went "), 0u) << lines.text[k];
    EXPECT_GE(lines.at[k] - lines.at[k - 1], ostrel::FlapLog::WINDOW_S) << lines.text[k];
  }

  // Steady again: the changes left are summed up within a minute, and nothing is lost.
  poll_for(
      reader, s, g, 61.0, [](double) { return true; }, lines);
  EXPECT_EQ(reader.state, ReaderState::live);
  int told = FULL + 1;
  for (size_t k = FULL + 1; k < lines.text.size(); ++k) {
    int n = 0;
    ASSERT_EQ(
        std::sscanf(lines.text[k].c_str(), "WARNING: GPU 0 (Fake) went no data/live %d times", &n),
        1)
        << lines.text[k];
    told += n;
  }
  EXPECT_EQ(told, static_cast<int>(reader.changes)) << "every change is told";
  EXPECT_NE(lines.text.back().find("; now live."), std::string::npos) << lines.text.back();

  // After a quiet minute the next change is told in full again.
  const size_t before = lines.text.size();
  poll_for(
      reader, s, g, 1.2, [](double) { return false; }, lines);
  ASSERT_EQ(lines.text.size(), before + 1);
  EXPECT_NE(lines.text.back().find("answers only errors"), std::string::npos) << lines.text.back();
}

TEST_F(NvmlReaderReadTest, AnAttachWhoseErrorKeepsChangingIsSummedUpToo) {
  // Refused at every try, the cause changing each time: "no access", then "error", and so on.
  FakeGpu &g = fake.gpus[0];
  g.handle_rc = NVML_ERROR_NO_PERMISSION;
  NVMLReader reader(0);
  GPUSample s = reader.init();
  for (int k = 1; k <= 20; ++k) { // a minute of tries, 3 s apart
    g.handle_rc = k % 2 ? NVML_ERROR_UNKNOWN : NVML_ERROR_NO_PERMISSION;
    g_mono += ostrel::ATTACH_RETRY_S + 0.01;
    s = reader.read(std::nullopt, s);
  }
  EXPECT_EQ(reader.changes, 21u);
  const std::vector<std::string> lines = log_messages();
  const int FULL = ostrel::FlapLog::FULL_CHANGES;
  ASSERT_EQ(lines.size(), static_cast<size_t>(FULL + 1));
  EXPECT_EQ(lines[0].find("WARNING: GPU 0 cannot be attached: NVML says \""), 0u) << lines[0];
  for (int k = 1; k < FULL; ++k)
    EXPECT_EQ(lines[k], "WARNING: GPU 0 still cannot be attached: NVML now says \"" +
                            fakenvml::FakeNvml::error_text(k % 2 ? NVML_ERROR_UNKNOWN
                                                                 : NVML_ERROR_NO_PERMISSION) +
                            "\".");
  EXPECT_EQ(lines[FULL].find("WARNING: GPU 0 (GPU 0) went no access/error 6 times in 15 s; "), 0u)
      << lines[FULL];
}

} // namespace
} // namespace telemetry_test
