/*
 * Parses and builds class-1 I/O datagrams in the common packet format. parse_io_datagram picks the
 * sequenced address and connected data items out of what parse_cpf returns, and build_io_datagram
 * writes exactly those two items. split_run_idle is a separate step the caller applies to the
 * payload of connections that carry a run/idle header.
 */
#include "stacks/enip/enip_io.h"

#include "stacks/enip/enip_cpf.h"
#include "stacks/enip/enip_encap.h"
#include "stacks/enip/enip_wire.h"

namespace enip {

bool parse_io_datagram(std::span<const uint8_t> datagram, IoDatagram* out) {
  Cpf cpf;
  if (parse_cpf(datagram, &cpf) != kEncapSuccess) return false;
  const CpfItem* address = cpf.find(kItemSequencedAddress);
  const CpfItem* data = cpf.find(kItemConnectedData);
  // The address item holds the connection id and then the sequence number, 4 bytes each; the data
  // item begins with the 2-byte CIP sequence count.
  if (address == nullptr || data == nullptr || address->data.size() != 8 || data->data.size() < 2) return false;
  out->connection_id = get32(address->data.data());
  out->encap_sequence = get32(address->data.data() + 4);
  out->cip_sequence = get16(data->data.data());
  // payload is a view into datagram, not a copy.
  out->payload = data->data.subspan(2);
  return true;
}

bool split_run_idle(std::span<const uint8_t> payload, uint32_t* header, std::span<const uint8_t>* data) {
  if (payload.size() < kRunIdleSize) return false;
  *header = get32(payload.data());
  *data = payload.subspan(kRunIdleSize);
  return true;
}

size_t build_io_datagram(std::span<uint8_t> out, uint32_t connection_id, uint32_t encap_sequence,
                         uint16_t cip_sequence, std::span<const uint8_t> data, const uint32_t* run_idle) {
  // The item length covers the sequence count, the optional header and the data: 10 data bytes
  // with a header give 16.
  const size_t length = 2 + (run_idle ? kRunIdleSize : 0) + data.size();
  if (length > 0xFFFF) return 0;
  Writer w(out);
  // Item count: this datagram always has two items.
  w.u16(2);
  w.u16(kItemSequencedAddress);
  w.u16(8);
  w.u32(connection_id);
  w.u32(encap_sequence);
  w.u16(kItemConnectedData);
  w.u16(static_cast<uint16_t>(length));
  w.u16(cip_sequence);
  if (run_idle) w.u32(*run_idle);
  w.bytes(data);
  return w.result();
}

}  // namespace enip
