// A Modbus master on the other side of a link: the core runs in this
// network namespace, the master's socket lives in the peer namespace (the
// two joined by a veth pair). The server serves one master at a time, so a
// master that vanished (its link taken down) or that stopped reading its
// replies must be noticed within seconds, or nobody else gets in; a live
// master that merely pauses keeps its connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core_process.h"
#include "host/client.h"
#include "model/vx_model.h"
#include "modbus_master.h"
#include "tests/support/model_records.h"
#include "tests/support/netns.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 5020;

class ModbusPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_ = PeerNetns::from_env();
    if (!netns_.present()) GTEST_SKIP() << "needs scripts/netns-run --peer";
    core_ = std::make_unique<CoreProcess>();
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
    // One slot: register 0 an input UINT16, 1-2 an output INT32, 3-5 a
    // parameter UINT8[3].
    ASSERT_EQ(client_.add_device({"mb", "SN-1", false, 1}), 0);
    ASSERT_EQ(client_.add_slot(0, {"s0", 16, 32, 1, 1, 1}), 0);
    ASSERT_EQ(client_.add_input_signal(0, 0, signal("in16", VX_DTYPE_UINT16, 16, 0)), 0);
    ASSERT_EQ(client_.add_output_signal(0, 0, signal("out32", VX_DTYPE_INT32, 32, 0)), 0);
    ASSERT_EQ(client_.add_param(0, 0, param("arr", VX_DTYPE_UINT8, 24, 0, {1, 2, 3})), 0);
    vx_busconf_t bus;
    bus.bustype = VX_BUSTYPE_MODBUS;
    bus.member = vx_modbus_config_t{1, kPort};
    ASSERT_EQ(client_.add_bus_config(bus), 0);
    ASSERT_TRUE(client_.activate_config());
    ASSERT_TRUE(core_->wait_for_line("[INFO ] Modbus TCP server listening on 0.0.0.0:5020")) << core_->log();
  }
  void TearDown() override {
    if (netns_.present()) set_peer_link(true);
    client_.disconnect();
    if (core_) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  void set_peer_link(bool up) {
    ASSERT_TRUE(netns_.set_link(up)) << "ip link set " << netns_.peer_if << (up ? " up" : " down");
  }

  // A libmodbus master connected from the peer namespace (its socket stays
  // there), after one successful read.
  std::unique_ptr<Master> peer_master() {
    auto m = std::make_unique<Master>(kPort, 1, netns_.device_ip);
    bool connected = false;
    in_netns(netns_.name, [&] { connected = m->connect(); });
    if (!connected || !m->read(0, 6)) return nullptr;
    return m;
  }

  // True when a master on this side gets in and is served within `timeout`
  // (the port listens again only once the first master is gone).
  static bool next_master_served(std::chrono::milliseconds timeout) {
    Master next(kPort);
    return next.connect(timeout) && next.read(0, 6).has_value();
  }

  PeerNetns netns_;
  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
};

TEST_F(ModbusPeer, VanishedMasterIsDroppedAndTheNextOneServedWithinSeconds) {
  std::unique_ptr<Master> first = peer_master();
  ASSERT_TRUE(first) << core_->log();
  // The link goes down and stays down: no RST, no FIN, the probes go
  // unanswered.
  set_peer_link(false);
  EXPECT_TRUE(next_master_served(15s)) << core_->log();
}

TEST_F(ModbusPeer, MasterThatStopsReadingIsDroppedWithinSeconds) {
  // Requests sent without ever reading a reply, from a socket with a small
  // receive buffer: once the replies fill it and the server's send buffer,
  // the server's send waits on a zero window that the master's stack keeps
  // confirming.
  int fd = -1;
  in_netns(netns_.name, [&] { fd = ::socket(AF_INET, SOCK_STREAM, 0); });
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  ::inet_pton(AF_INET, netns_.device_ip.c_str(), &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << core_->log();
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  // Read Holding Registers 0..5 again and again; 16 MB of requests at most,
  // until the master's own send buffer stays full for a second.
  const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 6};
  size_t sent = 0;
  bool blocked = false;
  while (!blocked && sent < (16u << 20)) {
    const ssize_t n = ::send(fd, request, sizeof request, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    blocked = ::poll(&p, 1, 1000) == 0;
  }
  ASSERT_TRUE(blocked) << "the server kept reading " << sent << " bytes of requests";
  EXPECT_TRUE(next_master_served(15s)) << core_->log();
  ::close(fd);
}

TEST_F(ModbusPeer, LiveMasterThatPausesKeepsItsConnection) {
  std::unique_ptr<Master> first = peer_master();
  ASSERT_TRUE(first) << core_->log();
  // Longer than a vanished master takes to be dropped: the master's stack
  // answers the probes.
  std::this_thread::sleep_for(12s);
  EXPECT_FALSE(next_master_served(1s)) << "the first master was dropped: " << core_->log();
  EXPECT_TRUE(first->read(0, 6).has_value());
}

}  // namespace
}  // namespace vexa::test
