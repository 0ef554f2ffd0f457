// CC-Link adapter: an arbitrary device and bus configuration (slots,
// signals, map entries, slot map indexes) goes through the configuration
// checks; an accepted one runs a fresh engine behind the adapter's callbacks
// over a bounded core port, fed with well-formed cyclic requests carrying
// arbitrary link devices, raw datagrams and time steps. Every copy must stay
// inside the images and the stations' areas (checked here and by the
// sanitizers).
//
// Input: the configuration first
//   slots (1 byte, % 6), then per slot: counts (1 byte: inputs bits 0-1,
//   outputs bits 2-3), per signal: bitlength (1 byte), entry offset (1 byte),
//   bit_device (1 byte, bit 0), frame offset delta (1 byte, bit 7 set: the
//   signal is placed at that delta past the end instead of next);
//   slot_map_ix count (1 byte, % 8) and that many indexes; slot maps are one
//   per slot, in order, and lose their last entry when bit 4 of the counts
//   byte is set.
// then steps, each one byte and its operands:
//   0x00..0x3F  advance (byte + 1) ms and run the timers
//   0x40..0x7F  a cyclic request from the master: station list selector
//               (1 byte), notification bits (1 byte), then 8 RY and 64 RWw
//               bytes for every listed station (zeros when the input ends)
//   0x80..0xBF  a raw datagram on port (byte & 3): length (1 byte), bytes
//   0xC0..0xFF  set the slave error code (2 bytes)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "adapters/cclink/cclink_adapter.h"
#include "platform/plat.h"

namespace {

[[noreturn]] void broken() { __builtin_trap(); }

void quiet_log(uint8_t, const char*, ...) {}

constexpr uint32_t kSlaveIp = 0xC0A8000A;
constexpr uint32_t kMasterIp = 0xC0A80001;

class Netif final : public cl_netif_t {
 public:
  bool lookup(uint32_t ifindex, cl_netif_info_t* info) override {
    if (ifindex != 1) return false;
    *info = {};
    std::strcpy(info->name, "eth0");
    info->ipv4 = kSlaveIp;
    info->netmask = 0xFFFFFF00;
    const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x44, 0x55};
    std::memcpy(info->mac, mac, 6);
    info->has_mac = true;
    return true;
  }
};

// Images of exactly the sizes activation would compute; parameters refused.
class Port final : public vx::CorePort {
 public:
  std::vector<uint8_t> inputs, outputs, params;
  bool read_inputs(size_t, std::span<uint8_t>) override { return false; }
  bool write_outputs(size_t, std::span<const uint8_t>) override { return false; }
  int32_t param_read(uint16_t, uint16_t, uint16_t, uint8_t*) override { return -1; }
  int32_t param_write(uint16_t, uint16_t, uint16_t, const uint8_t*) override { return -1; }
  void set_running(bool) override {}
  void signal_new_outputs() override {}
  void request_inputs() override {}
  void send(const vx_message_t&) override {}
  void send_error(uint32_t) override {}
  void with_input_image(vexa::plat::FunctionRef<void(std::span<const uint8_t>)> access) override { access(inputs); }
  void with_output_image(vexa::plat::FunctionRef<void(std::span<uint8_t>)> access) override { access(outputs); }
  void with_param_image(vexa::plat::FunctionRef<void(std::span<uint8_t>)> access) override { access(params); }
};

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

void le16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A cyclic request laid out as the master sends it.
std::vector<uint8_t> cyclic_request(const std::vector<uint32_t>& stations, uint16_t bits, uint16_t active,
                                    uint16_t sequence, Reader& r) {
  const unsigned n = static_cast<unsigned>(stations.size());
  std::vector<uint8_t> b{0x50, 0x00, 0x00, 0xFF};
  le16(b, 0x03FF);
  b.push_back(0);
  le16(b, static_cast<uint16_t>(67 + 76 * n - 9));
  le16(b, 0);
  le16(b, 0x0E70);
  le16(b, 0);
  le16(b, 2);
  le16(b, 0);
  le16(b, 0x0024);
  b.insert(b.end(), 14, 0);
  le16(b, bits);
  le16(b, 0);
  b.insert(b.end(), 8, 0);
  le32(b, kMasterIp);
  b.push_back(1);
  b.push_back(0);
  le16(b, sequence);
  le16(b, 0);
  le16(b, 0);
  le16(b, 0);
  le16(b, static_cast<uint16_t>(n));
  le16(b, active);
  le16(b, 0);
  for (uint32_t s : stations) le32(b, s);
  for (unsigned i = 0; i < n * 64; ++i) b.push_back(r.byte());  // RWw
  for (unsigned i = 0; i < n * 8; ++i) b.push_back(r.byte());   // RY
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx_log = quiet_log;
  Reader r{data, size};

  vx_device_t device;
  vx_cclink_config_t config;
  const size_t slots = r.byte() % 6;
  device.n_slots = static_cast<uint16_t>(slots);
  device.slots.resize(slots);
  uint16_t in_data = 0, out_data = 0, in_count = 0, out_count = 0;
  for (size_t s = 0; s < slots; ++s) {
    const uint8_t counts = r.byte();
    vx_cclink_slot_map_t map;
    for (int dir = 0; dir < 2; ++dir) {
      const unsigned n = dir == 0 ? (counts & 3) : ((counts >> 2) & 3);
      std::vector<vx_signal_t>& signals = dir == 0 ? device.slots[s].inputs : device.slots[s].outputs;
      uint16_t& next = dir == 0 ? in_data : out_data;
      for (unsigned k = 0; k < n; ++k) {
        vx_signal_t sig;
        sig.bitlength = r.byte();
        const uint8_t offset = r.byte();
        const bool bit_device = (r.byte() & 1) != 0;
        const uint8_t delta = r.byte();
        const uint16_t bytes = vx_bytes_of_bits(sig.bitlength);
        sig.frame_offset = (delta & 0x80) != 0 ? static_cast<uint16_t>(next + (delta & 0x7F)) : next;
        next = static_cast<uint16_t>(next + bytes);
        signals.push_back(sig);
        (dir == 0 ? map.inputs : map.outputs).push_back({offset, bit_device});
      }
      (dir == 0 ? in_count : out_count) += static_cast<uint16_t>(n);
    }
    if ((counts & 0x10) != 0 && !map.inputs.empty()) map.inputs.pop_back();
    if ((counts & 0x10) != 0 && !map.outputs.empty()) map.outputs.pop_back();
    map.n_inputs = static_cast<uint16_t>(map.inputs.size());
    map.n_outputs = static_cast<uint16_t>(map.outputs.size());
    device.slots[s].n_inputs = static_cast<uint16_t>(device.slots[s].inputs.size());
    device.slots[s].n_outputs = static_cast<uint16_t>(device.slots[s].outputs.size());
    config.slot_maps.push_back(std::move(map));
  }
  config.n_slot_maps = static_cast<uint8_t>(config.slot_maps.size());
  const size_t n_ix = r.byte() % 8;
  for (size_t i = 0; i < n_ix; ++i) config.slot_map_ix.push_back(r.byte());
  config.n_slot_map_ix = static_cast<uint8_t>(config.slot_map_ix.size());

  std::optional<vx::cclink::Layout> layout = vx::cclink::make_layout(device, config, in_data, out_data);
  if (!layout) return 0;
  for (const auto* copies : {&layout->inputs, &layout->outputs}) {
    for (const vx::cclink::SignalCopy& c : *copies) {
      const size_t area = layout->stations * (c.bit_device ? 8u : 64u);
      const size_t image = copies == &layout->inputs ? in_data : out_data;
      if (size_t{c.area_offset} + c.size > area || size_t{c.image_offset} + c.size > image) broken();
    }
  }

  Port port;
  port.inputs.assign(in_data + in_count, 0x3C);
  port.outputs.assign(out_data + out_count, 0);
  Netif netif;
  vx::cclink::Adapter adapter(device, config, std::move(*layout), port, out_data);
  uint64_t now = 1'000'000'000;
  if (!adapter.start(netif, now)) broken();  // 1 to 4 stations are always accepted

  uint16_t sequence = 0;
  for (int steps = 0; steps < 256 && !r.empty(); ++steps) {
    const uint8_t op = r.byte();
    if (op < 0x40) {
      now += (op + 1u) * 1'000'000ull;
      adapter.periodic(now);
    } else if (op < 0x80) {
      const uint8_t selector = r.byte();
      const uint16_t bits = r.byte();
      std::vector<uint32_t> list;
      const unsigned before = selector & 3;  // other slaves first
      for (unsigned i = 0; i < before; ++i) list.push_back(0xC0A80014 + i);
      list.push_back(kSlaveIp);
      const unsigned own = ((selector >> 2) & 7) % 5;  // 0..4 stations claimed
      for (unsigned i = 1; i < own; ++i) list.push_back(0xFFFFFFFF);
      const uint16_t active = (selector & 0x20) != 0 ? 0xFFFF : 0;
      const std::vector<uint8_t> frame = cyclic_request(list, bits, active, ++sequence, r);
      cl_datagram_t d;
      d.port = CL_CYCLIC_PORT;
      d.source_ip = kMasterIp;
      d.source_port = 50000;
      d.destination = kSlaveIp;
      d.ifindex = 1;
      d.data = frame;
      adapter.deliver(d, now);
      adapter.raise_events();
    } else if (op < 0xC0) {
      static constexpr uint16_t kPorts[4] = {CL_CYCLIC_PORT, CL_SLMP_PORT, CL_SLMP_ALT_PORT, CL_SLMP_PORT};
      const size_t length = std::min<size_t>(r.byte(), r.size - std::min(r.at, r.size));
      const std::vector<uint8_t> bytes(data + r.at, data + r.at + length);
      r.at += length;
      cl_datagram_t d;
      d.port = kPorts[op & 3];
      d.source_ip = kMasterIp;
      d.source_port = 50000;
      d.destination = kSlaveIp;
      d.ifindex = 1;
      d.data = bytes;
      adapter.deliver(d, now);
      adapter.raise_events();
    } else {
      const uint16_t code = static_cast<uint16_t>(r.byte() | (r.byte() << 8));
      adapter.set_error_code(code);
    }
  }
  return 0;
}
