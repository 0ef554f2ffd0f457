// The Modbus adapter on the process's core port and the real device model:
// what the core makes of its parameter writes, and register accesses that
// stay whole while the host copies whole images in and out at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "adapters/core_port.h"
#include "adapters/modbus/modbus.h"
#include "adapters/modbus/modbus_adapter.h"
#include "core/vx_core.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "tests/unit/adapters/adapters_fixture.h"

namespace vexa::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class ModbusOnCore : public AdaptersTest {
 protected:
  // Slot 0: input INT32 at 0, output UINT32 at 0; parameters UINT16 (0x1234)
  // and UINT8[3]. Registers: 0-1 input, 2-3 output, 4 parameter 0, 5-7
  // parameter 1.
  void SetUp() override {
    AdaptersTest::SetUp();
    const vx_device_cfg_t d = device_cfg(1, "mb");
    ASSERT_EQ(vx_add_device(&d), 0);
    const vx_slot_cfg_t s = slot_cfg(32, 32, 1, 1, 2);
    ASSERT_EQ(vx_add_slot(0, &s), 0);
    const vx_signal_t in = signal("in", VX_DTYPE_INT32, 32, 0);
    const vx_signal_t out = signal("out", VX_DTYPE_UINT32, 32, 0);
    ASSERT_EQ(vx_add_input_signal(0, 0, &in), 0);
    ASSERT_EQ(vx_add_output_signal(0, 0, &out), 0);
    const vx_param_t p0 = param("p0", VX_DTYPE_UINT16, 16, 0, {0x34, 0x12});
    const vx_param_t p1 = param("p1", VX_DTYPE_UINT8, 24, 2);
    ASSERT_EQ(vx_add_param(0, 0, &p0), 0);
    ASSERT_EQ(vx_add_param(0, 1, &p1), 0);
    const vx_device_t* device = vx_stored_device();
    vx_image_sizes_compute(device);
    std::vector<uint8_t> params = vx_param_image_create(device);
    ASSERT_EQ(vx_param_defaults_init(params, device), 0);
    vx_core_set_param_image(std::move(params));
    vx_adapter_images_create(&handle_, &images_, 0, 0);
    vx_core_set_adapter(&handle_);
    vx_core_set_status(VX_STATUS_CONFIGURED);
    const vx_image_sizes_t in_sizes = vx_core_input_sizes();
    const vx_image_sizes_t out_sizes = vx_core_output_sizes();
    adapter_ = std::make_unique<vx::modbus::Adapter>(
        *device, port_, vx::modbus::ImageLayout{in_sizes.data, out_sizes.data, out_sizes.whole});
    map_ = adapter_->iomap();
    vx::core().take_events();
    LogCapture::take();
  }
  void TearDown() override {
    vx_core_set_adapter(nullptr);
    AdaptersTest::TearDown();
  }

  // A master's request, then the events as the server raises them once the
  // reply is sent.
  int write(uint16_t address, Bytes data) {
    const int result = map_.holding_registers.set(address, data.data(), static_cast<uint16_t>(data.size() / 2));
    adapter_->raise_events();
    return result;
  }
  Bytes read(uint16_t address, uint16_t quantity) {
    Bytes data(2u * quantity);
    EXPECT_EQ(map_.holding_registers.get(address, data.data(), quantity), 0);
    adapter_->raise_events();
    return data;
  }

  vx_adapter_t handle_;
  vx_adapter_images_t images_;
  vx::ProcessCorePort port_{&handle_};
  std::unique_ptr<vx::modbus::Adapter> adapter_;
  mb_iomap_t map_;
};

TEST_F(ModbusOnCore, ParameterWrittenOnlyForWholeElementsOfSingleValues) {
  EXPECT_EQ(read(4, 1), (Bytes{0x12, 0x34}));  // the default, big-endian

  // The array: its bytes change, but the core refuses to mark it.
  ASSERT_EQ(write(5, {0, 0xA1, 0, 0xA2, 0, 0xA3}), 0);
  EXPECT_EQ(vx::core().take_events() & VX_EVENT_PARAM_WRITTEN, 0u);
  uint16_t slot = 0, index = 0;
  vx_binary_t value;
  EXPECT_EQ(vx_get_written_param(&slot, &index, &value), -1);
  ASSERT_EQ(vx_get_param(0, 1, &value), 0);
  EXPECT_EQ(value, (vx_binary_t{0xA1, 0xA2, 0xA3}));

  // The single 16-bit value: marked, with the new value for the host.
  ASSERT_EQ(write(4, {0xBE, 0xEF}), 0);
  EXPECT_EQ(vx::core().take_events() & VX_EVENT_PARAM_WRITTEN, uint32_t{VX_EVENT_PARAM_WRITTEN});
  ASSERT_EQ(vx_get_written_param(&slot, &index, &value), 0);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(value, (vx_binary_t{0xEF, 0xBE}));
  EXPECT_EQ(vx_get_written_param(&slot, &index, &value), -1);
}

TEST_F(ModbusOnCore, ConnectionAndDataEventsReachTheCore) {
  vx_core_set_status(VX_STATUS_CONNECTED);  // data events need a host
  vx::core().take_events();
  adapter_->on_connect();
  EXPECT_NE(vx::core().status() & VX_STATUS_RUNNING, 0u);
  EXPECT_EQ(vx_get_outputs(), (Bytes{0, 0, 0, 0, 1}));
  vx::core().take_events();

  read(2, 2);  // outputs only
  EXPECT_EQ(vx::core().take_events(), 0u);
  read(0, 4);
  EXPECT_EQ(vx::core().take_events(), uint32_t{VX_EVENT_INPUTS_REQUESTED});
  ASSERT_EQ(write(2, {0x01, 0x02, 0x03, 0x04}), 0);
  EXPECT_EQ(vx::core().take_events(), uint32_t{VX_EVENT_NEW_OUTPUTS});
  EXPECT_EQ(vx_get_outputs(), (Bytes{0x04, 0x03, 0x02, 0x01, 1}));

  adapter_->on_disconnect();
  EXPECT_EQ(vx::core().status() & VX_STATUS_RUNNING, 0u);
  EXPECT_EQ(vx_get_outputs(), (Bytes{0x04, 0x03, 0x02, 0x01, 0}));
}

// The host writes whole input frames whose four data bytes are all equal;
// a master's read of the 32-bit input must never mix two frames. Likewise a
// master writes 32-bit outputs of four equal bytes while the host copies
// the output image: the host never sees a half-written value.
TEST_F(ModbusOnCore, RequestsNeverSeeOrLeaveTornValues) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn_host{0};
  std::thread host([&] {
    for (uint8_t k = 0; !stop.load(); ++k) {
      vx_set_inputs(Bytes{k, k, k, k, 1});
      const Bytes out = vx_get_outputs();
      if (out.size() == 5 && !(out[0] == out[1] && out[1] == out[2] && out[2] == out[3])) ++torn_host;
    }
  });
  int torn_master = 0;
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  int rounds = 0;
  for (; rounds < 200000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    const Bytes in = read(0, 2);
    if (!(in[0] == in[1] && in[1] == in[2] && in[2] == in[3])) ++torn_master;
    const uint8_t v = static_cast<uint8_t>(rounds);
    write(2, {v, v, v, v});
  }
  stop = true;
  host.join();
  EXPECT_GT(rounds, 100);
  EXPECT_EQ(torn_master, 0);
  EXPECT_EQ(torn_host.load(), 0);
}

// Starts that cannot serve are refused before anything is started: no bus
// configuration, another bus's member, port 0. Activation then stays
// unconfigured, and the host may correct the configuration.
TEST_F(ModbusOnCore, StartRefusesWhatCannotServe) {
  vx_device_t* device = vx_stored_device();
  struct Case {
    const char* what;
    std::unique_ptr<vx_busconf_t> config;
    const char* line;
  };
  Case cases[] = {
      {"none", nullptr, "Modbus adapter needs a Modbus bus configuration\n"},
      {"mock member", busconf(VX_BUSTYPE_MOCK), "Modbus adapter needs a Modbus bus configuration\n"},
      {"port 0", busconf(VX_BUSTYPE_MODBUS), "Modbus adapter: port 0 not supported\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vx_modbus_start(device, c.config.get(), {}, vexa::plat::RealClock::instance()), nullptr) << c.what;
    EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{error(c.line)})) << c.what;
  }
}

}  // namespace
}  // namespace vexa::test
