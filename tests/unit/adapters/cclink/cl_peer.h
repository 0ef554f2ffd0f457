// The other side of a CC-Link IE Field Basic slave, for tests: a master's
// cyclic request encoder and response decoder, an SLMP tool's request
// encoder and answer decoder (written from the frame layouts: little-endian
// fields, IPv4 addresses as 32-bit values, MAC addresses last octet first),
// a fake interface table, and a rig that runs an engine on fake time and
// records every callback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "adapters/cclink/cl_slave.h"
#include "platform/plat_clock.h"

namespace vexa::test::cclink {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using vexa::plat::kNsPerMs;

// Builds and reads the frames a CC-Link IE Field Basic master and an SLMP tool exchange with the
// slave engine, and wraps the engine in a Rig for tests. Request goes through encode, and the
// engine's responses and answers go back through decode_response and decode_answer. The byte
// helpers le16, le32, rd16, rd32 and mac_wire hold the wire order for all of these. Rig owns the
// configuration, a FakeNetif, a FakeClock and the engine. Its callbacks append one text line per
// indication to calls, deliver and run_ms turn engine output into Sent records through collect,
// and take hands the accumulated calls to the test and empties the list.
inline void le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low byte first, as in le16: 0x12345678 becomes 78 56 34 12.
inline void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// at() is used, so reading past the end of a short frame throws std::out_of_range instead of
// reading past the buffer.
inline uint16_t rd16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
inline uint32_t rd32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
         (static_cast<uint32_t>(b.at(at + 2)) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}
// Writes octet 5 first: kToolMac goes out as 5E 4D 3C 2B 1A 00.
inline void mac_wire(Bytes& b, const Mac& mac) {
  for (int i = 5; i >= 0; --i) b.push_back(mac[i]);
}
// Inverse of mac_wire: the wire byte at + 5 becomes mac[0].
inline Mac rd_mac_wire(const Bytes& b, size_t at) {
  Mac mac{};
  for (int i = 0; i < 6; ++i) mac[i] = b.at(at + 5 - i);
  return mac;
}

// The first octet lands in the top byte: ip(192, 168, 0, 10) is 0xC0A8000A, which le32 sends as 0A
// 00 A8 C0.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

constexpr uint32_t kSlaveIp = ip(192, 168, 0, 10);
constexpr uint32_t kSlaveMask = ip(255, 255, 255, 0);
constexpr uint32_t kSlaveGateway = ip(192, 168, 0, 254);
constexpr uint32_t kSlaveIf = 2;
constexpr Mac kSlaveMac = {0x02, 0x00, 0x5E, 0x10, 0x44, 0x55};
constexpr uint32_t kNoIpIf = 3;       // an interface without an IPv4 address
constexpr uint32_t kMasterIp = ip(192, 168, 0, 1);
constexpr uint16_t kMasterPort = 50000;
constexpr uint32_t kOtherMasterIp = ip(192, 168, 0, 2);
constexpr uint32_t kOtherSlaveIp = ip(192, 168, 0, 20);
// A table entry for a station taken by the preceding slave's extra occupied stations.
constexpr uint32_t kUnused = 0xFFFFFFFF;  // "occupied by the slave listed before"

// ---- cyclic request (master to slave) -------------------------------------------

struct Request {
  uint16_t version = 2;
  // Bit 0 is set by default, which the run-state test reports as the master running.
  uint16_t notification_bits = 1;
  uint64_t clock = 0x0102030405060708;
  uint32_t master_ip = kMasterIp;
  uint8_t group = 1;
  uint16_t sequence = 1;
  uint16_t timeout_value = 0;
  uint16_t timeout_count = 0;
  uint16_t parameter_id = 0x1111;
  // Bit s − 1 is set for each station s in data exchange, and 0 means none.
  uint16_t cyclic_state = 0;
  // Entry i is station i + 1, and its size is the station count encoded. By default the slave
  // alone is at station 1.
  std::vector<uint32_t> stations{kSlaveIp};
  // RWw and RY of each station: filled with a byte derived from the station
  // number unless set here.
  std::map<unsigned, Bytes> rww, ry;
  uint16_t monitoring_timer = 0;

  // Marks station s as in data exchange.
  Request& active(unsigned s) {
    // Stations are 1-based: active(3) sets bit 2, value 0x0004.
    cyclic_state = static_cast<uint16_t>(cyclic_state | (1u << (s - 1)));
    return *this;
  }
};

// Station 3 gets RWw bytes 0x43 and RY bytes 0x83, so received data shows which station it came
// from.
inline uint8_t rww_fill(unsigned s) { return static_cast<uint8_t>(0x40 + s); }
inline uint8_t ry_fill(unsigned s) { return static_cast<uint8_t>(0x80 + s); }

// The fixed part is 67 bytes, and each station adds 76: a 4-byte address, 64 bytes of RWw and 8
// bytes of RY. The blocks are grouped by kind: all addresses, then all RWw, then all RY.
inline Bytes encode(const Request& r) {
  const unsigned n = static_cast<unsigned>(r.stations.size());
  Bytes b;
  b.push_back(0x50);
  b.push_back(0x00);
  b.push_back(0);     // network
  b.push_back(0xFF);  // station
  le16(b, 0x03FF);    // module I/O
  b.push_back(0);     // multidrop
  // The data length counts the bytes after the first 9. For one station it is 67 + 76 − 9 = 134,
  // which is 9 less than the 143-byte frame.
  le16(b, static_cast<uint16_t>(67 + 76 * n - 9));
  le16(b, r.monitoring_timer);
  le16(b, 0x0E70);
  le16(b, 0x0000);
  le16(b, r.version);
  le16(b, 0);
  le16(b, 0x0024);
  b.insert(b.end(), 14, 0);
  // Offset 35, the notification bits, which the engine checks against the version.
  le16(b, r.notification_bits);
  le16(b, 0);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(r.clock >> (8 * i)));
  // Offset 47, the master address that must match the datagram source. It is followed by group at
  // 51 and sequence at 53.
  le32(b, r.master_ip);
  b.push_back(r.group);
  b.push_back(0);
  le16(b, r.sequence);
  le16(b, r.timeout_value);
  le16(b, r.timeout_count);
  le16(b, r.parameter_id);
  // Offset 61, the station count, which the tests corrupt to check that it must agree with the
  // length.
  le16(b, static_cast<uint16_t>(n));
  le16(b, r.cyclic_state);
  le16(b, 0);
  for (uint32_t station : r.stations) le32(b, station);
  for (unsigned s = 1; s <= n; ++s) {
    auto it = r.rww.find(s);
    Bytes words = it != r.rww.end() ? it->second : Bytes(64, rww_fill(s));
    words.resize(64);
    b.insert(b.end(), words.begin(), words.end());
  }
  for (unsigned s = 1; s <= n; ++s) {
    auto it = r.ry.find(s);
    Bytes bits = it != r.ry.end() ? it->second : Bytes(8, ry_fill(s));
    bits.resize(8);
    b.insert(b.end(), bits.begin(), bits.end());
  }
  return b;
}

// ---- cyclic response (slave to master) -------------------------------------------

struct Response {
  // True only if the size matches and every fixed byte, reserved zero and the data length agree.
  // The other fields are read regardless.
  bool well_formed = false;  // fixed fields and length as laid out
  uint16_t end_code = 0;
  uint16_t version = 0;
  uint16_t cyclic_end_code = 0;
  uint16_t vendor_code = 0;
  uint32_t model_code = 0;
  uint16_t equipment_ver = 0;
  uint16_t app_status = 0;
  uint16_t error_code = 0;
  uint32_t local_info = 0;
  uint32_t slave_ip = 0;
  uint8_t group = 0;
  uint16_t sequence = 0;
  std::vector<Bytes> rwr, rx;  // per station
};

inline Response decode_response(const Bytes& b, unsigned stations) {
  Response r;
  // The size must be 59 + 72 × stations. A different size leaves every field zero and both vectors
  // empty.
  if (b.size() != 59 + 72 * stations) return r;
  // Checks the response subheader D0 00, the addressing fields, data length = size − 9, offset
  // 0x0028, zeros at 17..30, and the reserved fields at 33, 41 and 56.
  r.well_formed = b[0] == 0xD0 && b[1] == 0x00 && b[2] == 0 && b[3] == 0xFF && rd16(b, 4) == 0x03FF && b[6] == 0 &&
                  rd16(b, 7) == b.size() - 9 && rd16(b, 15) == 0x0028 &&
                  std::all_of(b.begin() + 17, b.begin() + 31, [](uint8_t v) { return v == 0; }) &&
                  rd16(b, 33) == 0 && rd16(b, 41) == 0 && b[56] == 0;
  r.end_code = rd16(b, 9);
  r.version = rd16(b, 11);
  r.cyclic_end_code = rd16(b, 13);
  r.vendor_code = rd16(b, 31);
  r.model_code = rd32(b, 35);
  r.equipment_ver = rd16(b, 39);
  r.app_status = rd16(b, 43);
  r.error_code = rd16(b, 45);
  r.local_info = rd32(b, 47);
  r.slave_ip = rd32(b, 51);
  r.group = b[55];
  r.sequence = rd16(b, 57);
  // All RWr blocks (64 bytes each) come first, then all RX blocks (8 bytes each). With two
  // stations, RX of station 2 starts at 59 + 128 + 8 = 195.
  for (unsigned s = 0; s < stations; ++s) {
    r.rwr.emplace_back(b.begin() + 59 + 64 * s, b.begin() + 59 + 64 * (s + 1));
    r.rx.emplace_back(b.begin() + 59 + 64 * stations + 8 * s, b.begin() + 59 + 64 * stations + 8 * (s + 1));
  }
  return r;
}

// ---- SLMP (tool to slave) ----------------------------------------------------------

struct SlmpHeader {
  uint16_t serial = 0x1234;
  uint16_t command = 0;
  uint16_t subcommand = 0;
  uint16_t monitoring_timer = 0;
  uint8_t network = 0;
  uint8_t station = 0xFF;
  uint16_t module_io = 0x03FF;
  uint8_t multidrop = 0;
  uint16_t reserved = 0;
  // The request subheader, a field so that tests can corrupt it.
  uint8_t subheader0 = 0x54;
  // Lets tests send a length off by any amount from the one computed.
  int data_length_delta = 0;  // added to the correct data length
};

// Layout: subheader, 0x00, serial, reserved, network, station, module I/O, multidrop, length at
// 11, timer, command, subcommand, then the data from offset 19.
inline Bytes slmp(const SlmpHeader& h, const Bytes& data) {
  Bytes b{h.subheader0, 0x00};
  le16(b, h.serial);
  le16(b, h.reserved);
  b.push_back(h.network);
  b.push_back(h.station);
  le16(b, h.module_io);
  b.push_back(h.multidrop);
  // The length counts the bytes after the length field: 6 for timer, command and subcommand, plus
  // the data. 19 + size − 13 is that count.
  le16(b, static_cast<uint16_t>(19 + data.size() - 13 + h.data_length_delta));
  le16(b, h.monitoring_timer);
  le16(b, h.command);
  le16(b, h.subcommand);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// Uses the default header, which makes a valid frame for a command and serial.
inline Bytes slmp(uint16_t command, const Bytes& data, uint16_t serial = 0x1234) {
  SlmpHeader h;
  h.command = command;
  h.serial = serial;
  return slmp(h, data);
}

constexpr Mac kToolMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr uint32_t kToolIp = ip(192, 168, 0, 100);
constexpr uint16_t kToolPort = 40000;

// The MAC goes last octet first, then an address size of 4 and the requester's IPv4 address.
inline Bytes node_search_data(const Mac& mac, uint32_t requester_ip) {
  Bytes d;
  mac_wire(d, mac);
  d.push_back(4);
  le32(d, requester_ip);
  return d;
}

struct SetIp {
  Mac requester_mac = kToolMac;
  uint32_t requester_ip = kToolIp;
  Mac target_mac = kSlaveMac;
  uint32_t new_ip = ip(10, 1, 2, 3);
  uint32_t new_mask = ip(255, 255, 0, 0);
};
// Two MAC, size and address groups (requester, then target) are followed by the new address and
// mask, and then fixed fill values for the fields the tests leave unchanged.
inline Bytes set_ip_data(const SetIp& s) {
  Bytes d;
  mac_wire(d, s.requester_mac);
  d.push_back(4);
  le32(d, s.requester_ip);
  mac_wire(d, s.target_mac);
  d.push_back(4);
  le32(d, s.new_ip);
  le32(d, s.new_mask);
  le32(d, 0xFFFFFFFF);  // default gateway
  d.push_back(0);       // host name size
  d.push_back(4);       // target IP size
  le32(d, 0xFFFFFFFF);
  le16(d, 0xFFFF);      // target port
  d.push_back(1);       // protocol
  return d;
}

// An SLMP answer: header checked, end code, data after the header.
struct Answer {
  bool well_formed = false;
  uint16_t serial = 0;
  uint16_t end_code = 0;
  Bytes data;  // from offset 15
};
// Frames shorter than the 15-byte header come back not well formed, with all fields zero.
inline Answer decode_answer(const Bytes& b) {
  Answer a;
  if (b.size() < 15) return a;
  // Checks the answer subheader D4 00, reserved 0, the addressing fields, and length = size − 13,
  // which counts the end code plus the data.
  a.well_formed = b[0] == 0xD4 && b[1] == 0x00 && rd16(b, 4) == 0 && b[6] == 0 && b[7] == 0xFF &&
                  rd16(b, 8) == 0x03FF && b[10] == 0 && rd16(b, 11) == b.size() - 13;
  a.serial = rd16(b, 2);
  a.end_code = rd16(b, 13);
  a.data.assign(b.begin() + 15, b.end());
  return a;
}

// ---- interfaces --------------------------------------------------------------------

class FakeNetif final : public cl_netif_t {
 public:
  // Two known interfaces: eth0 with the slave address, mask, gateway and MAC at kSlaveIf, and eth1
  // at kNoIpIf with only a name and a MAC set. Any other index is unknown.
  FakeNetif() {
    cl_netif_info_t eth;
    std::strcpy(eth.name, "eth0");
    eth.ipv4 = kSlaveIp;
    eth.netmask = kSlaveMask;
    eth.gateway = kSlaveGateway;
    std::memcpy(eth.mac, kSlaveMac.data(), 6);
    eth.has_mac = true;
    interfaces[kSlaveIf] = eth;
    cl_netif_info_t bare;
    std::strcpy(bare.name, "eth1");
    bare.has_mac = true;
    interfaces[kNoIpIf] = bare;
  }
  // Counts every call, including misses. For an unknown index it returns false and leaves info
  // untouched.
  bool lookup(uint32_t ifindex, cl_netif_info_t* info) override {
    ++lookups;
    auto it = interfaces.find(ifindex);
    if (it == interfaces.end()) return false;
    *info = it->second;
    return true;
  }
  std::map<uint32_t, cl_netif_info_t> interfaces;
  int lookups = 0;
};

// ---- the rig ------------------------------------------------------------------------

// One callback call, as text (compared whole in the tests).
using Calls = std::vector<std::string>;

// One datagram the engine asked to send, copied out of its output.
struct Sent {
  uint32_t from_ip = 0;
  uint16_t from_port = 0;
  uint32_t ifindex = 0;
  uint32_t to_ip = 0;
  uint16_t to_port = 0;
  Bytes data;
};

class Rig {
 public:
  // cb_arg holds this, and every static callback below reaches the rig through self(arg), so the
  // rig must stay where it is while the engine runs.
  explicit Rig(uint16_t occupied = 1, bool ip_setting_allowed = true) {
    cfg.vendor_code = 0x0ABC;
    cfg.model_code = 0x12345678;
    cfg.equipment_ver = 0x0003;
    cfg.num_occupied_stations = occupied;
    cfg.ip_setting_allowed = ip_setting_allowed;
    cfg.cb_arg = this;
    cfg.state_ind = [](cl_slave_t*, void* arg, cl_state_t state) {
      self(arg).calls.push_back("state " + std::to_string(state));
    };
    cfg.error_ind = [](cl_slave_t*, void* arg, cl_error_t type, uint32_t info, uint16_t value) {
      self(arg).calls.push_back("error " + std::to_string(type) + " " + hex(info) + " " + std::to_string(value));
    };
    cfg.connect_ind = [](cl_slave_t*, void* arg, uint32_t master, uint16_t group, uint16_t first) {
      self(arg).calls.push_back("connect " + hex(master) + " " + std::to_string(group) + " " + std::to_string(first));
    };
    cfg.disconnect_ind = [](cl_slave_t*, void* arg) { self(arg).calls.push_back("disconnect"); };
    // The three flags are written as 0/1 digits in the order connected, running, stopped: "master
    // 110 v2 b1" is connected and running, version 2, bits 1.
    cfg.master_state_ind = [](cl_slave_t*, void* arg, bool connected, bool running, bool stopped, uint16_t version,
                              uint16_t bits) {
      self(arg).calls.push_back("master " + std::to_string(connected) + std::to_string(running) +
                                std::to_string(stopped) + " v" + std::to_string(version) + " b" + std::to_string(bits));
    };
    // Snapshots RY (8 bytes) and RWw (64 bytes) per occupied station. Then, unless fill_inputs is
    // false, it writes RX 0xA0 + s and RWr 0xB0 + s for each zero-based station s.
    cfg.cyclic_ind = [](cl_slave_t* engine, void* arg) {
      Rig& rig = self(arg);
      rig.calls.push_back("cyclic");
      const unsigned m = rig.cfg.num_occupied_stations;
      rig.ry.assign(cl_slave_ry_area(engine), cl_slave_ry_area(engine) + 8 * m);
      rig.rww.assign(cl_slave_rww_area(engine), cl_slave_rww_area(engine) + 64 * m);
      if (!rig.fill_inputs) return;
      for (unsigned s = 0; s < m; ++s) {
        std::memset(cl_slave_rx_area(engine) + 8 * s, 0xA0 + s, 8);
        std::memset(cl_slave_rwr_area(engine) + 64 * s, 0xB0 + s, 64);
      }
    };
    cfg.cyclic_done_ind = [](cl_slave_t*, void* arg) { self(arg).calls.push_back("cyclic done"); };
    cfg.node_search_ind = [](cl_slave_t*, void* arg, const uint8_t* mac, uint32_t requester) {
      self(arg).calls.push_back("node search " + mac_text(mac) + " " + hex(requester));
    };
    cfg.set_ip_ind = [](cl_slave_t*, void* arg, const uint8_t* mac, uint32_t requester, uint32_t new_ip,
                        uint32_t mask, bool allowed, bool done) {
      self(arg).calls.push_back("set ip " + mac_text(mac) + " " + hex(requester) + " " + hex(new_ip) + " " +
                                hex(mask) + " " + std::to_string(allowed) + std::to_string(done));
    };
  }

  // Parameters behind the parameter callbacks: id → value and writable.
  // Writes and the window indications are recorded among the calls.
  void with_params() {
    cfg.param_size_cb = [](cl_slave_t*, void* arg, uint16_t id, uint16_t* size, bool* writable) {
      Rig& rig = self(arg);
      auto it = rig.params.find(id);
      // An unknown id answers −1, and size and writable are left unset.
      if (it == rig.params.end()) return -1;
      *size = static_cast<uint16_t>(it->second.first.size());
      *writable = it->second.second;
      return 0;
    };
    cfg.param_read_cb = [](cl_slave_t*, void* arg, uint16_t id, uint8_t* dst) {
      // at() throws for an id the size callback did not accept first.
      const Bytes& v = self(arg).params.at(id).first;
      std::copy(v.begin(), v.end(), dst);
      return 0;
    };
    cfg.param_write_cb = [](cl_slave_t*, void* arg, uint16_t id, uint16_t size, const uint8_t* src) {
      Rig& rig = self(arg);
      // A failing write stores nothing and records no call.
      if (rig.fail_writes) return -1;
      rig.params.at(id).first.assign(src, src + size);
      rig.calls.push_back("write " + hex(id) + " " + std::to_string(size));
      return 0;
    };
    cfg.param_write_start_ind = [](cl_slave_t*, void* arg) { self(arg).calls.push_back("write start"); };
    cfg.param_write_end_ind = [](cl_slave_t*, void* arg, bool flag) {
      self(arg).calls.push_back("write end " + std::to_string(flag));
    };
  }

  // Initialises with the current fake time. A failed ASSERT returns from start alone, so a caller
  // continues with a null engine.
  void start() {
    engine = cl_slave_init(cfg, netif, clock.now_ns());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(take(), Calls{"state 1"});
  }

  // Delivers a datagram now; returns what the engine sends.
  std::vector<Sent> deliver(uint16_t port, const Bytes& data, uint32_t source_ip, uint16_t source_port,
                            uint32_t ifindex = kSlaveIf) {
    cl_datagram_t d;
    d.port = port;
    d.source_ip = source_ip;
    d.source_port = source_port;
    // The destination is always the slave address, and only the source, port and interface vary.
    d.destination = kSlaveIp;
    d.ifindex = ifindex;
    d.data = data;
    return collect(cl_slave_deliver(engine.get(), d, clock.now_ns()));
  }
  std::vector<Sent> cyclic(const Request& r, uint32_t source_ip = kMasterIp, uint16_t port = kMasterPort) {
    return deliver(CL_CYCLIC_PORT, encode(r), source_ip, port);
  }
  std::vector<Sent> tool(const Bytes& frame, uint16_t port = CL_SLMP_PORT, uint32_t source_ip = kToolIp) {
    return deliver(port, frame, source_ip, kToolPort);
  }
  // Advances the time by `ms` in 1 ms ticks; returns what the ticks sent.
  std::vector<Sent> run_ms(uint64_t ms) {
    std::vector<Sent> all;
    for (uint64_t i = 0; i < ms; ++i) {
      clock.advance(kNsPerMs);
      for (Sent& s : collect(cl_slave_periodic(engine.get(), clock.now_ns()))) all.push_back(std::move(s));
    }
    return all;
  }
  // Besides the sends, records any address change and counts it. last_deadline is overwritten on
  // every deliver and tick, so it shows the most recent output.
  std::vector<Sent> collect(const cl_slave_output_t& out) {
    std::vector<Sent> sent;
    for (const cl_send_t& s : out.sends) {
      sent.push_back({s.from_ip, s.from_port, s.ifindex, s.to_ip, s.to_port, Bytes(s.data.begin(), s.data.end())});
    }
    if (out.ip_change != nullptr) {
      ip_change = *out.ip_change;
      ip_changes++;
    }
    last_deadline = out.next_deadline_ns;
    return sent;
  }
  // Swapping leaves calls empty, so the next take returns only later callbacks.
  Calls take() {
    Calls out;
    out.swap(calls);
    return out;
  }

  // Eight upper-case hex digits: kMasterIp becomes "C0A80001".
  static std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
  }
  // Prints the octets in array order, which is not the reversed wire order.
  static std::string mac_text(const uint8_t* mac) {
    char text[24];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
  }

  cl_slave_cfg_t cfg;
  FakeNetif netif;
  // Starts at 5000 ms, so times derived from the clock are not zero.
  vexa::plat::FakeClock clock{5000 * kNsPerMs};
  cl_slave_ptr engine;
  Calls calls;
  // When false, the cyclic callback leaves RX and RWr as the engine holds them.
  bool fill_inputs = true;
  // Only as large as the occupied stations.
  Bytes ry, rww;  // as the last cyclic_ind saw them
  // id → (value, writable), served by the callbacks set in with_params.
  std::map<uint16_t, std::pair<Bytes, bool>> params;
  bool fail_writes = false;
  cl_ip_change_t ip_change{};
  int ip_changes = 0;
  uint64_t last_deadline = 0;

 private:
  static Rig& self(void* arg) { return *static_cast<Rig*>(arg); }
};

}  // namespace vexa::test::cclink
