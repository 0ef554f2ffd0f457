// Encapsulation of EtherNet/IP (TCP and UDP port 44818): the 24-byte header,
// TCP framing, the requests' own data and the replies the target builds
// itself (RegisterSession, ListServices, ListIdentity, ListInterfaces and
// the error reply).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace enip {

constexpr uint16_t kEncapPort = 44818;
constexpr uint16_t kIoPort = 2222;
constexpr size_t kEncapHeaderSize = 24;
// Largest data part we take (and build): a Large_Forward_Open or an explicit
// message of a few thousand bytes fits; anything longer is refused as
// kEncapInvalidLength. A TCP receive buffer of kEncapMaxFrame holds any frame.
constexpr size_t kEncapMaxData = 4096;
constexpr size_t kEncapMaxFrame = kEncapHeaderSize + kEncapMaxData;

// Commands.
constexpr uint16_t kCmdNop = 0x0000;
constexpr uint16_t kCmdListServices = 0x0004;
constexpr uint16_t kCmdListIdentity = 0x0063;
constexpr uint16_t kCmdListInterfaces = 0x0064;
constexpr uint16_t kCmdRegisterSession = 0x0065;
constexpr uint16_t kCmdUnRegisterSession = 0x0066;
constexpr uint16_t kCmdSendRRData = 0x006F;
constexpr uint16_t kCmdSendUnitData = 0x0070;

// Status of an encapsulation reply.
constexpr uint32_t kEncapSuccess = 0x0000;
constexpr uint32_t kEncapInvalidCommand = 0x0001;
constexpr uint32_t kEncapInsufficientMemory = 0x0002;
constexpr uint32_t kEncapIncorrectData = 0x0003;
constexpr uint32_t kEncapInvalidSession = 0x0064;
constexpr uint32_t kEncapInvalidLength = 0x0065;
constexpr uint32_t kEncapUnsupportedProtocol = 0x0069;

constexpr uint16_t kEncapProtocolVersion = 1;

struct EncapHeader {
  uint16_t command = 0;
  uint16_t length = 0;  // bytes of data after the header
  uint32_t session = 0;
  uint32_t status = 0;
  std::array<uint8_t, 8> context{};
  uint32_t options = 0;
};

// One received frame: its header and its data (a view of the frame).
struct EncapFrame {
  EncapHeader header;
  std::span<const uint8_t> data;
};

// TCP framing over the bytes received so far.
enum class FrameState { kNeedMore, kFrame, kInvalid };
struct FrameCheck {
  FrameState state = FrameState::kNeedMore;
  size_t size = 0;  // kFrame: bytes of the first frame (header and data)
};
// kInvalid when the header announces more than kEncapMaxData: the stream
// cannot be resynchronised, the caller answers kEncapInvalidLength (with the
// header echoed) and closes.
FrameCheck check_tcp_frame(std::span<const uint8_t> received);

// Reads the header; false when fewer than 24 bytes are given.
bool parse_encap_header(std::span<const uint8_t> bytes, EncapHeader* out);
// A whole frame (one TCP frame or one UDP datagram). kEncapSuccess, or
// kEncapInvalidLength when the frame is shorter than 24 bytes (`out->header`
// then stays zero), the length field disagrees with the frame's size, or it
// is above kEncapMaxData.
uint32_t parse_encap_frame(std::span<const uint8_t> frame, EncapFrame* out);

// RegisterSession's data: protocol version and options flags.
struct RegisterSessionRequest {
  uint16_t protocol_version = 0;
  uint16_t options = 0;
};
// kEncapSuccess; kEncapInvalidLength unless the data is 4 bytes;
// kEncapUnsupportedProtocol for a version other than 1 or options not 0.
uint32_t parse_register_session(std::span<const uint8_t> data, RegisterSessionRequest* out);

// Writes a header; false when it does not fit.
bool put_encap_header(std::span<uint8_t> out, const EncapHeader& header);

// Replies. Each echoes the request's command, session (unless given),
// sender context and options, and returns its size, or 0 when `out` is too
// small.
//
// The header with `status` and no data (every error reply).
size_t build_encap_error(std::span<uint8_t> out, const EncapHeader& request, uint32_t status);
// The header with `data` as is (SendRRData / SendUnitData replies carry their
// common packet format here).
size_t build_encap_reply(std::span<uint8_t> out, const EncapHeader& request, uint32_t session,
                         std::span<const uint8_t> data);
// RegisterSession: protocol version 1 and options 0, with `session` as the
// handle and `status` (kEncapUnsupportedProtocol tells the originator the
// version we speak).
size_t build_register_session_reply(std::span<uint8_t> out, const EncapHeader& request, uint32_t session,
                                    uint32_t status = kEncapSuccess);
// ListServices: one item 0x0100, version 1, CIP over TCP and class 0/1 over
// UDP, "Communications".
constexpr uint16_t kServiceCapCipTcp = 0x0020;
constexpr uint16_t kServiceCapClass01Udp = 0x0100;
size_t build_list_services_reply(std::span<uint8_t> out, const EncapHeader& request);
// ListInterfaces: no items.
size_t build_list_interfaces_reply(std::span<uint8_t> out, const EncapHeader& request);

// What ListIdentity announces.
struct Identity {
  uint32_t ip = 0;  // IPv4 address, host order (0x7F000001 is 127.0.0.1)
  uint16_t port = kEncapPort;
  uint16_t vendor_id = 0;
  uint16_t device_type = 0;
  uint16_t product_code = 0;
  uint8_t major_revision = 0;
  uint8_t minor_revision = 0;
  uint16_t status = 0;
  uint32_t serial_number = 0;
  std::string_view product_name;  // at most 32 characters are sent
  uint8_t state = 0xFF;           // 0xFF: not implemented
};
constexpr size_t kMaxProductName = 32;
// The CIP Identity item (0x000C) of a ListIdentity reply, without the item
// header; returns its size or 0.
size_t put_identity_item_data(std::span<uint8_t> out, const Identity& identity);
size_t build_list_identity_reply(std::span<uint8_t> out, const EncapHeader& request, const Identity& identity);

}  // namespace enip
