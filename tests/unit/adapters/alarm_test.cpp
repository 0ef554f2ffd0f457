// Alarm dispatch by the stored device's bus type.
#include <gtest/gtest.h>

#include "adapters/adapter.h"
#include "adapters/vx_activate.h"
#include "tests/unit/adapters/adapters_fixture.h"

namespace vexa::test {
namespace {

// One alarm dispatch case: a printable name, the bus type to set up, and whether the refusal gets
// the "not supported" error line.
struct AlarmCase {
  std::string name;
  int32_t bustype;  // -100: no device
  bool not_supported;
};

void PrintTo(const AlarmCase& c, std::ostream* os) { *os << c.name; }

class AlarmDispatch : public AdaptersTest, public ::testing::WithParamInterface<AlarmCase> {
 protected:
  // The NoDevice case skips add_device, so the alarm calls run with no stored device.
  void SetUp() override {
    AdaptersTest::SetUp();
    const AlarmCase& c = GetParam();
    if (c.bustype == -100) return;
    add_device();
    // The case's bus type comes from this bus configuration; the lines it logs are dropped so each
    // test compares only the alarm lines.
    ASSERT_EQ(vx_add_bus_config(busconf(c.bustype)), 0);
    LogCapture::take();
  }
};

// Every case returns -1; only the not-supported bus types log the error line after the info line.
TEST_P(AlarmDispatch, AddLogsAndRefuses) {
  const vx_alarm_t alarm{1, 0x1234};
  EXPECT_EQ(vx_add_alarm(0, &alarm), -1);
  std::vector<LogLine> expected = {info("Add alarm\n")};
  if (GetParam().not_supported) expected.push_back(error("Add alarm not supported by adapter \n"));
  EXPECT_EQ(LogCapture::take(), expected);
}

// Same pattern as adding: the info line always, the error line only for the not-supported types.
TEST_P(AlarmDispatch, RemoveLogsAndRefuses) {
  const vx_alarm_t alarm{1, 0x1234};
  EXPECT_EQ(vx_remove_alarm(0, &alarm), -1);
  std::vector<LogLine> expected = {info("Remove alarm\n")};
  if (GetParam().not_supported) expected.push_back(error("Remove alarm not supported by adapter \n"));
  EXPECT_EQ(LogCapture::take(), expected);
}

// Profinet and CC-Link hand alarms to their adapter, which is not running
// here (and does not exist yet): -1 without a further line.
INSTANTIATE_TEST_SUITE_P(BusTypes, AlarmDispatch,
                         ::testing::Values(AlarmCase{"NoDevice", -100, false}, AlarmCase{"Mock", 0, false},
                                           AlarmCase{"Profinet", 1, false}, AlarmCase{"EtherCAT", 2, true},
                                           AlarmCase{"EtherNetIP", 3, true}, AlarmCase{"Modbus", 4, false},
                                           AlarmCase{"CCLink", 5, false}, AlarmCase{"Unknown", 7, true}),
                         [](const auto& info) { return info.param.name; });

using Alarms = AdaptersTest;

// With the mock activated, both calls still return -1 and log only their info line; a null alarm
// to remove gives the same result.
TEST_F(Alarms, UnderTheRunningMockOnlyTheInfoLine) {
  add_device();
  vx_activate_config();
  LogCapture::take();
  const vx_alarm_t alarm{2, 7};
  EXPECT_EQ(vx_add_alarm(1, &alarm), -1);
  EXPECT_EQ(vx_remove_alarm(1, nullptr), -1);
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{info("Add alarm\n"), info("Remove alarm\n")}));
}

}  // namespace
}  // namespace vexa::test
