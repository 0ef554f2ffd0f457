// mDNS responder: arbitrary bytes as a received datagram. The first byte
// picks the sender (multicast querier on port 5353, one-shot querier on
// another port, IPv6) and which addresses the responder knows; the rest is
// the datagram. A fresh responder per input. Every packet it sends must fit
// the answer buffer and start with a response header.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "services/mdns_responder.h"
#include "services/mdns_wire.h"

namespace {

using namespace vexa::mdns;

ServiceConfig config(uint8_t selector) {
  ServiceConfig c;
  c.service = (selector & 0x10) != 0 ? "_modbus._tcp.local" : "_modbus._tcp.local.";
  c.host = (selector & 0x20) != 0 ? "PLC7" : "";
  c.port = 502;
  if ((selector & 0x04) != 0) c.ipv4 = std::array<uint8_t, 4>{192, 0, 2, 10};
  if ((selector & 0x08) != 0) {
    c.ipv6 = std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  }
  c.txt = {{"model-port", "8080"}, {"model-path", "/model.json"}};
  return c;
}

Endpoint source(uint8_t selector) {
  switch (selector & 0x03) {
    case 0: return Endpoint::v4({192, 0, 2, 20}, kPort);
    case 1: return Endpoint::v4({192, 0, 2, 20}, 40000);
    case 2: return Endpoint::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, kPort, 2);
    default: return Endpoint::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0, 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::span<const uint8_t> datagram(data + 1, size - 1);
  const Responder responder(config(selector));
  for (const Packet& packet : responder.answer(datagram, source(selector))) {
    if (packet.bytes.size() < 12 || packet.bytes.size() > kAnswerBufferSize) abort();
    if (packet.bytes[2] != 0x84 || packet.bytes[3] != 0x00) abort();
    // What the responder sends, it can read back: one question at most.
    size_t offset = 12;
    WireName name;
    if (packet.bytes[5] == 1 && !read_name(packet.bytes, offset, name)) abort();
  }
  // Every name position of the datagram, read on its own.
  WireName name;
  for (size_t at = 0; at < datagram.size() && at < 64; ++at) {
    size_t offset = at;
    if (read_name(datagram, offset, name) && (offset > datagram.size() || name.size() > kMaxNameLength)) abort();
  }
  return 0;
}
