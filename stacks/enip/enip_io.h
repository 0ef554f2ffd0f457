// Class-1 I/O datagrams (UDP 2222): a common packet format with a sequenced
// address item (connection id, encapsulation sequence number) and a
// connected data item (CIP sequence count, then the connection's data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace enip {

struct IoDatagram {
  uint32_t connection_id = 0;
  uint32_t encap_sequence = 0;
  uint16_t cip_sequence = 0;
  std::span<const uint8_t> payload;  // after the CIP sequence count
};

// False unless the datagram is a common packet format holding a sequenced
// address item of 8 bytes and a connected data item of at least 2 (other
// items, such as socket addresses, are passed over).
bool parse_io_datagram(std::span<const uint8_t> datagram, IoDatagram* out);

// The 32-bit run/idle header that starts O->T data of an exclusive-owner
// connection; bit 0 set is run.
constexpr uint32_t kRunIdleRun = 0x00000001;
constexpr size_t kRunIdleSize = 4;
// False when the payload is shorter than the header.
bool split_run_idle(std::span<const uint8_t> payload, uint32_t* header, std::span<const uint8_t>* data);

// A produced datagram; `run_idle` (when given) goes before the data.
// Returns its size or 0 when `out` is too small.
size_t build_io_datagram(std::span<uint8_t> out, uint32_t connection_id, uint32_t encap_sequence,
                         uint16_t cip_sequence, std::span<const uint8_t> data, const uint32_t* run_idle = nullptr);

}  // namespace enip
