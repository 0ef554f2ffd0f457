// I&M records of the PROFINET device in the real vexa-core: the host
// configures and activates the device over the host link, and the test
// reads and writes I&M0 to I&M4 as the IO controller through the controller
// simulator's socket (VEXA_PN_SIM_SOCKET) with the client of
// tools/pn-controller. The stack answers them itself: I&M0 on the DAP and
// on every plugged submodule, I&M1 to I&M3 as configured or as last
// written, the written ones kept beside the settings file across a restart;
// none of them reaches the host. Also: an address assigned to a device on
// the loopback interface leaves 127.0.0.1 in place.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_process.h"
#include "host/client.h"
#include "model/vx_model.h"
#include "pn_client.h"
#include "tests/support/host_reads.h"
#include "tests/support/model_records.h"
#include "tests/support/temp_dir.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

const char* const kExpected =
    "connect 0:1:1:1:none:0:0 0:0x8000:1:0x8000:none:0:0 0:0x8001:1:0x8001:none:0:0 1:1:0x10:0x11:in:1:0";

// `text` as hex, padded with blanks to `size` bytes.
std::string padded(const std::string& text, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return hex;
}

// I&M0 of the device below (tests/support/model_records.h): vendor 0xFEED,
// order id "VX-PN-1", serial number "SN-1", hardware revision 3, software
// V1.2.3, revision counter 0, profile 0x1234/0x5678, version 1.1, I&M1-3.
const std::string kIm0 = "002000380100FEED" + padded("VX-PN-1", 20) + padded("SN-1", 16) +
                         "0003" "56010203" "0000" "1234" "5678" "0101" "000E";
const std::string kIm1Header = "002100380100";

class ProfinetIm : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Starts the core, activates a device with one input slot and connects
  // the controller up to RUNNING.
  void start() {
    CoreProcess::Options o;
    o.args = {"lo"};
    o.env = {{"VEXA_PN_SIM_SOCKET", dir_ + "/pn.sock"}, {"VEXA_SETTINGS_FILE", dir_ + "/INFO"}};
    core_ = std::make_unique<CoreProcess>(o);
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
    ASSERT_EQ(client_.add_device(device_cfg(1, "vexa I&M test")), 0);
    ASSERT_EQ(client_.add_slot(0, slot_cfg(8, 0, 1, 0, 0, "in8")), 0);
    ASSERT_EQ(client_.add_input_signal(0, 0, signal("in8", VX_DTYPE_UINT8, 8, 0)), 0);
    ASSERT_EQ(client_.add_bus_config(profinet_busconf({profinet_module(0x10, 0x11)}, {0})), 0);
    ASSERT_TRUE(client_.activate_config());
    ASSERT_TRUE(poll_until(5s, [&] { return status_or_zero(client_) & host::kStatusConfigured; })) << core_->log();
    ASSERT_TRUE(poll_until(5s, [&] { return (sim_ = pn::SimClient::connect(dir_ + "/pn.sock")).has_value(); }))
        << core_->log();
    ASSERT_EQ(sim(kExpected).rfind("ok arep=", 0), 0u) << core_->log();
    ASSERT_EQ(sim("prmend"), "ok");
    ASSERT_TRUE(poll_until(3s, [&] { return sim("appready?") == "ok 1"; })) << core_->log();
    ASSERT_EQ(sim("ccontrol"), "ok");
    ASSERT_TRUE(poll_until(3s, [&] { return status_or_zero(client_) & host::kStatusRunning; })) << core_->log();
  }
  void stop() {
    sim_.reset();
    client_.disconnect();
    if (core_ && core_->running()) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  std::string sim(const std::string& line) {
    if (!sim_) return "no simulator";
    const auto reply = sim_->command(line);
    return reply ? *reply : "no reply";
  }
  // How many messages the host has queued (taking them).
  int host_messages() {
    int n = 0;
    for (; n < 64; ++n) {
      auto m = client_.get_message();
      if (!m || m->rc < 0) break;
    }
    return n;
  }

  TempDir tmp_{"vexa-pn-im-test"};
  const std::string dir_ = tmp_.str();
  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
  std::optional<pn::SimClient> sim_;
};

TEST_F(ProfinetIm, Im0OnTheDapAndEverySubmoduleAndAWrittenIm1SurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  host_messages();  // whatever the start queued

  for (const char* where : {"0 1", "0 0x8000", "0 0x8001", "1 1"}) {
    EXPECT_EQ(sim(std::string("read ") + where + " 0xAFF0 64"), "ok " + kIm0) << where;
  }
  EXPECT_EQ(sim("read 1 1 0xAFF1 64"), "ok " + kIm1Header + padded("my function", 32) + padded("my location", 22));
  EXPECT_EQ(sim("read 0 1 0xAFF2 64"), "ok 002200120100" + padded("2022-06-23 07:53", 16));
  EXPECT_EQ(sim("read 0 1 0xAFF3 64"), "ok 002300380100" + padded("my descriptor", 54));
  EXPECT_EQ(sim("read 2 1 0xAFF0 64"), "error result=DE80B200") << "nothing plugged in slot 2";

  const std::string im1 = kIm1Header + padded("pump-7", 32) + padded("hall-2", 22);
  EXPECT_EQ(sim("write 0 1 0xAFF1 " + im1), "ok");
  EXPECT_EQ(sim("write 0 1 0xAFF0 " + kIm0), "error result=DF80B600") << "I&M0 is read-only";
  EXPECT_EQ(sim("read 1 1 0xAFF1 64"), "ok " + im1);
  EXPECT_EQ(host_messages(), 0) << "I&M records are not the host's parameters";

  ASSERT_TRUE(poll_until(5s, [&] { return read_file(dir_ + "/INFO.im1").has_value(); }));
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(sim("read 0 1 0xAFF1 64"), "ok " + im1);
}

// The same device on the loopback interface: an assigned address is added
// beside 127.0.0.1, which stays, so the host link goes on.
TEST_F(ProfinetIm, AnAddressAssignedOnLoopbackKeeps127001) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(sim("ip 10.1.2.3 255.255.0.0 0.0.0.0 temp"), "ok");
  ChildProcess addr({"ip", "-4", "-o", "addr", "show", "dev", "lo"}, dir_ + "/addr.log");
  EXPECT_EQ(addr.wait_exit(10s), 0);
  EXPECT_NE(addr.output().find("inet 10.1.2.3/16 "), std::string::npos) << addr.output();
  EXPECT_NE(addr.output().find("inet 127.0.0.1/8 "), std::string::npos) << addr.output();
  EXPECT_TRUE(status_or_zero(client_) & host::kStatusRunning) << core_->log();
}

}  // namespace
}  // namespace vexa::test
