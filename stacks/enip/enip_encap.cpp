/*
 * Frames, parses and builds EtherNet/IP encapsulation messages. check_tcp_frame finds where the
 * first frame ends in a TCP stream, and parse_encap_frame splits such a frame into its header and
 * a view of its data. Every builder writes a reply whose header is the request's with session,
 * status and length replaced, and returns the size written or 0.
 */
#include "stacks/enip/enip_encap.h"

#include "stacks/enip/enip_cpf.h"
#include "stacks/enip/enip_wire.h"

namespace enip {

FrameCheck check_tcp_frame(std::span<const uint8_t> received) {
  if (received.size() < kEncapHeaderSize) return {FrameState::kNeedMore, 0};
  // Example: a length field of 10 means a 34-byte frame, so with 30 bytes received the result is
  // kNeedMore. The length is judged before waiting for the data, so an oversized one is rejected
  // as soon as the header is in.
  const size_t length = get16(received.data() + 2);
  if (length > kEncapMaxData) return {FrameState::kInvalid, 0};
  const size_t size = kEncapHeaderSize + length;
  if (received.size() < size) return {FrameState::kNeedMore, 0};
  return {FrameState::kFrame, size};
}

bool parse_encap_header(std::span<const uint8_t> bytes, EncapHeader* out) {
  if (bytes.size() < kEncapHeaderSize) return false;
  Reader r(bytes);
  out->command = r.u16();
  out->length = r.u16();
  out->session = r.u32();
  out->status = r.u32();
  // The 24-byte size check above guarantees that these 8 context bytes are present.
  const auto context = r.bytes(8);
  for (size_t i = 0; i < 8; ++i) out->context[i] = context[i];
  out->options = r.u32();
  return true;
}

uint32_t parse_encap_frame(std::span<const uint8_t> frame, EncapFrame* out) {
  *out = EncapFrame{};
  if (!parse_encap_header(frame, &out->header)) return kEncapInvalidLength;
  // The subtraction cannot underflow because the header parse already required 24 bytes.
  if (out->header.length > kEncapMaxData || frame.size() - kEncapHeaderSize != out->header.length) {
    return kEncapInvalidLength;
  }
  out->data = frame.subspan(kEncapHeaderSize);
  return kEncapSuccess;
}

uint32_t parse_register_session(std::span<const uint8_t> data, RegisterSessionRequest* out) {
  // The size check comes first so both reads stay within the 4 bytes.
  if (data.size() != 4) return kEncapInvalidLength;
  out->protocol_version = get16(data.data());
  out->options = get16(data.data() + 2);
  if (out->protocol_version != kEncapProtocolVersion || out->options != 0) return kEncapUnsupportedProtocol;
  return kEncapSuccess;
}

namespace {
void put_header(Writer& w, const EncapHeader& h) {
  w.u16(h.command);
  w.u16(h.length);
  w.u32(h.session);
  w.u32(h.status);
  w.bytes(h.context);
  w.u32(h.options);
}

// The reply's header for `length` bytes of data.
EncapHeader reply_header(const EncapHeader& request, uint32_t session, uint32_t status, size_t length) {
  EncapHeader h = request;
  h.session = session;
  h.status = status;
  // Callers pass at most kEncapMaxData or a small fixed size, so this cast does not truncate.
  h.length = static_cast<uint16_t>(length);
  return h;
}
}  // namespace

bool put_encap_header(std::span<uint8_t> out, const EncapHeader& header) {
  Writer w(out);
  put_header(w, header);
  return w.ok();
}

size_t build_encap_error(std::span<uint8_t> out, const EncapHeader& request, uint32_t status) {
  Writer w(out);
  put_header(w, reply_header(request, request.session, status, 0));
  return w.result();
}

size_t build_encap_reply(std::span<uint8_t> out, const EncapHeader& request, uint32_t session,
                         std::span<const uint8_t> data) {
  if (data.size() > kEncapMaxData) return 0;
  Writer w(out);
  put_header(w, reply_header(request, session, kEncapSuccess, data.size()));
  w.bytes(data);
  return w.result();
}

size_t build_register_session_reply(std::span<uint8_t> out, const EncapHeader& request, uint32_t session,
                                    uint32_t status) {
  Writer w(out);
  put_header(w, reply_header(request, session, status, 4));
  w.u16(kEncapProtocolVersion);
  w.u16(0);
  return w.result();
}

size_t build_list_services_reply(std::span<uint8_t> out, const EncapHeader& request) {
  static constexpr char kName[16] = "Communications";
  Writer w(out);
  // Data length 26: item count 2, item type and length 4, and 20 bytes of item data (version 2,
  // capability flags 2, the 16-byte name).
  put_header(w, reply_header(request, request.session, kEncapSuccess, 2 + 4 + 20));
  w.u16(1);  // item count
  w.u16(kItemListServices);
  w.u16(20);
  w.u16(1);  // version
  w.u16(kServiceCapCipTcp | kServiceCapClass01Udp);
  // All 16 bytes of kName are sent: the 14 characters followed by zero bytes.
  w.bytes({reinterpret_cast<const uint8_t*>(kName), sizeof kName});
  return w.result();
}

size_t build_list_interfaces_reply(std::span<uint8_t> out, const EncapHeader& request) {
  Writer w(out);
  put_header(w, reply_header(request, request.session, kEncapSuccess, 2));
  w.u16(0);
  return w.result();
}

size_t put_identity_item_data(std::span<uint8_t> out, const Identity& id) {
  Writer w(out);
  w.u16(kEncapProtocolVersion);
  // The socket address inside the item is written big-endian with u16be/u32be, while the other
  // fields use the plain writers.
  w.u16be(2);  // sin_family
  w.u16be(id.port);
  w.u32be(id.ip);
  w.zeros(8);
  w.u16(id.vendor_id);
  w.u16(id.device_type);
  w.u16(id.product_code);
  w.u8(id.major_revision);
  w.u8(id.minor_revision);
  w.u16(id.status);
  w.u32(id.serial_number);
  put_short_string(w, id.product_name.substr(0, kMaxProductName));
  w.u8(id.state);
  return w.result();
}

size_t build_list_identity_reply(std::span<uint8_t> out, const EncapHeader& request, const Identity& identity) {
  constexpr size_t kBefore = kEncapHeaderSize + 2 + 4;  // header, item count, item type and length
  if (out.size() < kBefore) return 0;
  // The item data is written first, at offset 30, so its size is known when the header and item
  // length are written in front of it.
  const size_t item = put_identity_item_data(out.subspan(kBefore), identity);
  if (item == 0) return 0;
  Writer w(out);
  put_header(w, reply_header(request, request.session, kEncapSuccess, 2 + 4 + item));
  w.u16(1);
  w.u16(kItemListIdentity);
  w.u16(static_cast<uint16_t>(item));
  // The size is returned directly because writing the header part cannot fail once `out` holds
  // kBefore bytes.
  return kBefore + item;
}

}  // namespace enip
