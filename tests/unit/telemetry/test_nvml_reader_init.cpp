#include <gtest/gtest.h>

#include <string>

#include "telemetry/nvml_reader.hpp"
#include "telemetry/utf8.hpp"
#include "telemetry_fixture.hpp"

namespace telemetry_test {
namespace {

using fakenvml::fail;
using fakenvml::FakeGpu;
using fakenvml::FakeNvml;
using fakenvml::GIB;
using fakenvml::mem;
using ostrel::GPUSample;
using ostrel::NVMLReader;

// A GPU that answers every attach query.
void healthy(FakeGpu &g) {
  g.name = {"NVIDIA Fake 4090"};
  g.enforced_limit_mw = {450000};
  g.management_limit_mw = {500000};
  g.slowdown_c = {83};
  g.memory = {mem(24 * GIB, 1 * GIB)};
}

struct AttachCase {
  const char *what;
  int gpus; // how many GPUs the fake reports
  int index;
  void (*setup)(FakeNvml &); // the fault, applied to healthy GPUs
  bool attached;
  int handle_calls;
  std::u32string name;
  double power_limit;
  double temperature_limit;
  double vram_total;
  int management_calls;
};

const AttachCase ATTACH_CASES[] = {
    {"healthy GPU", 2, 1, [](FakeNvml &) {}, true, 1, U"NVIDIA Fake 4090", 450.0, 83.0, 24.0, 0},
    {"no GPUs", 0, 0, [](FakeNvml &) {}, false, 0, U"GPU 0", 1.0, 100.0, 0.0, 0},
    {"count query fails", 2, 0, [](FakeNvml &f) { f.count = {fail()}; }, false, 0, U"GPU 0", 1.0,
     100.0, 0.0, 0},
    {"index -1 of 2", 2, -1, [](FakeNvml &) {}, false, 0, U"GPU -1", 1.0, 100.0, 0.0, 0},
    {"index 2 of 2", 2, 2, [](FakeNvml &) {}, false, 0, U"GPU 2", 1.0, 100.0, 0.0, 0},
    // A handle query that fails is logged: AFailedHandleQueryIsOneWarningAndTriedAgain, and
    // AGpuLostAtAttachIsAttachedWhenItAnswers.
    {"name query fails", 1, 0, [](FakeNvml &f) { f.gpus[0].name = {fail()}; }, true, 1, U"GPU 0",
     450.0, 83.0, 24.0, 0},
    {"name with invalid UTF-8", 1, 0,
     [](FakeNvml &f) { f.gpus[0].name = {"Caf\xc3\xa9\xff Fake\x80 GPU\xe2\x82"}; }, true, 1,
     U"Caf\u00e9 Fake GPU", 450.0, 83.0, 24.0, 0},
    {"enforced limit 0 mW", 1, 0, [](FakeNvml &f) { f.gpus[0].enforced_limit_mw = {0}; }, true, 1,
     U"NVIDIA Fake 4090", 0.0, 83.0, 24.0, 0},
    {"enforced limit fails", 1, 0, [](FakeNvml &f) { f.gpus[0].enforced_limit_mw = {fail()}; },
     true, 1, U"NVIDIA Fake 4090", 500.0, 83.0, 24.0, 1},
    {"both power limits fail", 1, 0,
     [](FakeNvml &f) {
       f.gpus[0].enforced_limit_mw = {fail()};
       f.gpus[0].management_limit_mw = {fail(NVML_ERROR_NOT_SUPPORTED)};
     },
     true, 1, U"NVIDIA Fake 4090", 1.0, 83.0, 24.0, 1},
    {"slowdown threshold 0", 1, 0, [](FakeNvml &f) { f.gpus[0].slowdown_c = {0}; }, true, 1,
     U"NVIDIA Fake 4090", 450.0, 100.0, 24.0, 0},
    {"slowdown threshold fails", 1, 0, [](FakeNvml &f) { f.gpus[0].slowdown_c = {fail()}; }, true,
     1, U"NVIDIA Fake 4090", 450.0, 100.0, 24.0, 0},
    {"memory query fails", 1, 0, [](FakeNvml &f) { f.gpus[0].memory = {fail()}; }, true, 1,
     U"NVIDIA Fake 4090", 450.0, 83.0, 0.0, 0},
};

using NvmlReaderInitTest = TelemetryTest;

// Every query moves the wall clock on, so the record's time shows when the attach began.
void slow_query() {
  g_wall += 1.0;
}

TEST_F(NvmlReaderInitTest, AttachGivesLimitsAndNameOrDefaultsWithoutALogLine) {
  for (const AttachCase &c : ATTACH_CASES) {
    SCOPED_TRACE(c.what);
    fake.gpus.assign(static_cast<size_t>(c.gpus), FakeGpu{});
    for (FakeGpu &g : fake.gpus)
      healthy(g);
    fake.count = {};
    fake.calls = {};
    fake.on_query = slow_query;
    c.setup(fake);
    g_log.clear();
    const double start = g_wall;

    NVMLReader reader(c.index);
    const GPUSample s = reader.init();

    EXPECT_EQ(reader.handle.has_value(), c.attached);
    // Asked at attach, while the GPU answers: the lost line can name it later.
    EXPECT_EQ(reader.bus_id.empty(), !c.attached);
    EXPECT_EQ(fake.calls.handle, c.handle_calls);
    EXPECT_EQ(reader.gpu_index, c.index);
    EXPECT_EQ(ostrel::encode_utf8(reader.name), ostrel::encode_utf8(c.name));
    EXPECT_EQ(s.power_limit, c.power_limit);
    EXPECT_EQ(s.temperature_limit, c.temperature_limit);
    EXPECT_EQ(s.vram_total, c.vram_total);
    EXPECT_EQ(fake.calls.management, c.management_calls);
    // Only limits and total memory come from the attach; no metric has been read yet.
    EXPECT_FALSE(s.utilization.has_value());
    EXPECT_FALSE(s.memory_util.has_value());
    EXPECT_FALSE(s.temperature.has_value());
    EXPECT_FALSE(s.power_draw.has_value());
    EXPECT_EQ(s.vram_used, 0.0);
    EXPECT_FALSE(s.fan_speed.has_value());
    EXPECT_EQ(s.timestamp, start);

    const std::vector<std::string> expected_log =
        c.attached
            ? std::vector<std::string>{"INFO: NVML ready for GPU " + std::to_string(c.index) +
                                       " (" + ostrel::encode_utf8(c.name) + ")"}
            : std::vector<std::string>{};
    EXPECT_EQ(log_messages(), expected_log);
  }
}

TEST_F(NvmlReaderInitTest, ConstructedReaderIsUnattachedAndNamedAfterItsIndex) {
  for (const int index : {0, 2, -1, 17}) {
    const NVMLReader reader(index);
    EXPECT_FALSE(reader.handle.has_value()) << index;
    EXPECT_EQ(ostrel::encode_utf8(reader.name), "GPU " + std::to_string(index));
  }
  EXPECT_EQ(fake.calls.count + fake.calls.handle, 0);
}

} // namespace
} // namespace telemetry_test
