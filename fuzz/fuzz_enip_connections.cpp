// The class-1 connection layer with a fresh set of connections per input:
// the input is a script of Forward_Opens (their data parsed by the codec, so
// that any request that parses reaches the layer), Forward_Closes, I/O
// datagrams from one of two senders, time advances and close-all. Each
// production must lie within its buffer and name a known connection;
// nothing may fault or leak.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "stacks/enip/enip_cm.h"
#include "stacks/enip/enip_connections.h"
#include "stacks/enip/enip_io.h"

using namespace enip;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Hooks : ConnectionHooks {
  std::map<uint16_t, std::vector<uint8_t>> assemblies = {
      {150, std::vector<uint8_t>(4)}, {100, std::vector<uint8_t>(3)}, {151, std::vector<uint8_t>(3)},
      {152, {}}, {153, {}}};
  size_t open = 0;
  std::optional<std::span<uint8_t>> assembly(uint16_t instance) override {
    auto it = assemblies.find(instance);
    if (it == assemblies.end()) return std::nullopt;
    return std::span<uint8_t>(it->second);
  }
  void data_received(uint16_t) override {}
  bool before_send(uint16_t) override { return true; }
  void connection_event(uint16_t, uint16_t, ConnectionEvent event) override {
    if (event == ConnectionEvent::kOpened) {
      ++open;
    } else {
      check(open > 0);
      --open;
    }
  }
  void run_idle_changed(uint32_t) override {}
};

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::span<const uint8_t> chunk() {
    const size_t n = std::min<size_t>(byte(), size - at);
    std::span<const uint8_t> s(data + at, n);
    at += n;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Hooks hooks;
  Connections connections(hooks, ConnectionLimits{4, 1000, 10'000'000});
  connections.set_unique_id(0x5A5A);
  connections.set_local_address(0xC0A80005, 0xFFFFFF00);
  connections.configure({PointKind::kExclusiveOwner, 150, 100, 151});
  connections.configure({PointKind::kInputOnly, 152, 100, 151});
  connections.configure({PointKind::kListenOnly, 153, 100, 151});
  std::vector<uint8_t> reply(256);
  uint64_t now = 0;
  Script s{data, size};
  while (s.more()) {
    const uint8_t op = s.byte();
    const uint32_t sender = (op & 1) ? 0xC0A8000A : 0xC0A8000B;
    switch (op >> 5) {
      case 0:
      case 1: {
        ForwardOpen q;
        if (parse_forward_open(s.chunk(), (op & 2) != 0, &q).ok()) {
          const auto r = connections.forward_open(q, sender, 2222, now, reply);
          check(r.size > 0 && r.size <= reply.size());
        }
        break;
      }
      case 2: {
        ForwardClose q;
        if (parse_forward_close(s.chunk(), &q).ok()) check(connections.forward_close(q, sender, reply) > 0);
        break;
      }
      case 3:
      case 4:
        connections.receive(s.chunk(), sender, now);
        break;
      case 5:
        now += uint64_t{s.byte()} * 250'000;
        break;
      case 6:
        connections.close_all();
        check(connections.open_count() == 0);
        break;
      default:
        break;
    }
    for (const IoSend& send : connections.service(now)) {
      IoDatagram io;
      check(parse_io_datagram(send.data, &io));
      check(io.payload.size() == 3);
    }
    check(hooks.open == connections.open_count());
    check(connections.open_count() <= 4);
  }
  return 0;
}
