// A host that vanishes without closing its connection (power lost, cable
// pulled), played with two network namespaces joined by a veth pair: the
// core runs in this one, the host's socket lives in the peer namespace, and
// taking the peer's link down drops every packet between them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core_process.h"
#include "host/client.h"
#include "tests/support/netns.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

const std::string kConnectedLine = "[INFO ] Status: 0x0001 [-|-|CONNECTED]";
const std::string kLostLine = "[INFO ] Status: 0x0000 [-|-|-]";

class HostLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_ = PeerNetns::from_env();
    if (!netns_.present()) GTEST_SKIP() << "needs scripts/netns-run --peer";
    core_ = std::make_unique<CoreProcess>();
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
  }
  void TearDown() override {
    client_.disconnect();
    if (core_) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
    if (netns_.present()) set_peer_link(true);
  }

  // Connects the client from inside the peer namespace: a socket stays in
  // the namespace it was made in, whichever thread uses it later.
  bool connect_from_peer() {
    bool ok = false;
    in_netns(netns_.name, [&] { ok = client_.connect(netns_.device_ip, core_->rpc_port()); });
    return ok;
  }

  void set_peer_link(bool up) {
    ASSERT_TRUE(netns_.set_link(up)) << "ip link set " << netns_.peer_if << (up ? " up" : " down");
  }

  // Two requests: the host counts as connected from the second one on.
  void connect_host(bool watchdog) {
    ASSERT_TRUE(connect_from_peer()) << core_->log();
    ASSERT_TRUE(client_.ping(1));
    ASSERT_TRUE(client_.enable_watchdog(watchdog));
    ASSERT_TRUE(core_->wait_for_line(kConnectedLine)) << core_->log();
  }

  PeerNetns netns_;
  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
};

TEST_F(HostLoss, WithTheWatchdogAVanishedHostIsLostWithinSeconds) {
  connect_host(true);
  // A live host that only keeps quiet stays connected: its stack answers
  // the probes.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(core_->count(kLostLine), 0u) << core_->log();

  set_peer_link(false);
  EXPECT_TRUE(core_->wait_for_line(kLostLine, 1, 15s)) << core_->log();
  EXPECT_EQ(core_->count(kLostLine), 1u);

  // The next host is served as usual.
  set_peer_link(true);
  client_.disconnect();
  ASSERT_TRUE(connect_from_peer()) << core_->log();
  EXPECT_TRUE(client_.ping(2));
  EXPECT_TRUE(client_.ping(3));
  EXPECT_TRUE(core_->wait_for_line(kConnectedLine, 2)) << core_->log();
}

TEST_F(HostLoss, WithoutTheWatchdogAVanishedHostGoesUnnoticed) {
  connect_host(false);
  set_peer_link(false);
  std::this_thread::sleep_for(6s);  // twice what the watchdog would need
  EXPECT_EQ(core_->count(kLostLine), 0u) << core_->log();
}

TEST_F(HostLoss, TheWatchdogTurnedOffAgainStopsTheProbes) {
  connect_host(true);
  ASSERT_TRUE(client_.enable_watchdog(false));
  set_peer_link(false);
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(core_->count(kLostLine), 0u) << core_->log();
}

}  // namespace
}  // namespace vexa::test
