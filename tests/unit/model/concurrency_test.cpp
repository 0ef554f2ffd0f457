// Whole-image copies exclude the adapter's accesses: a reader never sees
// part of an old and part of a new image.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/vx_core.h"
#include "model/vx_images.h"
#include "tests/support/model_fixture.h"

namespace vexa::test {
namespace {

constexpr uint16_t kDataBits = 8 * 4000;  // big enough for a copy to take a while
constexpr int kReads = 20000;
constexpr int kWrites = 20000;

class NoTearing : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    const vx_device_cfg_t d = device_cfg(1);
    ASSERT_EQ(vx_add_device(&d), 0);
    const vx_slot_cfg_t s = slot_cfg(kDataBits, kDataBits, 4, 4, 0);
    ASSERT_EQ(vx_add_slot(0, &s), 0);
    vx_image_sizes_compute(vx_stored_device());
    in_.assign(vx_core_input_sizes().whole, 0x00);
    out_.assign(vx_core_output_sizes().whole, 0x00);
    handle_.inputs = in_.data();
    handle_.outputs = out_.data();
    handle_.input_size = static_cast<uint16_t>(in_.size());
    handle_.output_size = static_cast<uint16_t>(out_.size());
    vx_core_set_image_buffers(handle_);
  }
  // All 0x00 or all 0xFF.
  static bool uniform(const std::vector<uint8_t>& image) {
    static const std::vector<uint8_t> zeros(65536, 0x00);
    static const std::vector<uint8_t> ones(65536, 0xFF);
    return std::memcmp(image.data(), zeros.data(), image.size()) == 0 ||
           std::memcmp(image.data(), ones.data(), image.size()) == 0;
  }
  // Until kReads reads are done while the other side made kWrites writes,
  // bounded by time for slow (sanitizer) builds.
  static bool more(int reads, int writes, std::chrono::steady_clock::time_point start) {
    if (reads >= kReads && writes >= kWrites) return false;
    return reads < 100 || std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
  }
  std::vector<uint8_t> in_, out_;
  vx_image_buffers_t handle_;
};

// The host writes whole frames until the adapter side has read enough.
TEST_F(NoTearing, HostInputFramesAgainstAnAdapterReader) {
  const std::vector<uint8_t> zeros(in_.size(), 0x00);
  const std::vector<uint8_t> ones(in_.size(), 0xFF);
  std::atomic<int> writes{0};
  std::atomic<bool> stop{false};
  std::thread host([&] {
    for (int i = 0; !stop.load(); ++i) {
      vx_set_inputs(i % 2 ? ones : zeros);
      writes.fetch_add(1);
    }
  });
  while (writes.load() < 10) std::this_thread::yield();
  const int writes_before = writes.load();
  std::vector<uint8_t> copy(in_.size());
  int torn = 0;
  int reads = 0;
  for (const auto start = std::chrono::steady_clock::now(); more(reads, writes.load() - writes_before, start);
       ++reads) {
    {
      std::lock_guard lock(vx_core_input_lock());
      std::memcpy(copy.data(), handle_.inputs, copy.size());
    }
    if (!uniform(copy)) ++torn;
  }
  stop.store(true);
  host.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// The adapter writes whole images under its lock while the host copies them out.
TEST_F(NoTearing, AdapterOutputWritesAgainstHostReads) {
  std::atomic<int> writes{0};
  std::atomic<bool> stop{false};
  std::thread adapter([&] {
    for (int i = 0; !stop.load(); ++i) {
      {
        std::lock_guard lock(vx_core_output_lock());
        std::memset(handle_.outputs, i % 2 ? 0xFF : 0x00, handle_.output_size);
      }
      writes.fetch_add(1);
    }
  });
  while (writes.load() < 10) std::this_thread::yield();
  const int writes_before = writes.load();
  int torn = 0;
  int reads = 0;
  for (const auto start = std::chrono::steady_clock::now(); more(reads, writes.load() - writes_before, start);
       ++reads) {
    const std::vector<uint8_t> copy = vx_get_outputs();
    ASSERT_EQ(copy.size(), out_.size());
    if (!uniform(copy)) ++torn;
  }
  stop.store(true);
  adapter.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

}  // namespace
}  // namespace vexa::test
