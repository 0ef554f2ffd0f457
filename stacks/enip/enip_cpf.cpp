/*
 * Parses and builds the common packet format, an item count followed by typed, length-prefixed
 * items, with or without the SendRRData interface handle and time-out in front, plus the 16-byte
 * socket-address item data. Parsed items are views into the input bytes, so those bytes must
 * outlive the Cpf.
 */
#include "stacks/enip/enip_cpf.h"

#include "stacks/enip/enip_encap.h"
#include "stacks/enip/enip_wire.h"

namespace enip {

const CpfItem* Cpf::find(uint16_t type) const {
  for (size_t i = 0; i < count; ++i) {
    if (items[i].type == type) return &items[i];
  }
  return nullptr;
}

uint32_t parse_cpf(std::span<const uint8_t> bytes, Cpf* out) {
  Reader r(bytes);
  *out = Cpf{};
  const uint16_t count = r.u16();
  // Checking the count against kMaxCpfItems before the loop keeps every index inside the fixed
  // items array.
  if (!r.ok() || count > kMaxCpfItems) return kEncapIncorrectData;
  for (uint16_t i = 0; i < count; ++i) {
    CpfItem item;
    item.type = r.u16();
    const uint16_t length = r.u16();
    item.data = r.bytes(length);
    if (!r.ok()) return kEncapIncorrectData;
    out->items[i] = item;
  }
  if (!r.at_end()) return kEncapIncorrectData;
  // The count is set only after every item and the exact end are verified, so a failed parse
  // leaves count at 0 even when some items were filled.
  out->count = count;
  return kEncapSuccess;
}

uint32_t parse_rr_data(std::span<const uint8_t> data, RRData* out) {
  Reader r(data);
  *out = RRData{};
  const uint32_t handle = r.u32();
  const uint16_t timeout = r.u16();
  if (!r.ok()) return kEncapIncorrectData;
  const uint32_t status = parse_cpf(r.rest(), &out->cpf);
  if (status != kEncapSuccess) return status;
  // Handle and time-out are stored only after the items parse, so on failure they stay zero.
  out->interface_handle = handle;
  out->timeout = timeout;
  return kEncapSuccess;
}

namespace {
void put_items(Writer& w, std::span<const CpfItem> items) {
  w.u16(static_cast<uint16_t>(items.size()));
  for (const CpfItem& item : items) {
    // The item length is a 16-bit field, so a larger item fails the writer rather than writing a
    // truncated length.
    if (item.data.size() > 0xFFFF) {
      w.fail();  // a length that cannot be encoded
      return;
    }
    w.u16(item.type);
    w.u16(static_cast<uint16_t>(item.data.size()));
    w.bytes(item.data);
  }
}
}  // namespace

size_t build_cpf(std::span<uint8_t> out, std::span<const CpfItem> items) {
  Writer w(out);
  if (items.size() > 0xFFFF) return 0;
  put_items(w, items);
  return w.result();
}

size_t build_rr_data(std::span<uint8_t> out, std::span<const CpfItem> items, uint32_t interface_handle,
                     uint16_t timeout) {
  Writer w(out);
  if (items.size() > 0xFFFF) return 0;
  w.u32(interface_handle);
  w.u16(timeout);
  put_items(w, items);
  return w.result();
}

bool parse_sockaddr(std::span<const uint8_t> data, Sockaddr* out) {
  if (data.size() != kSockaddrSize) return false;
  Reader r(data);
  Sockaddr a;
  a.family = r.u16be();
  a.port = r.u16be();
  a.ip = r.u32be();
  // Only the family is checked: the 8 trailing bytes are not read, and `out` is left untouched on
  // failure.
  if (a.family != 2) return false;
  *out = a;
  return true;
}

size_t put_sockaddr(std::span<uint8_t> out, const Sockaddr& addr) {
  Writer w(out);
  w.u16be(addr.family);
  w.u16be(addr.port);
  w.u32be(addr.ip);
  w.zeros(8);
  return w.result();
}

}  // namespace enip
