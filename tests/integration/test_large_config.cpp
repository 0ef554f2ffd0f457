// Configurations at the bounds of the device model, sent to the real
// vexa-core process as a host would: what goes beyond them is refused with
// its log line, and the process goes on serving.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core_process.h"
#include "host/client.h"
#include "tests/support/sanitizers.h"


namespace vexa::test {
namespace {

// Address space the process maps now, in bytes.
size_t mapped_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

class LargeConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core_.wait_listening()) << core_.log();
    ASSERT_TRUE(core_.wait_for_line("[INFO ] Wait for device config")) << core_.log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_.rpc_port()));
  }
  void TearDown() override {
    client_.disconnect();
    EXPECT_EQ(core_.stop(SIGTERM), 0) << core_.log();
  }

  CoreProcess core_;
  host::Client client_;
};

// A host asking for all it can: a device of 0xFFFF slots, then slots of
// 0xFFFF entries in each list (some 19 MB each), with room for about six.
TEST_F(LargeConfiguration, SlotsBeyondTheDeviceBoundsAreRefusedUnderAMemoryLimit) {
#ifdef VEXA_TEST_ASAN
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
  const rlim_t limit = mapped_bytes(core_.pid()) + (128u << 20);
  const rlimit rl{limit, limit};
  ASSERT_EQ(prlimit(core_.pid(), RLIMIT_AS, &rl, nullptr), 0);

  ASSERT_EQ(client_.add_device({"big", "SN-1", false, 0xFFFF}), 0);
  const vx_slot_cfg_t big{"s", 0, 0, 0xFFFF, 0xFFFF, 0xFFFF};
  ASSERT_EQ(client_.add_slot(0, big), 0);
  for (uint16_t slot = 1; slot <= 16; ++slot) {
    ASSERT_EQ(client_.add_slot(slot, big), -1) << "slot " << slot << "\n" << core_.log();
  }
  EXPECT_TRUE(core_.wait_for_line("[ERROR] Add slot failed - too many input signals in the device", 16))
      << core_.log();
  EXPECT_EQ(client_.ping(7), 7u);
  EXPECT_TRUE(core_.running());
}

// An output image one byte larger than a reply carries is not activated; the
// host learns it from the status and the log, and its calls are answered.
TEST_F(LargeConfiguration, ImageLargerThanAMessageIsNotActivated) {
  ASSERT_EQ(client_.add_device({"dev", "SN-1", false, 1}), 0);
  ASSERT_EQ(client_.add_slot(0, {"s", 0, 1012 * 8, 0, 1, 0}), 0);
  ASSERT_TRUE(client_.activate_config());
  ASSERT_TRUE(core_.wait_for_line("[ERROR] Failed to configure adapter")) << core_.log();
  EXPECT_EQ(core_.count("[ERROR] Output image too large for the host link (1013 bytes, at most 1012)"), 1u);
  const auto status = client_.get_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, host::kStatusConnected) << "CONFIGURED stays clear";
  EXPECT_EQ(client_.get_outputs(), std::optional<host::Bytes>(host::Bytes{}));
}

}  // namespace
}  // namespace vexa::test
