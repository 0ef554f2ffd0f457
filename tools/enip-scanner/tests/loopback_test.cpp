// The scanner library against a scripted responder on 127.0.0.1: canned
// ListIdentity answers over UDP, a session with Get/Set_Attribute_Single, a
// Forward_Open answered with a few T->O productions, Forward_Close, a request
// that is never answered and raw bytes. The responder reads and writes the
// frames at their fixed offsets, by hand.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "eips_cli.h"
#include "eips_client.h"

namespace vexa::eips {
namespace {

using namespace std::chrono_literals;

// The responder writes this handle into header bytes 4..7 as 44 33 22 11 when it answers
// RegisterSession; read little-endian that is 0x11223344, which the session test expects from
// handle().
constexpr uint32_t kSession = 0x11223344;
// Returned as the O->T connection id in every Forward_Open reply; the session test then checks
// that each O->T datagram the responder receives carries it at offset 6.
constexpr uint32_t kO2tId = 0x00AA0001;
// The gap in sequence numbers this leaves is what the exchange reports as one missed production,
// so received is 19 rather than 20.
constexpr uint32_t kSkippedSeq = 8;     // the producer leaves out this production
// The tests expect this pause to show up as at least one timeout in the exchange statistics.
constexpr uint32_t kPauseBefore = 16;   // and pauses 80 ms (> 4 x RPI) before this one
// Its data bytes are {20, 0xA5}, which the CLI prints as "last inputs: 14 A5"; callbacks stop the
// exchange when this sequence arrives.
constexpr uint32_t kLastSeq = 20;

// Little-endian reads through at(), so an offset past the end throws std::out_of_range instead of
// reading beyond the buffer; e.g. bytes 01 00 AA 00 give le32 0x00AA0001.
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | (uint32_t{le16(b, at + 2)} << 16); }
// Appends low byte first, matching the little-endian layout of every encapsulation and CIP field.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// A ListIdentity answer: vendor 0x1234, type 12, product 0x42, rev 2.7,
// serial 0x12345678, "vexa".
Bytes list_identity_frame(const Bytes& request_header) {
  Bytes item = {0x01, 0x00, 0x00, 0x02, 0xAF, 0x12, 0x7F, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,
                0x34, 0x12, 0x0C, 0x00, 0x42, 0x00, 0x02, 0x07, 0x30, 0x00, 0x78, 0x56, 0x34, 0x12,
                0x04, 'v',  'e',  'x',  'a',  0x03};
  // Item count 1 and item type 0x000C; with the 2-byte length the data is 2+2+2+38 = 44 bytes, so
  // the whole frame is 68, as the raw discovery test checks.
  Bytes data = {0x01, 0x00, 0x0C, 0x00};
  put16(data, static_cast<uint16_t>(item.size()));
  data.insert(data.end(), item.begin(), item.end());
  // Copies the caller's 24-byte header so session, status and sender context are echoed; the
  // caller must pass at least 24 bytes. Only the low length byte is set because 44 fits in one
  // byte.
  Bytes f(request_header.begin(), request_header.begin() + 24);
  f[2] = static_cast<uint8_t>(data.size());
  f[3] = 0;
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Port 0 lets the system pick a free port, so tests running side by side do not collide; the
// chosen port is read back through local().
plat::UdpOptions loopback_udp() {
  plat::UdpOptions o;
  o.local = {plat::kIpv4Loopback, 0};
  return o;
}

// Scripted target that owns a discovery socket, an O->T socket and a TCP listener, all on
// loopback. One thread serves all three; a second thread, started per Forward_Open, produces T->O
// datagrams. The public fields record what the client sent and are written on those threads.
class Responder {
 public:
  Responder() {
    // Sockets are opened before the thread starts because serve() polls them from its first
    // iteration.
    disc_ = std::move(*plat::UdpSocket::open(loopback_udp()));
    io_ = std::move(*plat::UdpSocket::open(loopback_udp()));
    tcp_ = std::move(*plat::TcpListener::open({plat::kIpv4Loopback, 0}, 4));
    thread_ = std::thread([this] { serve(); });
  }
  // The serve thread is joined before the producer because serve() can still start a new producer
  // while it runs; joining in the other order could leave a thread unjoined. Both threads notice
  // stop_ within one poll or sleep period.
  ~Responder() {
    stop_ = true;
    thread_.join();
    if (producer_.joinable()) producer_.join();
  }

  uint16_t discovery_port() const { return disc_->local().port; }
  uint16_t tcp_port() const { return tcp_->local().port; }
  uint16_t io_port() const { return io_->local().port; }

  // Guards every field below; tests must lock it before reading them.
  std::mutex mutex;
  Bytes get_path;                 // path of the last Get_Attribute_Single
  uint16_t fo_serial = 0;         // connection serial of the Forward_Open
  uint16_t fo_announced_port = 0;  // from the T->O sockaddr info item
  uint16_t fc_serial = 0;         // of the Forward_Close
  uint16_t fo_o2t_params = 0;     // network connection parameters of the Forward_Open
  uint16_t fo_t2o_params = 0;
  Bytes fo_path;                  // its connection path
  // The 32-bit run/idle header at offset 20, recorded only for datagrams of 24 bytes or more;
  // heartbeats have none.
  std::vector<uint32_t> o2t_run_idle;
  std::vector<uint32_t> o2t_ids;
  std::vector<size_t> o2t_sizes;
  // Counts UnregisterSession commands; the session test expects exactly one after close().
  int unregistered = 0;

 private:
  // While no TCP client is connected the third poll entry is the listener; once one is, it is the
  // stream, so a second client waits until the first disconnects. The 20 ms poll timeout bounds
  // how long stop_ takes to be seen.
  void serve() {
    std::optional<plat::TcpStream> conn;
    Bytes pending;
    while (!stop_) {
      pollfd p[3] = {{disc_->fd(), POLLIN, 0}, {io_->fd(), POLLIN, 0}, {conn ? conn->fd() : tcp_->fd(), POLLIN, 0}};
      // Timeout and poll error both just loop back to re-check stop_.
      if (::poll(p, 3, 20) <= 0) continue;
      uint8_t buf[2048];
      if (p[0].revents & POLLIN) {
        plat::DatagramInfo info;
        auto r = disc_->receive(buf, &info);
        // Only a bare 24-byte ListIdentity request is answered. A 3-byte junk datagram goes first,
        // so discovery must count one invalid answer and raw UDP must return two datagrams.
        if (r.ok() && r.bytes == 24 && buf[0] == 0x63) {
          const uint8_t junk[] = {1, 2, 3};
          disc_->send_to(junk, info.source);
          disc_->send_to(list_identity_frame(Bytes(buf, buf + 24)), info.source);
        }
      }
      if (p[1].revents & POLLIN) {
        auto r = io_->receive(buf);
        // 20 bytes is the smallest O->T datagram: item count 2, sequenced address item 4+8, data
        // item header 4, CIP sequence count 2.
        if (r.ok() && r.bytes >= 20) {
          Bytes d(buf, buf + r.bytes);
          std::lock_guard lock(mutex);
          o2t_ids.push_back(le32(d, 6));
          o2t_sizes.push_back(d.size());
          if (d.size() >= 24) o2t_run_idle.push_back(le32(d, 20));
        }
      }
      // POLLHUP and POLLERR are included so a closed peer reaches read() and resets conn instead
      // of being ignored.
      if (!(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Readiness here belongs to the listener, so accept and start a fresh frame buffer for the
      // new stream.
      if (!conn) {
        conn = tcp_->accept();
        pending.clear();
        continue;
      }
      auto r = conn->read(buf);
      if (r.status == plat::IoStatus::kClosed || r.status == plat::IoStatus::kError) {
        conn.reset();
        continue;
      }
      // Any other non-ok read status waits for the next poll.
      if (!r.ok()) continue;
      pending.insert(pending.end(), buf, buf + r.bytes);
      // TCP may split or merge frames, so whole frames are cut from pending by their length field:
      // a RegisterSession with length 4 is 28 bytes; an incomplete tail stays for the next read.
      while (pending.size() >= 24 && pending.size() >= 24u + le16(pending, 2)) {
        const size_t n = 24u + le16(pending, 2);
        Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        Bytes reply = answer(frame);
        // An empty answer means no reply at all, used for UnregisterSession and the never-answered
        // service.
        if (!reply.empty()) conn->write(reply);
      }
    }
  }

  // The reply to one request frame; empty: no reply.
  Bytes answer(const Bytes& f) {
    // Dispatch is on the encapsulation command; replies keep the request's header so the sender
    // context is echoed.
    const uint16_t cmd = le16(f, 0);
    Bytes header(f.begin(), f.begin() + 24);
    // Captures header by reference, so changes made to header before the call, such as the session
    // handle, appear in the reply; the length field is written little-endian.
    auto with_data = [&](const Bytes& data) {
      Bytes out = header;
      out[2] = static_cast<uint8_t>(data.size());
      out[3] = static_cast<uint8_t>(data.size() >> 8);
      out.insert(out.end(), data.begin(), data.end());
      return out;
    };
    switch (cmd) {
      // RegisterSession: set the handle and echo the request data (protocol version and options)
      // as the reply data.
      case 0x0065:
        header[4] = 0x44, header[5] = 0x33, header[6] = 0x22, header[7] = 0x11;
        return with_data(Bytes(f.begin() + 24, f.end()));
      case 0x0063:
        return list_identity_frame(header);
      case 0x0066: {
        std::lock_guard lock(mutex);
        ++unregistered;
        return {};
      }
      case 0x006F:
        return send_rr(f, with_data);
      // Unknown commands get status 1 in byte 8 and a zero length, so the reply is the 24-byte
      // header alone, as the raw-bytes test checks.
      default:
        header[8] = 0x01;  // invalid or unsupported command
        header[2] = header[3] = 0;
        return header;
    }
  }

  // Assumes the request layout fixed by the client: handle 4, time-out 2, count 2, null item 4,
  // then the data item's type at 24+12, its length at 24+14 and the request at 24+16; item types
  // are not checked.
  template <typename WithData>
  Bytes send_rr(const Bytes& f, WithData with_data) {
    // interface handle, time-out, count 2, null address item, unconnected data item
    const size_t mr_len = le16(f, 24 + 14);
    const Bytes mr(f.begin() + 24 + 16, f.begin() + 24 + 16 + static_cast<std::ptrdiff_t>(mr_len));
    // Builds reply data: zero handle and time-out, item count 2 plus extra_count, null address
    // item, 0xB2 item with the reply, then any extra items appended unframed after it.
    auto rr = [&](const Bytes& reply, const Bytes& extra_items = {}, uint8_t extra_count = 0) {
      Bytes d = {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(2 + extra_count), 0, 0, 0, 0, 0, 0xB2, 0};
      put16(d, static_cast<uint16_t>(reply.size()));
      d.insert(d.end(), reply.begin(), reply.end());
      d.insert(d.end(), extra_items.begin(), extra_items.end());
      return with_data(d);
    };
    // Switch on the CIP service code, the request's first byte; any service without a case gets a
    // reply with the reply bit set and general status 0x08.
    switch (mr.at(0)) {
      case 0x0E: {
        std::lock_guard lock(mutex);
        // Path size is in words at byte 1, so 3 words give the six bytes 20 01 24 01 30 07 that
        // the test expects.
        get_path.assign(mr.begin() + 2, mr.begin() + 2 + 2 * mr.at(1));
        return rr({0x8E, 0, 0, 0, 0x04, 'v', 'e', 'x', 'a'});
      }
      // Set_Attribute_Single is always refused with general status 0x0E and no additional status;
      // the CLI maps this to "attribute not settable" and exit 1.
      case 0x10:
        return rr({0x90, 0, 0x0E, 0});
      case 0x05:
        return {};  // never answered
      // Only the 16-bit Forward_Open is parsed; a Large_Forward_Open (0x5B) falls to the default
      // refusal.
      case 0x54: {
        // Forward_Open data starts after the 4-byte Connection Manager path.
        const size_t d = 6;
        // Offsets in the Forward_Open data: T->O id 6..9, serial 10..11, vendor 12..13, originator
        // serial 14..17, O->T parameters 26..27, T->O parameters 32..33, path words 35, path from
        // 36.
        const uint32_t t2o_id = le32(mr, d + 6);
        const uint16_t serial = le16(mr, d + 10);
        // Items after the unconnected data item: the T->O sockaddr info.
        uint16_t port = 2222;
        const size_t items_at = 24 + 16 + mr_len;
        // Walks the items after the data item by type and length; a 16-byte 0x8001 item carries
        // the big-endian port at body offset 2, i.e. f[at+6..at+7]. Stops when fewer than 4 bytes
        // remain.
        for (size_t at = items_at; at + 4 <= f.size();) {
          const uint16_t type = le16(f, at), len = le16(f, at + 2);
          if (type == 0x8001 && len == 16) port = static_cast<uint16_t>((f.at(at + 6) << 8) | f.at(at + 7));
          at += 4u + len;
        }
        {
          std::lock_guard lock(mutex);
          fo_serial = serial;
          fo_announced_port = port;
          fo_o2t_params = le16(mr, d + 26);
          fo_t2o_params = le16(mr, d + 32);
          // Path size is in words: 4 words give the 8 bytes 20 04 24 97 2C 96 2C 64 for points
          // 151, 150 and 100.
          fo_path.assign(mr.begin() + d + 36, mr.begin() + d + 36 + 2 * mr.at(d + 35));
        }
        // 0xD4 is 0x54 with the reply bit; then the chosen O->T id, the echoed T->O id, the 8
        // echoed bytes of serial, vendor and originator serial, both APIs of 10000 us, a zero
        // application reply size and reserved byte.
        Bytes reply = {0xD4, 0, 0, 0};
        put32(reply, kO2tId);
        put32(reply, t2o_id);
        reply.insert(reply.end(), mr.begin() + d + 10, mr.begin() + d + 18);  // serial, vendor, originator serial
        put32(reply, 10000);
        put32(reply, 10000);
        reply.push_back(0);
        reply.push_back(0);
        Bytes o2t_item = {0x00, 0x80, 0x10, 0x00, 0x00, 0x02};
        o2t_item.push_back(static_cast<uint8_t>(io_port() >> 8));
        o2t_item.push_back(static_cast<uint8_t>(io_port()));
        o2t_item.insert(o2t_item.end(), {0x7F, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
        // Assigning to a joinable std::thread would call std::terminate, so a previous producer is
        // finished first.
        if (producer_.joinable()) producer_.join();
        producer_ = std::thread([this, t2o_id, port] { produce(t2o_id, port); });
        return rr(reply, o2t_item, 1);
      }
      // Forward_Close data starts at mr[6]; the serial sits at 8, and bytes 8..15 (serial, vendor,
      // originator serial) are echoed in the 0xCE reply.
      case 0x4E: {
        {
          std::lock_guard lock(mutex);
          fc_serial = le16(mr, 8);
        }
        Bytes reply = {0xCE, 0, 0, 0};
        reply.insert(reply.end(), mr.begin() + 8, mr.begin() + 16);
        reply.push_back(0);
        reply.push_back(0);
        return rr(reply);
      }
      default:
        return rr({static_cast<uint8_t>(mr.at(0) | 0x80), 0, 0x08, 0});
    }
  }

  // T->O productions every 10 ms, sequence numbers 1..20 without 8.
  void produce(uint32_t t2o_id, uint16_t port) {
    auto s = plat::UdpSocket::open(loopback_udp());
    // Checking stop_ lets the destructor's join end before the run completes.
    for (uint32_t seq = 1; seq <= kLastSeq && !stop_; ++seq) {
      std::this_thread::sleep_for(seq == kPauseBefore ? 80ms : 10ms);
      if (seq == kSkippedSeq) continue;
      Bytes d = {0x02, 0x00, 0x02, 0x80, 0x08, 0x00};
      put32(d, t2o_id);
      put32(d, seq);
      d.insert(d.end(), {0xB1, 0x00, 0x04, 0x00});
      put16(d, static_cast<uint16_t>(seq));
      d.push_back(static_cast<uint8_t>(seq));
      d.push_back(0xA5);
      s->send_to(d, {plat::kIpv4Loopback, port});
    }
  }

  std::optional<plat::UdpSocket> disc_, io_;
  std::optional<plat::TcpListener> tcp_;
  // Written by the destructor and read by both worker threads, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_, producer_;
};

// An exclusive owner of the responder's points, 4 bytes O->T and 2 bytes
// T->O, with productions to any free port on loopback.
IoOptions exclusive_owner_options() {
  IoOptions o;
  // 151, 150 and 100 appear in the connection path as 0x97, 0x96 and 0x64.
  o.path.config = 151;
  o.path.consumed = 150;
  o.path.produced = 100;
  o.o2t_size = 4;
  o.t2o_size = 2;
  o.local_address = plat::kIpv4Loopback;
  // Port 0 lets the system choose; the Forward_Open announces the chosen port, which the session
  // test compares with local_port().
  o.local_port = 0;
  return o;
}

TEST(EipsLoopback, DiscoveryCollectsValidAnswersAndSkipsJunk) {
  Responder r;
  DiscoveryOptions o;
  o.to = {plat::kIpv4Loopback, r.discovery_port()};
  // Unicast to the responder's port only, so exactly one valid answer and the junk datagram arrive
  // within the window.
  o.broadcast = false;
  o.window = 300ms;
  std::string error;
  size_t invalid = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto answers = list_identity(o, &error, &invalid);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(answers) << error;
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ(invalid, 1u);
  EXPECT_EQ(answers->front().from.port, r.discovery_port());
  EXPECT_EQ(answers->front().value.product_name, "vexa");
  EXPECT_EQ(answers->front().value.serial_number, 0x12345678u);
  EXPECT_EQ(answers->front().value.socket.address, plat::kIpv4Loopback);
  // The window bounds the wait (generously: a loaded machine is slow).
  EXPECT_LT(took, 5s);

  // The same request as raw bytes: both datagrams come back as they are.
  Bytes request(24, 0);
  request[0] = 0x63;
  // Raw UDP returns every datagram of the window unchanged: the 3-byte junk and the 68-byte
  // answer.
  auto raw = udp_raw({plat::kIpv4Loopback, r.discovery_port()}, request, 300ms, &error);
  ASSERT_TRUE(raw) << error;
  ASSERT_EQ(raw->size(), 2u);
  EXPECT_EQ((*raw)[0], (Bytes{1, 2, 3}));
  EXPECT_EQ((*raw)[1].size(), 24u + 44u);
}

TEST(EipsLoopback, SessionExplicitMessagesAndClassOneConnection) {
  Responder r;
  std::string error;
  auto s = Session::open({plat::kIpv4Loopback, r.tcp_port()}, 2000ms, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->handle(), kSession);

  auto ids = s->list_identity(&error);
  ASSERT_TRUE(ids) << error;
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(ids->front().vendor_id, 0x1234);

  auto got = s->get_attribute_single(1, 1, 7, &error);
  ASSERT_TRUE(got) << error;
  EXPECT_TRUE(got->ok());
  EXPECT_EQ(got->data, (Bytes{0x04, 'v', 'e', 'x', 'a'}));
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.get_path, (Bytes{0x20, 0x01, 0x24, 0x01, 0x30, 0x07}));
  }
  const Bytes value = {1, 2};
  // A refusal still yields a reply: the general status is carried in it rather than turned into an
  // error.
  auto set = s->set_attribute_single(1, 1, 7, value, &error);
  ASSERT_TRUE(set) << error;
  EXPECT_EQ(set->general_status, 0x0E);

  IoOptions o = exclusive_owner_options();
  o.o2t_data = {0xDE, 0xAD, 0xBE, 0xEF};
  ForwardOpenReply reply;
  auto c = IoConnection::open(*s, o, &reply, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.o2t_id, kO2tId);
  // The port comes from the reply's sockaddr item (the I/O socket), not from the session's TCP
  // port.
  EXPECT_EQ(c->o2t_destination(), (plat::Ipv4Endpoint{plat::kIpv4Loopback, r.io_port()}));
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.fo_announced_port, c->local_port());
    // Point-to-point, scheduled: O->T 2 + 4 + 4 bytes, T->O 2 + 2 bytes.
    EXPECT_EQ(r.fo_o2t_params, 0x480A);
    EXPECT_EQ(r.fo_t2o_params, 0x4804);
    EXPECT_EQ(r.fo_path, (Bytes{0x20, 0x04, 0x24, 0x97, 0x2C, 0x96, 0x2C, 0x64}));
  }

  size_t callbacks = 0;
  Bytes last;
  // The fifth callback switches O->T to idle, and sequence 20 stops the exchange, so the run/idle
  // record below must show run then idle.
  const IoStats st = c->exchange(900ms, [&](const Production& p) {
    ++callbacks;
    last = p.datagram.data;
    if (callbacks == 5) c->control().set_run(false);
    if (p.datagram.encap_sequence == kLastSeq) c->control().stop();
  });
  EXPECT_EQ(st.received, kLastSeq - 1);
  EXPECT_EQ(callbacks, st.received);
  EXPECT_EQ(st.missed, 1u);
  EXPECT_GE(st.timeouts, 1u);
  EXPECT_EQ(st.last_input, (Bytes{kLastSeq, 0xA5}));
  EXPECT_EQ(last, st.last_input);
  EXPECT_EQ(st.lateness_us.size(), st.received);
  EXPECT_EQ(st.intervals_us.size(), st.received - 1);
  ASSERT_EQ(st.arrivals_ns.size(), st.received);
  EXPECT_TRUE(std::is_sorted(st.arrivals_ns.begin(), st.arrivals_ns.end()));
  EXPECT_LE(st.median_lateness_us(), st.max_lateness_us());
  EXPECT_GT(st.sent, 0u);

  // Forward_Close must reuse the Forward_Open's connection serial, which fc_serial == fo_serial
  // checks.
  auto closed = c->close(*s, &error);
  ASSERT_TRUE(closed) << error;
  EXPECT_TRUE(closed->ok);
  std::this_thread::sleep_for(50ms);  // the last O->T datagrams reach the responder
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.fc_serial, r.fo_serial);
    ASSERT_FALSE(r.o2t_ids.empty());
    for (uint32_t id : r.o2t_ids) EXPECT_EQ(id, kO2tId);
    // Run at first, idle after the switch, nothing else.
    ASSERT_FALSE(r.o2t_run_idle.empty());
    EXPECT_EQ(r.o2t_run_idle.front(), 1u);
    EXPECT_EQ(r.o2t_run_idle.back(), 0u);
    // Every run value precedes every idle value: the header never returns to run after the switch.
    EXPECT_TRUE(std::is_partitioned(r.o2t_run_idle.begin(), r.o2t_run_idle.end(), [](uint32_t v) { return v == 1; }));
  }
  // Closing the session sends UnregisterSession, which the responder counts without replying.
  s->close();
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.unregistered, 1);
}

// The responder stops producing after its last production, as a target
// that timed the connection out: the exchange ends on that silence, long
// before its time is up.
TEST(EipsLoopback, ExchangeEndsWhenTheTargetFallsSilent) {
  Responder r;
  std::string error;
  auto s = Session::open({plat::kIpv4Loopback, r.tcp_port()}, 2000ms, &error);
  ASSERT_TRUE(s) << error;
  IoOptions o = exclusive_owner_options();
  o.end_on_silence = true;
  ForwardOpenReply reply;
  auto c = IoConnection::open(*s, o, &reply, &error);
  ASSERT_TRUE(c) << error;
  const auto t0 = std::chrono::steady_clock::now();
  // The producer stops after about 270 ms; with end_on_silence the exchange returns on that
  // silence, well before 20 s.
  const IoStats st = c->exchange(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(st.target_silent);
  EXPECT_EQ(st.received, kLastSeq - 1);
}

TEST(EipsLoopback, InputOnlySendsAHeartbeat) {
  Responder r;
  std::string error;
  auto s = Session::open({plat::kIpv4Loopback, r.tcp_port()}, 2000ms, &error);
  ASSERT_TRUE(s) << error;
  IoOptions o;
  o.kind = IoKind::kInputOnly;
  // Consumed point 152 shows up in the path as 0x98.
  o.path = {std::nullopt, 151, 152, 100, false, {}};
  o.o2t_size = 4;  // ignored: a heartbeat carries no data
  o.t2o_size = 2;
  o.local_address = plat::kIpv4Loopback;
  o.local_port = 0;
  ForwardOpenReply reply;
  auto c = IoConnection::open(*s, o, &reply, &error);
  ASSERT_TRUE(c) << error;
  const IoStats st = c->exchange(900ms, [&](const Production& p) {
    // Stopping at the third production leaves at least two received, the skipped sequence being 8.
    if (p.datagram.encap_sequence >= 3) c->control().stop();
  });
  EXPECT_GE(st.received, 2u);
  ASSERT_TRUE(c->close(*s, &error)) << error;
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.fo_o2t_params, 0x4802);  // sequence count only
  EXPECT_EQ(r.fo_path, (Bytes{0x20, 0x04, 0x24, 0x97, 0x2C, 0x98, 0x2C, 0x64}));
  ASSERT_FALSE(r.o2t_sizes.empty());
  for (size_t n : r.o2t_sizes) EXPECT_EQ(n, 20u);  // items and sequence count, nothing else
}

TEST(EipsLoopback, UnansweredRequestEndsAtTheTimeLimit) {
  Responder r;
  std::string error;
  // 200 ms is the time limit each request waits for its reply.
  auto s = Session::open({plat::kIpv4Loopback, r.tcp_port()}, 200ms, &error);
  ASSERT_TRUE(s) << error;
  const auto t0 = std::chrono::steady_clock::now();
  // Reset is sent as service 0x05, which the responder never answers; afterwards the session is
  // unusable and later requests fail at once.
  EXPECT_FALSE(s->reset(0, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_NE(error.find("no reply"), std::string::npos) << error;
  EXPECT_FALSE(s->usable());
  EXPECT_FALSE(s->get_attribute_single(1, 1, 1, &error));
}

TEST(EipsLoopback, RawBytesAndRefusedConnect) {
  // Held in an optional so the responder can be destroyed mid-test, closing its listener.
  std::optional<Responder> r(std::in_place);
  std::string error;
  auto s = Session::open({plat::kIpv4Loopback, r->tcp_port()}, 1000ms, &error, false);
  ASSERT_TRUE(s) << error;
  Bytes bogus(24, 0);
  // Command 0x99 has no case in answer(), so the default status-1 header comes back.
  bogus[0] = 0x99;
  ASSERT_TRUE(s->send_raw(bogus, &error)) << error;
  bool closed = true;
  const Bytes back = s->receive_raw(1000ms, &closed);
  EXPECT_FALSE(closed);
  ASSERT_EQ(back.size(), 24u);
  EXPECT_EQ(back[0], 0x99);
  EXPECT_EQ(back[8], 0x01);  // status: invalid command

  // The responder gone, its port refuses at once.
  const uint16_t port = r->tcp_port();
  // The session goes first so its stream is closed before the responder's threads are joined and
  // its listener closed.
  s.reset();
  r.reset();
  error.clear();
  EXPECT_FALSE(Session::open({plat::kIpv4Loopback, port}, 1000ms, &error));
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
}

TEST(EipsCli, CommandLinesAndAGetAgainstTheResponder) {
  struct Case {
    std::vector<const char*> argv;
    int status;
  } cases[] = {
      {{"x"}, 2},
      {{"x", "--help"}, 0},
      {{"x", "frobnicate", "1.2.3.4"}, 2},
      {{"x", "get", "1.2.3.4", "1", "1"}, 2},
      {{"x", "get", "1.2.3.999", "1", "1", "7"}, 2},
      {{"x", "set", "1.2.3.4", "1", "1", "7", "0g"}, 2},
      {{"x", "io", "1.2.3.4", "--config", "1"}, 2},
      {{"x", "io", "1.2.3.4", "--config", "1", "--consume", "2", "--produce", "3", "--o2t-size", "4", "--t2o-size",
        "4", "--rpi-ms", "0", "--seconds", "1"},
       2},
      {{"x", "list-identity", "--to", "1.2.3.4", "--broadcast", "1.2.3.255"}, 2},
      {{"x", "io", "1.2.3.4", "--config", "1", "--consume", "2", "--produce", "3", "--o2t-size", "4", "--t2o-size",
        "4", "--rpi-ms", "10", "--seconds", "1", "--key", "1:2:3"},
       2},
  };
  // Usage errors exit with 2 and help with 0; output is captured in string streams.
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(cli_main(static_cast<int>(c.argv.size()), c.argv.data(), out, err), c.status) << c.argv.size();
  }
  Responder r;
  const std::string port = std::to_string(r.tcp_port());
  std::vector<const char*> argv = {"x", "get", "127.0.0.1", "1", "1", "7", "--port", port.c_str()};
  std::ostringstream out, err;
  EXPECT_EQ(cli_main(static_cast<int>(argv.size()), argv.data(), out, err), 0) << err.str();
  // The reply data printed in hex: the length byte 04 and the characters of "vexa".
  EXPECT_NE(out.str().find("data: 04 76 65 78 61"), std::string::npos) << out.str();
  argv[1] = "set";
  // The value goes after the attribute id, before "--port".
  argv.insert(argv.begin() + 6, "0102");
  std::ostringstream out2, err2;
  EXPECT_EQ(cli_main(static_cast<int>(argv.size()), argv.data(), out2, err2), 1);
  EXPECT_NE(err2.str().find("attribute not settable"), std::string::npos) << err2.str();

  // A class-1 run of one second: the responder's 19 productions, the last
  // inputs and a clean close.
  std::vector<const char*> io = {"x", "io", "127.0.0.1", "--port", port.c_str(), "--config", "151", "--consume",
                                 "150", "--produce", "100", "--o2t-size", "4", "--t2o-size", "2", "--rpi-ms", "10",
                                 "--seconds", "1", "--local-port", "0", "--set", "01020304",
                                 "--key", "0x1234:12:0x42:+2.7", "--config-data", "AABBCC"};
  std::ostringstream out3, err3;
  EXPECT_EQ(cli_main(static_cast<int>(io.size()), io.data(), out3, err3), 0) << err3.str();
  // 19 productions of the 20, sequence 8 being the one missed.
  EXPECT_NE(out3.str().find("productions 19, missed 1"), std::string::npos) << out3.str();
  EXPECT_NE(out3.str().find("last inputs: 14 A5"), std::string::npos) << out3.str();
  EXPECT_NE(out3.str().find("connection closed"), std::string::npos) << out3.str();
  std::lock_guard lock(r.mutex);
  // The "+" on the key's major revision sets bit 0x80 (02 becomes 82); AABBCC becomes a 2-word
  // data segment padded with 00.
  EXPECT_EQ(r.fo_path, (Bytes{0x34, 0x04, 0x34, 0x12, 0x0C, 0x00, 0x42, 0x00, 0x82, 0x07, 0x20, 0x04, 0x24, 0x97,
                              0x2C, 0x96, 0x2C, 0x64, 0x80, 0x02, 0xAA, 0xBB, 0xCC, 0x00}));
}

}  // namespace
}  // namespace vexa::eips
