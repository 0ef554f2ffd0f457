// The common packet format: an item count and typed items, carried by
// SendRRData / SendUnitData (after the interface handle and time-out), by the
// ListIdentity / ListServices replies and by class-1 I/O datagrams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace enip {

// Item types.
constexpr uint16_t kItemNullAddress = 0x0000;
constexpr uint16_t kItemListIdentity = 0x000C;
constexpr uint16_t kItemConnectedAddress = 0x00A1;
constexpr uint16_t kItemConnectedData = 0x00B1;
constexpr uint16_t kItemUnconnectedData = 0x00B2;
constexpr uint16_t kItemListServices = 0x0100;
constexpr uint16_t kItemSockaddrOT = 0x8000;
constexpr uint16_t kItemSockaddrTO = 0x8001;
constexpr uint16_t kItemSequencedAddress = 0x8002;

struct CpfItem {
  uint16_t type = 0;
  std::span<const uint8_t> data;
};

// Requests carry an address, a data item and at most the two socket-address
// items; more is refused.
constexpr size_t kMaxCpfItems = 4;

struct Cpf {
  size_t count = 0;
  std::array<CpfItem, kMaxCpfItems> items{};
  // The first item of `type`, or nullptr.
  const CpfItem* find(uint16_t type) const;
};

// Item count and items, which must fill `bytes` exactly. kEncapSuccess or
// kEncapIncorrectData (count above kMaxCpfItems, an item running past the
// end, bytes left over).
uint32_t parse_cpf(std::span<const uint8_t> bytes, Cpf* out);

// The data of SendRRData / SendUnitData.
struct RRData {
  uint32_t interface_handle = 0;  // 0 for CIP
  uint16_t timeout = 0;
  Cpf cpf;
};
// As parse_cpf after the 6 leading bytes (fewer: kEncapIncorrectData).
uint32_t parse_rr_data(std::span<const uint8_t> data, RRData* out);

// Writes the count and items; returns the size or 0 when `out` is too small.
size_t build_cpf(std::span<uint8_t> out, std::span<const CpfItem> items);
// Interface handle, time-out, count and items.
size_t build_rr_data(std::span<uint8_t> out, std::span<const CpfItem> items, uint32_t interface_handle = 0,
                     uint16_t timeout = 0);

// A socket-address item's data (16 bytes, big-endian): family 2, port,
// IPv4 address (host order here), 8 zero bytes.
struct Sockaddr {
  uint16_t family = 2;
  uint16_t port = 0;
  uint32_t ip = 0;
};
constexpr size_t kSockaddrSize = 16;
bool parse_sockaddr(std::span<const uint8_t> data, Sockaddr* out);  // false unless 16 bytes, family 2
size_t put_sockaddr(std::span<uint8_t> out, const Sockaddr& addr);

}  // namespace enip
