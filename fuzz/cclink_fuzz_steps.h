// Shared driver of the CC-Link IE Field Basic fuzz targets: a fresh slave
// engine, fake time and fake interfaces per input, the input read as a
// sequence of steps, and checks on everything the engine sends.
//
// Steps, each one byte followed by its operands (the input ends the run):
//   0x00..0x3F  advance the time by (byte + 1)² ms (1 ms to 4.1 s), then
//               run the timers (cl_slave_periodic)
//   0x40..0x9F  deliver a datagram: source selector (1 byte: address, port
//               and arrival interface from a table), length (2 bytes,
//               little-endian; capped at what is left), the bytes; the
//               local port is ports[byte & 3] of the target
//   0xA0..0xBF  finish a pending address change, successfully when bit 0 is set
//   0xC0..0xFF  set the slave error code (2 bytes)
// The same input always gives the same run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "adapters/cclink/cl_slave.h"

namespace cclink_fuzz {

[[noreturn]] inline void broken(const char*) { __builtin_trap(); }

constexpr uint32_t kSlaveIp = 0xC0A8000A;  // 192.168.0.10 on interface 1
constexpr uint16_t kOccupied = 2;

class Netif final : public cl_netif_t {
 public:
  bool lookup(uint32_t ifindex, cl_netif_info_t* info) override {
    *info = {};
    if (ifindex == 1) {
      std::strcpy(info->name, "eth0");
      info->ipv4 = kSlaveIp;
      info->netmask = 0xFFFFFF00;
      info->gateway = 0xC0A800FE;
      const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x44, 0x55};
      std::memcpy(info->mac, mac, 6);
      info->has_mac = true;
      return true;
    }
    if (ifindex == 2) {  // no IPv4 address
      std::strcpy(info->name, "eth1");
      info->has_mac = true;
      return true;
    }
    return false;
  }
};

struct Source {
  uint32_t ip;
  uint16_t port;
  uint32_t ifindex;
};
constexpr Source kSources[] = {
    {0xC0A80001, 50000, 1},  // the master
    {0xC0A80002, 50001, 1},  // a second master
    {0xC0A80064, 40000, 1},  // an engineering tool
    {0x00000000, 1, 1},      // no source address
    {0xC0A80001, 50000, 2},  // on an interface without an address
    {0xC0A80001, 50000, 9},  // on an unknown interface
};

// Parameters: id, size, writable.
struct Param {
  uint16_t id;
  uint16_t size;
  bool writable;
};
constexpr Param kParams[] = {{0x0001, 1, true}, {0x1003, 2, true}, {0x2005, 4, false}, {0x3000, 1400, true}};
constexpr size_t kParamBytes = 1 + 2 + 4 + 1400;

struct Run {
  Netif netif;
  cl_slave_cfg_t cfg;
  std::array<uint8_t, kParamBytes> values{};
  bool window = false;

  static Run& of(void* arg) { return *static_cast<Run*>(arg); }
  static const Param* find(uint16_t id, size_t* offset) {
    size_t at = 0;
    for (const Param& p : kParams) {
      if (p.id == id) {
        *offset = at;
        return &p;
      }
      at += p.size;
    }
    return nullptr;
  }

  Run() {
    cfg.vendor_code = 0x0ABC;
    cfg.model_code = 0x12345678;
    cfg.equipment_ver = 3;
    cfg.num_occupied_stations = kOccupied;
    cfg.ip_setting_allowed = true;
    cfg.cb_arg = this;
    cfg.cyclic_ind = [](cl_slave_t* engine, void*) {
      std::memset(cl_slave_rx_area(engine), 0x5A, 8 * kOccupied);
      std::memset(cl_slave_rwr_area(engine), 0xA5, 64 * kOccupied);
      volatile uint8_t sink =
          cl_slave_ry_area(engine)[8 * kOccupied - 1] ^ cl_slave_rww_area(engine)[64 * kOccupied - 1];
      (void)sink;
    };
    cfg.param_size_cb = [](cl_slave_t*, void*, uint16_t id, uint16_t* size, bool* writable) {
      size_t offset = 0;
      const Param* p = find(id, &offset);
      if (p == nullptr) return -1;
      *size = p->size;
      *writable = p->writable;
      return 0;
    };
    cfg.param_read_cb = [](cl_slave_t*, void* arg, uint16_t id, uint8_t* dst) {
      size_t offset = 0;
      const Param* p = find(id, &offset);
      if (p == nullptr) broken("read of an id the size callback refused");
      std::memcpy(dst, of(arg).values.data() + offset, p->size);
      return 0;
    };
    cfg.param_write_cb = [](cl_slave_t*, void* arg, uint16_t id, uint16_t size, const uint8_t* src) {
      size_t offset = 0;
      const Param* p = find(id, &offset);
      if (p == nullptr || !p->writable || size != p->size) broken("write the engine should have refused");
      if (!of(arg).window) broken("write outside the window");
      std::memcpy(of(arg).values.data() + offset, src, size);
      return 0;
    };
    cfg.param_write_start_ind = [](cl_slave_t*, void* arg) { of(arg).window = true; };
    cfg.param_write_end_ind = [](cl_slave_t*, void* arg, bool) { of(arg).window = false; };
  }
};

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline void check(const cl_slave_output_t& out, cl_slave_t* engine) {
  for (const cl_send_t& s : out.sends) {
    const size_t size = s.data.size();
    if (size == 0 || size > 1500) broken("datagram size");
    if (s.from_port == CL_CYCLIC_PORT) {
      if (size != 59u + 72u * kOccupied || s.data[0] != 0xD0 || get16(s.data.data() + 7) != size - 9) {
        broken("cyclic response layout");
      }
    } else {
      if (size < 15 || s.data[0] != 0xD4 || get16(s.data.data() + 11) != size - 13) broken("SLMP answer layout");
    }
  }
  const cl_state_t state = cl_slave_state(engine);
  if (state != CL_STATE_WAIT_MASTER && state != CL_STATE_CYCLIC) broken("state");
}

inline void run(const uint8_t* data, size_t size, const std::array<uint16_t, 4>& ports) {
  Run r;
  uint64_t now = 1000ull * 1000 * 1000;
  cl_slave_ptr engine = cl_slave_init(r.cfg, r.netif, now);
  if (!engine) broken("init");
  size_t pos = 0;
  auto take = [&](size_t n) -> const uint8_t* {
    if (size - pos < n) return nullptr;
    const uint8_t* p = data + pos;
    pos += n;
    return p;
  };
  while (pos < size) {
    const uint8_t op = data[pos++];
    if (op < 0x40) {
      now += uint64_t{op + 1u} * (op + 1u) * 1000 * 1000;
      check(cl_slave_periodic(engine.get(), now), engine.get());
    } else if (op < 0xA0) {
      const uint8_t* selector = take(1);
      const uint8_t* length = take(2);
      if (selector == nullptr || length == nullptr) break;
      size_t n = get16(length);
      if (n > size - pos) n = size - pos;
      const Source& source = kSources[*selector % (sizeof kSources / sizeof kSources[0])];
      cl_datagram_t d;
      d.port = ports[op & 3];
      d.source_ip = source.ip;
      d.source_port = source.port;
      d.destination = kSlaveIp;
      d.ifindex = source.ifindex;
      d.data = std::span<const uint8_t>(data + pos, n);
      pos += n;
      check(cl_slave_deliver(engine.get(), d, now), engine.get());
    } else if (op < 0xC0) {
      check(cl_slave_ip_change_done(engine.get(), (op & 1) != 0, now), engine.get());
    } else {
      const uint8_t* code = take(2);
      if (code == nullptr) break;
      cl_slave_set_error_code(engine.get(), get16(code));
    }
  }
}

}  // namespace cclink_fuzz
