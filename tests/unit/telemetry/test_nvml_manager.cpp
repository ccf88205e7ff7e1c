#include <gtest/gtest.h>

#include <string>

#include "telemetry/nvml_reader.hpp"
#include "telemetry_fixture.hpp"

namespace telemetry_test {
namespace {

using fakenvml::fail;
using ostrel::NVMLManager;

using NvmlManagerTest = TelemetryTest;

TEST_F(NvmlManagerTest, InitTwiceOpensTheSessionOnceAndLogsOnce) {
  std::string error;
  EXPECT_TRUE(NVMLManager::init(error));
  EXPECT_TRUE(NVMLManager::init(error));
  EXPECT_EQ(fake.calls.init, 1);
  EXPECT_TRUE(NVMLManager::_inited);
  EXPECT_EQ(count_message("INFO: NVML initialized"), 1);
  EXPECT_EQ(g_log.size(), 1u);
}

TEST_F(NvmlManagerTest, FailedInitGivesTheLibrarysErrorTextAndLogsNothing) {
  fake.init_rc = NVML_ERROR_DRIVER_NOT_LOADED;
  std::string error;
  EXPECT_FALSE(NVMLManager::init(error));
  EXPECT_EQ(error, fakenvml::FakeNvml::error_text(NVML_ERROR_DRIVER_NOT_LOADED));
  EXPECT_FALSE(NVMLManager::_inited);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(NvmlManagerTest, ShutdownWithoutInitMakesNoCallAndLogsNothing) {
  NVMLManager::shutdown();
  EXPECT_EQ(fake.calls.shutdown, 0);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(NvmlManagerTest, ShutdownTwiceClosesOnceAndLogsOnceEvenWhenTheCallFails) {
  for (const nvmlReturn_t rc : {NVML_SUCCESS, NVML_ERROR_UNKNOWN}) {
    SCOPED_TRACE("nvmlShutdown returns " + std::to_string(rc));
    fake.calls = {};
    fake.shutdown_rc = rc;
    g_log.clear();
    std::string error;
    ASSERT_TRUE(NVMLManager::init(error));
    NVMLManager::shutdown();
    NVMLManager::shutdown();
    EXPECT_EQ(fake.calls.shutdown, 1);
    EXPECT_FALSE(NVMLManager::_inited);
    EXPECT_EQ(count_message("INFO: NVML shutdown"), 1);
  }
}

TEST_F(NvmlManagerTest, DeviceCountIsTheLibrarysCountOrZeroWhenTheQueryFails) {
  fake.count = {3};
  EXPECT_EQ(NVMLManager::device_count(), 3);
  fake.count = {fail(NVML_ERROR_UNINITIALIZED)};
  EXPECT_EQ(NVMLManager::device_count(), 0);
}

} // namespace
} // namespace telemetry_test
