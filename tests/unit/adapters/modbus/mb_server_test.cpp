// The server over real loopback sockets with the real shell and thread,
// libmodbus as the client (and raw sockets where a client must misbehave).
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "adapters/modbus/mb_slave.h"
#include "platform/plat_net.h"
#include "tests/support/ports.h"
#include "tests/support/threads.h"
#include "tests/unit/adapters/modbus/mb_frames.h"

namespace vexa::test::modbus {
namespace {

using namespace std::chrono_literals;
using vexa::plat::IoStatus;
using vexa::plat::kIpv4Loopback;
using vexa::plat::TcpStream;

struct ModbusDeleter {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Client = std::unique_ptr<modbus_t, ModbusDeleter>;

// A libmodbus client, connected (nullptr if it could not connect).
Client connect_client(uint16_t port) {
  Client ctx(modbus_new_tcp("127.0.0.1", port));
  if (!ctx) return nullptr;
  modbus_set_response_timeout(ctx.get(), 2, 0);
  if (modbus_connect(ctx.get()) != 0) return nullptr;
  return ctx;
}

// Reads from a raw stream until `count` bytes came, the peer closed, or
// `limit` passed. Returns what came and whether the peer closed.
struct Received {
  Bytes bytes;
  bool closed = false;
};
Received receive(TcpStream& stream, size_t count, std::chrono::milliseconds limit = 2000ms) {
  Received out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  uint8_t buffer[512];
  while (out.bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
    const auto io = stream.read(buffer);
    if (io.status == IoStatus::kClosed || io.status == IoStatus::kError) {
      out.closed = true;
      break;
    }
    if (io.ok()) {
      out.bytes.insert(out.bytes.end(), buffer, buffer + io.bytes);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return out;
}

bool write_all(TcpStream& stream, const Bytes& bytes) {
  size_t done = 0;
  for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
    const auto io = stream.write(std::span<const uint8_t>(bytes).subspan(done));
    if (io.ok()) done += io.bytes;
    else if (io.status != IoStatus::kWouldBlock) return false;
    else std::this_thread::sleep_for(1ms);
  }
  return done == bytes.size();
}

// The server as the product runs it (mb_tcp_init, mb_slave_init) on a free
// loopback port; stopped by stop() or at the end of the test.
class MbServer : public ::testing::Test {
 protected:
  void start(uint32_t idle_wait_ms = 5000) {
    mb_tcp_cfg_t tcp;
    tcp.port = 0;
    tcp.address = "127.0.0.1";
    tcp.on_connect = [this](bool disconnected) { record(disconnected ? "connect(true)" : "connect"); };
    tcp.on_disconnect = [this](bool disconnected) { record(disconnected ? "disconnect" : "disconnect(false)"); };
    transport_ = mb_tcp_init(&tcp);
    ASSERT_NE(transport_, nullptr);
    iomap_ = model_.iomap();
    mb_slave_cfg_t cfg{0, 15, 0, &iomap_};
    cfg.idle_wait_ms = idle_wait_ms;
    slave_ = mb_slave_init(&cfg, transport_);
    ASSERT_NE(slave_, nullptr);
    port_ = mb_tcp_wait_listening(transport_, 2000);
    ASSERT_NE(port_, 0);
  }
  void stop() { mb_slave_stop(std::exchange(slave_, nullptr)); }
  bool connected() const { return mb_tcp_connected(transport_); }
  void TearDown() override {
    stop();
    mb_tcp_free(std::exchange(transport_, nullptr));
  }
  void record(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count(const std::string& event) {
    const auto all = events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }
  std::optional<TcpStream> raw_connect() { return TcpStream::connect({kIpv4Loopback, port_}); }

  std::mutex mutex_;
  std::vector<std::string> events_;
  RecordingModel model_{20, 20, 130, 10};
  mb_iomap_t iomap_;
  mb_transport_t* transport_ = nullptr;
  mb_slave_t* slave_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(MbServer, ServesLibmodbusReadsWritesAndExceptions) {
  start();
  Client client = connect_client(port_);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(eventually([&] { return connected(); }));

  const uint16_t values[3] = {0x1111, 0x2222, 0x3333};
  EXPECT_EQ(modbus_write_registers(client.get(), 10, 3, values), 3);
  uint16_t read[4] = {};
  ASSERT_EQ(modbus_read_registers(client.get(), 9, 4, read), 4);
  EXPECT_EQ(read[0], 0x0109);
  EXPECT_EQ(read[1], 0x1111);
  EXPECT_EQ(read[3], 0x3333);
  EXPECT_EQ(modbus_write_register(client.get(), 0, 0xCAFE), 1);
  uint16_t rw_read[2] = {};
  const uint16_t rw_write[1] = {0xD00D};
  ASSERT_EQ(modbus_write_and_read_registers(client.get(), 1, 1, rw_write, 0, 2, rw_read), 2);
  EXPECT_EQ(rw_read[0], 0xCAFE);
  EXPECT_EQ(rw_read[1], 0xD00D);

  uint8_t bits[10] = {};
  ASSERT_EQ(modbus_read_bits(client.get(), 0, 10, bits), 10);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(bits[9], 1);
  EXPECT_EQ(modbus_write_bit(client.get(), 1, 1), 1);
  const uint8_t write_bits[3] = {1, 1, 1};
  EXPECT_EQ(modbus_write_bits(client.get(), 4, 3, write_bits), 3);
  EXPECT_EQ(model_.coils[1], 1);
  EXPECT_EQ(model_.coils[5], 1);
  uint8_t inputs[3] = {};
  ASSERT_EQ(modbus_read_input_bits(client.get(), 1, 3, inputs), 3);
  EXPECT_EQ(inputs[0], 1);
  EXPECT_EQ(inputs[1], 0);
  uint16_t input_regs[2] = {};
  ASSERT_EQ(modbus_read_input_registers(client.get(), 8, 2, input_regs), 2);
  EXPECT_EQ(input_regs[1], 0x0209);

  // Exceptions arrive as libmodbus errors, and the connection stays.
  EXPECT_EQ(modbus_read_registers(client.get(), 129, 2, read), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_read_input_registers(client.get(), 0, 0, read), -1);
  uint8_t raw_request[] = {0xFF, 0x2B, 0x0E, 0x01, 0x00};  // unit id, then the PDU
  ASSERT_GT(modbus_send_raw_request(client.get(), raw_request, sizeof raw_request), 0);
  uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH] = {};
  EXPECT_EQ(modbus_receive_confirmation(client.get(), reply), 9);
  EXPECT_EQ(reply[7], 0xAB);
  EXPECT_EQ(reply[8], 1);
  ASSERT_EQ(modbus_read_registers(client.get(), 0, 1, read), 1);
  EXPECT_EQ(read[0], 0xCAFE);
  EXPECT_EQ(events(), (std::vector<std::string>{"connect"}));

  client.reset();
  EXPECT_TRUE(eventually([&] { return count("disconnect") == 1; }));
  EXPECT_FALSE(connected());
}

TEST_F(MbServer, EchoesTransactionAndUnitIds) {
  start();
  // libmodbus checks both ids of every reply against its request.
  Client client = connect_client(port_);
  ASSERT_NE(client, nullptr);
  for (const int unit : {0, 2, 17, 255}) {
    ASSERT_EQ(modbus_set_slave(client.get(), unit), 0);
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(client.get(), 2, 1, &value), 1) << unit;
    EXPECT_EQ(value, 0x0102);
  }
  client.reset();
  // And on a raw stream with chosen ids, answered and exception alike (once
  // the port listens again).
  std::optional<TcpStream> stream;
  ASSERT_TRUE(eventually([&] { return bool(stream = raw_connect()); }));
  ASSERT_TRUE(write_all(*stream, join({frame(0xFEDC, 0x42, pdu_fields(3, 0, 1)), frame(0x0001, 0x00, {0x07})})));
  const Bytes expected = join({frame(0xFEDC, 0x42, {3, 2, 0x01, 0x00}), frame(0x0001, 0x00, {0x87, 1})});
  EXPECT_EQ(receive(*stream, expected.size()).bytes, expected);
}

TEST_F(MbServer, SecondClientWaitsForTheFirst) {
  start();
  Client first = connect_client(port_);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // No listening socket while a client is served.
  int error = 0;
  EXPECT_FALSE(TcpStream::connect({kIpv4Loopback, port_}, &error));
  EXPECT_EQ(error, ECONNREFUSED);
  uint16_t value = 0;
  EXPECT_EQ(modbus_read_registers(first.get(), 0, 1, &value), 1);

  first.reset();
  Client second;
  EXPECT_TRUE(eventually([&] { return (second = connect_client(port_)) != nullptr; }, 3000ms));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(modbus_read_registers(second.get(), 1, 1, &value), 1);
  EXPECT_EQ(value, 0x0101);
  EXPECT_EQ(events(), (std::vector<std::string>{"connect", "disconnect", "connect"}));
}

TEST_F(MbServer, SilentClientStaysConnected) {
  start(20);  // several receive waits pass in the silence
  Client client = connect_client(port_);
  ASSERT_NE(client, nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(connected());
  uint16_t value = 0;
  EXPECT_EQ(modbus_read_registers(client.get(), 3, 1, &value), 1);
  EXPECT_EQ(value, 0x0103);
  EXPECT_EQ(events(), (std::vector<std::string>{"connect"}));
}

TEST_F(MbServer, HalfFrameIsDroppedAfterTheFrameTimeOut) {
  start();  // the default 500 ms
  auto stream = raw_connect();
  ASSERT_TRUE(stream);
  const Bytes request = frame(1, 1, pdu_fields(3, 0, 1));
  ASSERT_TRUE(write_all(*stream, Bytes(request.begin(), request.begin() + 9)));
  const auto sent = std::chrono::steady_clock::now();
  const Received got = receive(*stream, 1, 3000ms);
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.bytes.empty());
  EXPECT_GE(waited, 450ms);
  EXPECT_TRUE(eventually([&] { return count("disconnect") == 1; }));
}

TEST_F(MbServer, GarbageClientsDoNotStopTheServer) {
  start();
  // A length field over 254: dropped at once, no answer.
  {
    auto stream = raw_connect();
    ASSERT_TRUE(stream);
    Bytes garbage = frame_raw(1, 0, 0x1234, 1, Bytes(40, 0xEE));
    ASSERT_TRUE(write_all(*stream, garbage));
    const Received got = receive(*stream, 1);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.bytes.empty());
  }
  // Random bytes, then the client leaves mid-frame.
  {
    std::optional<TcpStream> stream;
    ASSERT_TRUE(eventually([&] { return bool(stream = raw_connect()); }));
    Bytes noise(64);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
    ASSERT_TRUE(write_all(*stream, noise));
    std::this_thread::sleep_for(20ms);
  }
  // Half a frame, then gone.
  {
    std::optional<TcpStream> stream;
    ASSERT_TRUE(eventually([&] { return bool(stream = raw_connect()); }));
    ASSERT_TRUE(write_all(*stream, {0, 1, 0, 0}));
  }
  // The server listens again only once it has dropped that client; a client
  // that connected before would sit in the backlog of the listener the
  // server closes on its next accept, and be reset.
  ASSERT_TRUE(eventually([&] { return count("disconnect") == 3; }, 3000ms));
  Client good;
  ASSERT_TRUE(eventually([&] { return (good = connect_client(port_)) != nullptr; }, 3000ms));
  uint16_t value = 0;
  EXPECT_EQ(modbus_read_registers(good.get(), 5, 1, &value), 1);
  EXPECT_EQ(value, 0x0105);
  EXPECT_TRUE(eventually([&] { return count("disconnect") == 3 && count("connect") == 4; }));
}

TEST_F(MbServer, NonModbusProtocolIdIsIgnoredAndTheConnectionKept) {
  start();
  auto stream = raw_connect();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_all(*stream, frame_raw(9, 1, 6, 1, pdu_fields(3, 0, 1))));
  EXPECT_TRUE(receive(*stream, 1, 100ms).bytes.empty());
  ASSERT_TRUE(write_all(*stream, frame(10, 1, pdu_fields(3, 0, 1))));
  EXPECT_EQ(receive(*stream, 11).bytes, frame(10, 1, {3, 2, 0x01, 0x00}));
}

TEST_F(MbServer, ClientThatReadsLateGetsEveryReplyInOrder) {
  start();
  auto stream = raw_connect();
  ASSERT_TRUE(stream);
  // The client sends its requests and reads nothing for a while: the replies
  // (10 MB) outgrow what the kernel can hold for it (the server's largest
  // send buffer and the client's small receive buffer), so the server has
  // to wait for room. Then the client reads everything, writing the rest of
  // its requests as it goes.
  constexpr int kClientBuffer = 256 * 1024;
  ASSERT_EQ(::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVBUF, &kClientBuffer, sizeof kClientBuffer), 0);
  constexpr size_t kRequests = 40000;
  constexpr size_t kReplySize = 7 + 2 + 250;
  size_t send_max = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> send_max >> send_max >> send_max;
  ASSERT_GT(kRequests * kReplySize, send_max + 2 * kClientBuffer);
  Bytes requests;
  for (size_t i = 0; i < kRequests; ++i) {
    const Bytes one = frame(static_cast<uint16_t>(i), 1, pdu_fields(3, 0, 125));
    requests.insert(requests.end(), one.begin(), one.end());
  }
  size_t written = 0;
  for (int tries = 0; tries < 200 && written < requests.size(); ++tries) {
    const auto io = stream->write(std::span<const uint8_t>(requests).subspan(written));
    if (io.ok()) written += io.bytes;
    else std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);

  Bytes replies;
  replies.reserve(kRequests * kReplySize);
  std::vector<uint8_t> buffer(1 << 16);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (replies.size() < kRequests * kReplySize && std::chrono::steady_clock::now() < deadline) {
    if (written < requests.size()) {
      const auto io = stream->write(std::span<const uint8_t>(requests).subspan(written));
      if (io.ok()) written += io.bytes;
    }
    const auto io = stream->read(buffer);
    ASSERT_NE(io.status, IoStatus::kClosed);
    ASSERT_NE(io.status, IoStatus::kError);
    if (io.ok()) replies.insert(replies.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(io.bytes));
    else std::this_thread::sleep_for(100us);
  }
  ASSERT_EQ(replies.size(), kRequests * kReplySize);
  for (size_t i = 0; i < kRequests; ++i) {
    const uint8_t* reply = replies.data() + i * kReplySize;
    ASSERT_EQ((reply[0] << 8) | reply[1], static_cast<int>(i & 0xFFFF)) << i;
    ASSERT_EQ(reply[8], 250) << i;
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"connect"}));
}

TEST_F(MbServer, StopClosesTheClientAndFreesThePort) {
  start();
  auto stream = raw_connect();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(eventually([&] { return connected(); }));
  stop();
  EXPECT_EQ(events(), (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_TRUE(receive(*stream, 1).closed);
  EXPECT_EQ(threads_named("tMbSlave"), 0);
  auto listener = vexa::plat::TcpListener::open({kIpv4Loopback, port_}, 1);
  EXPECT_TRUE(listener);
}

TEST_F(MbServer, StopWhileListening) {
  start();
  ASSERT_TRUE(eventually([] { return threads_named("tMbSlave") == 1; }));
  stop();
  EXPECT_EQ(threads_named("tMbSlave"), 0);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(vexa::plat::TcpListener::open({kIpv4Loopback, port_}, 1));
}

// As the Modbus adapter runs it: never stopped; its thread lives until the
// test program ends.
TEST(MbSlaveInit, ServesUntilTheProcessEnds) {
  // Like the adapter's, the model lives as long as the process.
  static RecordingModel& model = *new RecordingModel(0, 0, 4, 0);
  static const mb_iomap_t& iomap = *new mb_iomap_t(model.iomap());
  static std::atomic<int> connects{0};
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  mb_tcp_cfg_t tcp;
  tcp.port = port;
  tcp.address = "127.0.0.1";
  tcp.on_connect = [](bool disconnected) {
    if (!disconnected) ++connects;
  };
  mb_transport_t* transport = mb_tcp_init(&tcp);
  ASSERT_NE(transport, nullptr);
  const mb_slave_cfg_t cfg{2, 15, 2048, &iomap};
  EXPECT_EQ(mb_slave_init(nullptr, transport), nullptr);
  ASSERT_NE(mb_slave_init(&cfg, transport), nullptr);
  EXPECT_EQ(mb_slave_init(&cfg, transport), nullptr) << "one engine per transport";

  Client client;
  ASSERT_TRUE(eventually([&] { return (client = connect_client(port)) != nullptr; }, 3000ms));
  uint16_t values[4] = {};
  ASSERT_EQ(modbus_read_registers(client.get(), 0, 4, values), 4);
  EXPECT_EQ(values[3], 0x0103);
  EXPECT_EQ(modbus_read_registers(client.get(), 0, 5, values), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(connects.load(), 1);
  EXPECT_GE(threads_named("tMbSlave"), 1);
}

}  // namespace
}  // namespace vexa::test::modbus
