// Frames of an EtherNet/IP originator (scanner): the encapsulation header
// (TCP and UDP 44818), the common packet format items, CIP paths, explicit
// message requests and replies (Message Router), Unconnected_Send,
// Forward_Open / Large_Forward_Open / Forward_Close to the Connection
// Manager, and the class-1 I/O datagrams of UDP 2222.
//
// Pure encoders and decoders: no sockets, no clock. Every number is
// little-endian on the wire except the socket addresses of ListIdentity and
// of the sockaddr info items, which are in network order. IPv4 addresses are
// u32 values in host order (192.0.2.10 == 0xC000020A).
//
// Decoders never read outside the given bytes; bytes that do not match
// their layout yield an error naming the field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::eips {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kEncapPort = 44818;
inline constexpr uint16_t kIoPort = 2222;
inline constexpr size_t kEncapHeaderSize = 24;
// Largest encapsulation frame we accept (header + data).
inline constexpr size_t kMaxEncapFrame = 65535 + kEncapHeaderSize;

// Encapsulation commands.
inline constexpr uint16_t kCmdNop = 0x0000;
inline constexpr uint16_t kCmdListServices = 0x0004;
inline constexpr uint16_t kCmdListIdentity = 0x0063;
inline constexpr uint16_t kCmdListInterfaces = 0x0064;
inline constexpr uint16_t kCmdRegisterSession = 0x0065;
inline constexpr uint16_t kCmdUnRegisterSession = 0x0066;
inline constexpr uint16_t kCmdSendRRData = 0x006F;
inline constexpr uint16_t kCmdSendUnitData = 0x0070;

// Common packet format item types.
inline constexpr uint16_t kItemNullAddress = 0x0000;
inline constexpr uint16_t kItemListIdentity = 0x000C;
inline constexpr uint16_t kItemConnectedAddress = 0x00A1;
inline constexpr uint16_t kItemConnectedData = 0x00B1;
inline constexpr uint16_t kItemUnconnectedData = 0x00B2;
inline constexpr uint16_t kItemListServices = 0x0100;
inline constexpr uint16_t kItemSockaddrO2T = 0x8000;
inline constexpr uint16_t kItemSockaddrT2O = 0x8001;
inline constexpr uint16_t kItemSequencedAddress = 0x8002;

// CIP services.
inline constexpr uint8_t kSvcGetAttributesAll = 0x01;
inline constexpr uint8_t kSvcReset = 0x05;
inline constexpr uint8_t kSvcGetAttributeSingle = 0x0E;
inline constexpr uint8_t kSvcSetAttributeSingle = 0x10;
inline constexpr uint8_t kSvcForwardClose = 0x4E;
inline constexpr uint8_t kSvcUnconnectedSend = 0x52;
inline constexpr uint8_t kSvcForwardOpen = 0x54;
inline constexpr uint8_t kSvcLargeForwardOpen = 0x5B;
inline constexpr uint8_t kReplyBit = 0x80;

inline constexpr uint16_t kClassIdentity = 0x01;
inline constexpr uint16_t kClassAssembly = 0x04;
inline constexpr uint16_t kClassConnectionManager = 0x06;

// A decoder's result: the value, or the reason the bytes were refused.
template <typename T>
struct Decoded {
  std::optional<T> value;
  std::string error;  // empty when value is set
  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
};

// ---- encapsulation ---------------------------------------------------------------

struct EncapHeader {
  uint16_t command = 0;
  uint16_t length = 0;  // bytes of data after the header
  uint32_t session = 0;
  uint32_t status = 0;
  std::array<uint8_t, 8> context{};
  uint32_t options = 0;
};

struct EncapFrame {
  EncapHeader header;
  Bytes data;
};

Bytes encode_encap(uint16_t command, uint32_t session, std::span<const uint8_t> data,
                   const std::array<uint8_t, 8>& context = {}, uint32_t status = 0);
// Bytes that the first frame in `stream` takes: 0 while fewer than 24 bytes
// are there, else 24 + its length field.
size_t encap_frame_size(std::span<const uint8_t> stream);
// Exactly one frame: the length field must match the bytes given.
Decoded<EncapFrame> decode_encap(std::span<const uint8_t> frame);

// ---- common packet format ------------------------------------------------------

struct CpfItem {
  uint16_t type = 0;
  Bytes data;
  bool operator==(const CpfItem&) const = default;
};

Bytes encode_cpf(const std::vector<CpfItem>& items);
// Item count, then the items; every byte must belong to an item.
Decoded<std::vector<CpfItem>> decode_cpf(std::span<const uint8_t> in);

// A sockaddr info item's data (16 bytes, network order).
struct SockAddr {
  int16_t family = 2;
  uint16_t port = 0;
  uint32_t address = 0;
  bool operator==(const SockAddr&) const = default;
};
Bytes encode_sockaddr(const SockAddr& a);
Decoded<SockAddr> decode_sockaddr(std::span<const uint8_t> in);

// ---- discovery -----------------------------------------------------------------

struct Identity {
  uint16_t encap_version = 1;
  SockAddr socket;
  uint16_t vendor_id = 0;
  uint16_t device_type = 0;
  uint16_t product_code = 0;
  uint8_t major_revision = 0;
  uint8_t minor_revision = 0;
  uint16_t status = 0;
  uint32_t serial_number = 0;
  std::string product_name;  // at most 255 characters
  uint8_t state = 0;
  bool operator==(const Identity&) const = default;
};
Bytes encode_identity_item(const Identity& id);  // the item's data
Decoded<Identity> decode_identity_item(std::span<const uint8_t> item);
// The data of a ListIdentity reply: every item of type 0x0C decoded; other
// items are skipped.
Decoded<std::vector<Identity>> decode_list_identity(std::span<const uint8_t> data);

struct ServiceInfo {
  uint16_t type = kItemListServices;
  uint16_t version = 1;
  uint16_t capabilities = 0;
  std::string name;  // the 16-byte field up to its first NUL
};
Decoded<std::vector<ServiceInfo>> decode_list_services(std::span<const uint8_t> data);
// ListInterfaces: the items as they are.
Decoded<std::vector<CpfItem>> decode_list_interfaces(std::span<const uint8_t> data);

// RegisterSession data: protocol version 1, options 0.
Bytes register_session_data();

// ---- paths ---------------------------------------------------------------------

// Logical segment types.
enum class Logical : uint8_t { kClass = 0, kInstance = 1, kMember = 2, kConnectionPoint = 3, kAttribute = 4 };

// Appends a logical segment: the 8-bit form when the value fits in a byte
// and `wide` is false, else 16-bit (or 32-bit above 0xFFFF).
void append_logical(Bytes& path, Logical type, uint32_t value, bool wide = false);
// Class / instance [/ attribute].
Bytes make_path(uint32_t class_id, uint32_t instance, std::optional<uint32_t> attribute = std::nullopt,
                bool wide = false);

struct ElectronicKey {
  uint16_t vendor_id = 0;
  uint16_t device_type = 0;
  uint16_t product_code = 0;
  uint8_t major_revision = 0;  // 7 bits
  uint8_t minor_revision = 0;
  bool compatibility = false;
};
void append_key(Bytes& path, const ElectronicKey& key);
// Simple data segment: 0x80, word count, data padded to a whole word.
void append_data_segment(Bytes& path, std::span<const uint8_t> data);
// Port segment with a one-byte link address (ports 1..14).
void append_port(Bytes& path, uint8_t port, uint8_t link_address);

// ---- explicit messages ---------------------------------------------------------

// Message Router request: service, path size in words, path, data. The path
// must be a whole number of words (padded with a 0 byte otherwise).
Bytes encode_mr_request(uint8_t service, std::span<const uint8_t> path, std::span<const uint8_t> data);

struct MrReply {
  uint8_t service = 0;  // with the reply bit
  uint8_t general_status = 0;
  std::vector<uint16_t> additional_status;
  Bytes data;
  uint16_t extended_status() const { return additional_status.empty() ? 0 : additional_status[0]; }
};
Decoded<MrReply> decode_mr_reply(std::span<const uint8_t> in);

// The data of a SendRRData: interface handle 0, `timeout` seconds, a null
// address item, an unconnected data item holding `mr`, then `extra` items.
Bytes encode_send_rr_data(std::span<const uint8_t> mr, uint16_t timeout = 0, const std::vector<CpfItem>& extra = {});

struct RrReply {
  MrReply reply;
  std::vector<CpfItem> items;  // every item, the unconnected data item too
  const CpfItem* find(uint16_t type) const;
};
// The data of a SendRRData reply.
Decoded<RrReply> decode_send_rr_data(std::span<const uint8_t> data);

// Unconnected_Send to the Connection Manager around `mr`, with the route
// path to the target (port segments).
Bytes encode_unconnected_send(std::span<const uint8_t> mr, std::span<const uint8_t> route_path,
                              uint8_t priority_tick = 0x0A, uint8_t timeout_ticks = 0x0E);

// ---- connections ---------------------------------------------------------------

enum class ConnType : uint8_t { kNull = 0, kMulticast = 1, kPointToPoint = 2 };
enum class Priority : uint8_t { kLow = 0, kHigh = 1, kScheduled = 2, kUrgent = 3 };

struct NetParams {
  ConnType type = ConnType::kPointToPoint;
  Priority priority = Priority::kScheduled;
  bool variable = false;
  bool redundant_owner = false;
  uint16_t size = 0;  // bytes of the connected data item (9 bits in the 16-bit form)
  bool operator==(const NetParams&) const = default;
};
uint16_t net_params16(const NetParams& p);
uint32_t net_params32(const NetParams& p);
NetParams decode_net_params16(uint16_t v);
NetParams decode_net_params32(uint32_t v);

// The connection path: [electronic key] class 4, instance `config`,
// connection points `consumed` (O->T) and `produced` (T->O) [, data segment].
struct ConnectionPath {
  std::optional<ElectronicKey> key;
  uint32_t config = 0;
  uint32_t consumed = 0;
  uint32_t produced = 0;
  bool wide = false;  // 16-bit logical segments
  Bytes config_data;  // empty: no data segment
};
Bytes encode_connection_path(const ConnectionPath& p);

struct ForwardOpenRequest {
  bool large = false;  // Large_Forward_Open: 32-bit network connection parameters
  uint8_t priority_tick = 0x0A;
  uint8_t timeout_ticks = 0x0E;
  uint32_t o2t_id = 0;
  uint32_t t2o_id = 0;
  uint16_t serial = 0;
  uint16_t vendor_id = 0;
  uint32_t originator_serial = 0;
  uint8_t timeout_multiplier = 0;  // 0: x4, 1: x8, ... 7: x512
  uint32_t o2t_rpi_us = 0;
  NetParams o2t;
  uint32_t t2o_rpi_us = 0;
  NetParams t2o;
  uint8_t transport = 0x01;  // client, cyclic trigger, class 1
  Bytes path;
};
// The whole Message Router request to the Connection Manager.
Bytes encode_forward_open(const ForwardOpenRequest& r);
// The request data (after the Message Router header) of a Forward_Open of
// either size; `large` tells which.
Decoded<ForwardOpenRequest> decode_forward_open_data(std::span<const uint8_t> data, bool large);

struct ForwardOpenReply {
  bool ok = false;
  uint8_t general_status = 0;
  uint16_t extended_status = 0;
  uint32_t o2t_id = 0;  // success only
  uint32_t t2o_id = 0;
  uint16_t serial = 0;
  uint16_t vendor_id = 0;
  uint32_t originator_serial = 0;
  uint32_t o2t_api_us = 0;  // success only
  uint32_t t2o_api_us = 0;
  Bytes application_reply;
  uint8_t remaining_path_words = 0;  // failure only
};
// From the Message Router reply to a Forward_Open of either size.
Decoded<ForwardOpenReply> decode_forward_open_reply(const MrReply& mr);

struct ForwardCloseRequest {
  uint8_t priority_tick = 0x0A;
  uint8_t timeout_ticks = 0x0E;
  uint16_t serial = 0;
  uint16_t vendor_id = 0;
  uint32_t originator_serial = 0;
  Bytes path;
};
Bytes encode_forward_close(const ForwardCloseRequest& r);

struct ForwardCloseReply {
  bool ok = false;
  uint8_t general_status = 0;
  uint16_t extended_status = 0;
  uint16_t serial = 0;
  uint16_t vendor_id = 0;
  uint32_t originator_serial = 0;
};
Decoded<ForwardCloseReply> decode_forward_close_reply(const MrReply& mr);

// ---- class-1 I/O ---------------------------------------------------------------

struct IoDatagram {
  uint32_t connection_id = 0;
  uint32_t encap_sequence = 0;
  uint16_t cip_sequence = 0;
  std::optional<uint32_t> run_idle;  // the 32-bit header; bit 0 set: run
  Bytes data;
};
Bytes encode_io(const IoDatagram& d);
// `run_idle_header`: the connected data carries the 32-bit header after the
// sequence count.
Decoded<IoDatagram> decode_io(std::span<const uint8_t> in, bool run_idle_header);

// Text of a general status code ("success", "connection failure", ...).
std::string general_status_text(uint8_t status);
// "AA BB" hex pairs, and back (spaces, colons and dashes allowed between pairs).
std::string hex_text(std::span<const uint8_t> bytes);
std::optional<Bytes> parse_hex(std::string_view text);

}  // namespace vexa::eips
