/*
 * Encodes and decodes EtherNet/IP and CIP wire formats: the 24-byte encapsulation header, common
 * packet format item lists, socket addresses, discovery replies, path segments, Message Router
 * requests and replies, SendRRData, Unconnected_Send, Forward_Open, Forward_Close and class-1 I/O
 * datagrams. Encoders append to a Bytes through Writer. Decoders read through Reader, whose sticky
 * bad flag lets a run of reads be checked once, and return a Decoded with an error text. Formats
 * nest: a Message Router request goes into a CPF item through encode_send_rr_data, and
 * Forward_Open and Forward_Close are wrapped as requests to kCmPath.
 */
#include "eips_frames.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vexa::eips {
namespace {

// Appends to a buffer the caller owns. u16 and u32 write little-endian; be16 and be32 write
// big-endian and are used here only for socket addresses.
struct Writer {
  Bytes& out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void be16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void be32(uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void zeros(size_t n) { out.insert(out.end(), n, 0); }
};

// Sequential bounds-checked reads; the first read past the end sets `bad`
// and every later read returns 0 (one check at the end).
struct Reader {
  std::span<const uint8_t> in;
  size_t at = 0;
  bool bad = false;

  // Comparing in.size() - at cannot overflow the way at + n could. at never exceeds in.size(),
  // because reads advance only after a check passes, and once bad is set it stays set.
  bool need(size_t n) {
    if (bad || in.size() - at < n) {
      bad = true;
      return false;
    }
    return true;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    return in[at++];
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
    at += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    // Bytes are gathered from the highest address down, so 01 02 03 04 gives 0x04030201.
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<size_t>(i)];
    at += 4;
    return v;
  }
  uint16_t be16() {
    if (!need(2)) return 0;
    const uint16_t v = static_cast<uint16_t>((in[at] << 8) | in[at + 1]);
    at += 2;
    return v;
  }
  uint32_t be32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    // Big-endian: 01 02 03 04 gives 0x01020304.
    for (int i = 0; i < 4; ++i) v = (v << 8) | in[at + static_cast<size_t>(i)];
    at += 4;
    return v;
  }
  Bytes bytes(size_t n) {
    // An oversized n returns empty bytes, sets bad and leaves at unchanged.
    if (!need(n)) return {};
    Bytes b(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return b;
  }
  void skip(size_t n) {
    if (need(n)) at += n;
  }
  // left is 0 after a failure, so the "bytes after" checks never fire on a bad reader.
  size_t left() const { return bad ? 0 : in.size() - at; }
};

template <typename T>
Decoded<T> fail(std::string why) {
  Decoded<T> d;
  d.error = std::move(why);
  return d;
}
template <typename T>
Decoded<T> good(T v) {
  Decoded<T> d;
  d.value = std::move(v);
  return d;
}

// Class 6, instance 1 in 8-bit logical segments, the target of Unconnected_Send, Forward_Open and
// Forward_Close.
const uint8_t kCmPath[] = {0x20, 0x06, 0x24, 0x01};

}  // namespace

// ---- encapsulation ---------------------------------------------------------------

Bytes encode_encap(uint16_t command, uint32_t session, std::span<const uint8_t> data,
                   const std::array<uint8_t, 8>& context, uint32_t status) {
  // Header order: command, length, session, status, the 8-byte sender context, then options
  // written as 0. data.size() is cast into the 16-bit length field.
  Bytes out;
  out.reserve(kEncapHeaderSize + data.size());
  Writer w{out};
  w.u16(command);
  w.u16(static_cast<uint16_t>(data.size()));
  w.u32(session);
  w.u32(status);
  w.bytes(context);
  w.u32(0);
  w.bytes(data);
  return out;
}

// For reassembling a stream. Returns 0 until 24 bytes are present, then the header plus the
// little-endian length at bytes 2-3, so length bytes 04 00 give 28. The frame is complete once the
// stream holds that many bytes.
size_t encap_frame_size(std::span<const uint8_t> stream) {
  if (stream.size() < kEncapHeaderSize) return 0;
  return kEncapHeaderSize + static_cast<size_t>(stream[2] | (stream[3] << 8));
}

Decoded<EncapFrame> decode_encap(std::span<const uint8_t> frame) {
  // Checking the size up front means none of the header reads can go bad.
  if (frame.size() < kEncapHeaderSize) return fail<EncapFrame>("encapsulation header: fewer than 24 bytes");
  Reader r{frame};
  EncapFrame f;
  f.header.command = r.u16();
  f.header.length = r.u16();
  f.header.session = r.u32();
  f.header.status = r.u32();
  for (auto& c : f.header.context) c = r.u8();
  f.header.options = r.u32();
  // Exactly the header's length must follow the header; extra bytes and missing bytes both fail.
  if (r.left() != f.header.length)
    return fail<EncapFrame>("encapsulation length: " + std::to_string(f.header.length) + " but " +
                            std::to_string(r.left()) + " bytes follow");
  f.data = r.bytes(f.header.length);
  return good(std::move(f));
}

// ---- common packet format ------------------------------------------------------

Bytes encode_cpf(const std::vector<CpfItem>& items) {
  Bytes out;
  Writer w{out};
  // The item count and each item length are cast to 16 bits.
  w.u16(static_cast<uint16_t>(items.size()));
  for (const CpfItem& i : items) {
    w.u16(i.type);
    w.u16(static_cast<uint16_t>(i.data.size()));
    w.bytes(i.data);
  }
  return out;
}

// Each item is a type, a 16-bit length and that many data bytes, and the list must use up the
// input exactly.
Decoded<std::vector<CpfItem>> decode_cpf(std::span<const uint8_t> in) {
  Reader r{in};
  const uint16_t count = r.u16();
  if (r.bad) return fail<std::vector<CpfItem>>("item count: missing");
  std::vector<CpfItem> items;
  for (uint16_t n = 0; n < count; ++n) {
    CpfItem item;
    item.type = r.u16();
    const uint16_t len = r.u16();
    if (r.bad) return fail<std::vector<CpfItem>>("item " + std::to_string(n) + ": header cut short");
    // Checked before bytes() so that an oversized length reports this message instead of just
    // setting bad.
    if (r.left() < len) return fail<std::vector<CpfItem>>("item " + std::to_string(n) + ": length beyond the data");
    item.data = r.bytes(len);
    items.push_back(std::move(item));
  }
  if (r.left() != 0) return fail<std::vector<CpfItem>>("bytes after the last item");
  return good(std::move(items));
}

Bytes encode_sockaddr(const SockAddr& a) {
  Bytes out;
  Writer w{out};
  // The sockaddr_in layout: family, port and IPv4 address in network byte order, then 8 zero
  // bytes.
  w.be16(static_cast<uint16_t>(a.family));
  w.be16(a.port);
  w.be32(a.address);
  w.zeros(8);
  return out;
}

Decoded<SockAddr> decode_sockaddr(std::span<const uint8_t> in) {
  // Exactly 16 bytes are required, so the three reads cannot fail; the last 8 bytes are ignored.
  if (in.size() != 16) return fail<SockAddr>("socket address: not 16 bytes");
  Reader r{in};
  SockAddr a;
  a.family = static_cast<int16_t>(r.be16());
  a.port = r.be16();
  a.address = r.be32();
  return good(a);
}

// ---- discovery -----------------------------------------------------------------

Bytes encode_identity_item(const Identity& id) {
  Bytes out;
  Writer w{out};
  w.u16(id.encap_version);
  w.bytes(encode_sockaddr(id.socket));
  w.u16(id.vendor_id);
  w.u16(id.device_type);
  w.u16(id.product_code);
  w.u8(id.major_revision);
  w.u8(id.minor_revision);
  w.u16(id.status);
  w.u32(id.serial_number);
  // The name length is a single byte, so longer names are cut to 255 bytes.
  const size_t n = std::min<size_t>(id.product_name.size(), 255);
  w.u8(static_cast<uint8_t>(n));
  out.insert(out.end(), id.product_name.begin(), id.product_name.begin() + static_cast<std::ptrdiff_t>(n));
  w.u8(id.state);
  return out;
}

Decoded<Identity> decode_identity_item(std::span<const uint8_t> item) {
  Reader r{item};
  Identity id;
  id.encap_version = r.u16();
  const Bytes sa = r.bytes(16);
  if (r.bad) return fail<Identity>("identity: socket address cut short");
  // sa holds exactly 16 bytes here, so decode_sockaddr succeeds and the dereference holds.
  id.socket = *decode_sockaddr(sa);
  id.vendor_id = r.u16();
  id.device_type = r.u16();
  id.product_code = r.u16();
  id.major_revision = r.u8();
  id.minor_revision = r.u8();
  id.status = r.u16();
  id.serial_number = r.u32();
  // Reads after a shortfall return 0, and the bad check that follows each group catches them.
  const uint8_t len = r.u8();
  if (r.bad) return fail<Identity>("identity: cut short before the product name");
  const Bytes name = r.bytes(len);
  if (r.bad) return fail<Identity>("identity: product name beyond the item");
  id.product_name.assign(name.begin(), name.end());
  id.state = r.u8();
  if (r.bad) return fail<Identity>("identity: state missing");
  if (r.left() != 0) return fail<Identity>("identity: bytes after the state");
  return good(std::move(id));
}

Decoded<std::vector<Identity>> decode_list_identity(std::span<const uint8_t> data) {
  auto items = decode_cpf(data);
  if (!items) return fail<std::vector<Identity>>("ListIdentity: " + items.error);
  std::vector<Identity> out;
  // Items of other types are skipped, while one malformed identity item fails the whole list.
  for (const CpfItem& i : *items) {
    if (i.type != kItemListIdentity) continue;
    auto id = decode_identity_item(i.data);
    if (!id) return fail<std::vector<Identity>>("ListIdentity: " + id.error);
    out.push_back(*id);
  }
  return good(std::move(out));
}

Decoded<std::vector<ServiceInfo>> decode_list_services(std::span<const uint8_t> data) {
  auto items = decode_cpf(data);
  if (!items) return fail<std::vector<ServiceInfo>>("ListServices: " + items.error);
  std::vector<ServiceInfo> out;
  for (const CpfItem& i : *items) {
    // Every item must be 20 bytes: version, capability flags and a 16-byte name. The name ends at
    // the first NUL or after 16 bytes.
    if (i.data.size() != 20) return fail<std::vector<ServiceInfo>>("ListServices: item is not 20 bytes");
    Reader r{i.data};
    ServiceInfo s;
    s.type = i.type;
    s.version = r.u16();
    s.capabilities = r.u16();
    const Bytes name = r.bytes(16);
    const auto end = std::find(name.begin(), name.end(), uint8_t{0});
    s.name.assign(name.begin(), end);
    out.push_back(std::move(s));
  }
  return good(std::move(out));
}

Decoded<std::vector<CpfItem>> decode_list_interfaces(std::span<const uint8_t> data) {
  auto items = decode_cpf(data);
  if (!items) return fail<std::vector<CpfItem>>("ListInterfaces: " + items.error);
  return items;
}

// Protocol version 1 and option flags 0, each 16-bit little-endian.
Bytes register_session_data() { return {0x01, 0x00, 0x00, 0x00}; }

// ---- paths ---------------------------------------------------------------------

void append_logical(Bytes& path, Logical type, uint32_t value, bool wide) {
  // The type byte is 0x20 | kind << 2, with the format in bits 0-1. Values up to 0xFF take two
  // bytes, base and value. wide, or a value up to 0xFFFF, gives base|1, a pad byte and 16 bits:
  // 0x1234 becomes base|1, 00, 34, 12. Larger values take base|2, a pad byte and 32 bits.
  const uint8_t base = static_cast<uint8_t>(0x20 | (static_cast<uint8_t>(type) << 2));
  Writer w{path};
  if (value <= 0xFF && !wide) {
    w.u8(base);
    w.u8(static_cast<uint8_t>(value));
  } else if (value <= 0xFFFF) {
    w.u8(base | 1);
    w.u8(0);
    w.u16(static_cast<uint16_t>(value));
  } else {
    w.u8(base | 2);
    w.u8(0);
    w.u32(value);
  }
}

Bytes make_path(uint32_t class_id, uint32_t instance, std::optional<uint32_t> attribute, bool wide) {
  Bytes p;
  append_logical(p, Logical::kClass, class_id, wide);
  append_logical(p, Logical::kInstance, instance, wide);
  if (attribute) append_logical(p, Logical::kAttribute, *attribute, wide);
  return p;
}

void append_key(Bytes& path, const ElectronicKey& key) {
  Writer w{path};
  w.u8(0x34);
  w.u8(0x04);
  w.u16(key.vendor_id);
  w.u16(key.device_type);
  w.u16(key.product_code);
  // The major revision keeps 7 bits and bit 7 is the compatibility flag, so major 2 with
  // compatibility gives 0x82.
  w.u8(static_cast<uint8_t>((key.major_revision & 0x7F) | (key.compatibility ? 0x80 : 0)));
  w.u8(key.minor_revision);
}

void append_data_segment(Bytes& path, std::span<const uint8_t> data) {
  // The word count is rounded up. Capping it at 255 and the data at 510 bytes keeps the two
  // consistent, and an odd length is padded with one zero byte.
  const size_t words = (data.size() + 1) / 2;
  Writer w{path};
  w.u8(0x80);
  w.u8(static_cast<uint8_t>(std::min<size_t>(words, 255)));
  const size_t n = std::min(data.size(), size_t{510});
  w.bytes(data.first(n));
  if (n % 2) w.u8(0);
}

void append_port(Bytes& path, uint8_t port, uint8_t link_address) {
  // Only the low 4 bits of port are kept, followed by a one-byte link address.
  path.push_back(static_cast<uint8_t>(port & 0x0F));
  path.push_back(link_address);
}

// ---- explicit messages ---------------------------------------------------------

Bytes encode_mr_request(uint8_t service, std::span<const uint8_t> path, std::span<const uint8_t> data) {
  Bytes out;
  Writer w{out};
  // The path size is counted in 16-bit words, rounded up, and an odd path gets a zero pad byte
  // before the request data.
  const size_t words = (path.size() + 1) / 2;
  w.u8(service);
  w.u8(static_cast<uint8_t>(std::min<size_t>(words, 255)));
  w.bytes(path);
  if (path.size() % 2) w.u8(0);
  w.bytes(data);
  return out;
}

// Reply layout: the service with its reply bit, a reserved byte, the general status, a count of
// 16-bit additional status words, those words, and then all remaining bytes as data.
Decoded<MrReply> decode_mr_reply(std::span<const uint8_t> in) {
  Reader r{in};
  MrReply m;
  m.service = r.u8();
  r.u8();  // reserved
  m.general_status = r.u8();
  const uint8_t words = r.u8();
  if (r.bad) return fail<MrReply>("reply header: fewer than 4 bytes");
  if (!(m.service & kReplyBit)) return fail<MrReply>("reply service: reply bit clear");
  // Words read past the end are pushed as 0, but the bad check after the loop rejects the reply.
  for (uint8_t i = 0; i < words; ++i) m.additional_status.push_back(r.u16());
  if (r.bad) return fail<MrReply>("additional status: beyond the reply");
  m.data = r.bytes(r.left());
  return good(std::move(m));
}

Bytes encode_send_rr_data(std::span<const uint8_t> mr, uint16_t timeout, const std::vector<CpfItem>& extra) {
  Bytes out;
  Writer w{out};
  // Interface handle 0 and the timeout, then a CPF list: a null address item, the request in an
  // unconnected data item, and any extra items in order.
  w.u32(0);
  w.u16(timeout);
  std::vector<CpfItem> items{{kItemNullAddress, {}}, {kItemUnconnectedData, Bytes(mr.begin(), mr.end())}};
  items.insert(items.end(), extra.begin(), extra.end());
  w.bytes(encode_cpf(items));
  return out;
}

const CpfItem* RrReply::find(uint16_t type) const {
  for (const CpfItem& i : items)
    if (i.type == type) return &i;
  return nullptr;
}

Decoded<RrReply> decode_send_rr_data(std::span<const uint8_t> data) {
  // Skips the 4-byte interface handle and the 2-byte timeout. The first unconnected data item is
  // taken as the reply.
  if (data.size() < 6) return fail<RrReply>("SendRRData: interface handle and timeout missing");
  auto items = decode_cpf(data.subspan(6));
  if (!items) return fail<RrReply>("SendRRData: " + items.error);
  RrReply rr;
  rr.items = std::move(*items.value);
  const CpfItem* u = rr.find(kItemUnconnectedData);
  if (!u) return fail<RrReply>("SendRRData: no unconnected data item");
  auto mr = decode_mr_reply(u->data);
  if (!mr) return fail<RrReply>("SendRRData: " + mr.error);
  rr.reply = std::move(*mr.value);
  return good(std::move(rr));
}

Bytes encode_unconnected_send(std::span<const uint8_t> mr, std::span<const uint8_t> route_path, uint8_t priority_tick,
                              uint8_t timeout_ticks) {
  // Layout: priority/tick, timeout ticks, the embedded message size in bytes, the message padded
  // to even length, the route path size in words, a reserved zero and the route path padded to
  // even length.
  Bytes data;
  Writer w{data};
  w.u8(priority_tick);
  w.u8(timeout_ticks);
  w.u16(static_cast<uint16_t>(mr.size()));
  w.bytes(mr);
  if (mr.size() % 2) w.u8(0);
  w.u8(static_cast<uint8_t>((route_path.size() + 1) / 2));
  w.u8(0);
  w.bytes(route_path);
  if (route_path.size() % 2) w.u8(0);
  return encode_mr_request(kSvcUnconnectedSend, kCmPath, data);
}

// ---- connections ---------------------------------------------------------------

uint16_t net_params16(const NetParams& p) {
  // 16-bit layout: bit 15 redundant owner, 14-13 type, 11-10 priority, 9 variable, 8-0 size, so at
  // most 511 bytes fit. Type 2, priority 0, fixed and size 32 give 0x4020.
  return static_cast<uint16_t>((p.redundant_owner ? 0x8000 : 0) | ((static_cast<unsigned>(p.type) & 3) << 13) |
                               ((static_cast<unsigned>(p.priority) & 3) << 10) | (p.variable ? 0x0200 : 0) |
                               (p.size & 0x01FF));
}

// The same fields moved to bits 31, 30-29, 27-26 and 25, with size ORed into the low bits without
// a mask.
uint32_t net_params32(const NetParams& p) {
  return (p.redundant_owner ? 0x80000000u : 0) | ((static_cast<uint32_t>(p.type) & 3) << 29) |
         ((static_cast<uint32_t>(p.priority) & 3) << 26) | (p.variable ? 0x02000000u : 0) | p.size;
}

NetParams decode_net_params16(uint16_t v) {
  NetParams p;
  p.redundant_owner = v & 0x8000;
  p.type = static_cast<ConnType>((v >> 13) & 3);
  p.priority = static_cast<Priority>((v >> 10) & 3);
  p.variable = v & 0x0200;
  p.size = v & 0x01FF;
  return p;
}

NetParams decode_net_params32(uint32_t v) {
  NetParams p;
  p.redundant_owner = v & 0x80000000u;
  p.type = static_cast<ConnType>((v >> 29) & 3);
  p.priority = static_cast<Priority>((v >> 26) & 3);
  p.variable = v & 0x02000000u;
  // Only the low 16 bits are kept as size.
  p.size = static_cast<uint16_t>(v & 0xFFFF);
  return p;
}

// Order: optional electronic key, the Assembly class, the configuration instance, the consumed and
// then the produced connection point, and an optional data segment with the configuration data.
Bytes encode_connection_path(const ConnectionPath& c) {
  Bytes p;
  if (c.key) append_key(p, *c.key);
  append_logical(p, Logical::kClass, kClassAssembly, c.wide);
  append_logical(p, Logical::kInstance, c.config, c.wide);
  append_logical(p, Logical::kConnectionPoint, c.consumed, c.wide);
  append_logical(p, Logical::kConnectionPoint, c.produced, c.wide);
  if (!c.config_data.empty()) append_data_segment(p, c.config_data);
  return p;
}

Bytes encode_forward_open(const ForwardOpenRequest& r) {
  Bytes data;
  Writer w{data};
  // Layout: priority/tick, timeout ticks, O->T and T->O connection ids, the connection serial,
  // vendor and originator serial, timeout multiplier and 3 reserved bytes, then RPI and network
  // parameters for each direction, the transport byte and the path size in words. Unlike
  // Forward_Close, no reserved byte follows the size. large selects 32-bit network parameters and
  // its own service code.
  w.u8(r.priority_tick);
  w.u8(r.timeout_ticks);
  w.u32(r.o2t_id);
  w.u32(r.t2o_id);
  w.u16(r.serial);
  w.u16(r.vendor_id);
  w.u32(r.originator_serial);
  w.u8(r.timeout_multiplier);
  w.zeros(3);
  w.u32(r.o2t_rpi_us);
  if (r.large) w.u32(net_params32(r.o2t)); else w.u16(net_params16(r.o2t));
  w.u32(r.t2o_rpi_us);
  if (r.large) w.u32(net_params32(r.t2o)); else w.u16(net_params16(r.t2o));
  w.u8(r.transport);
  w.u8(static_cast<uint8_t>((r.path.size() + 1) / 2));
  w.bytes(r.path);
  if (r.path.size() % 2) w.u8(0);
  return encode_mr_request(r.large ? kSvcLargeForwardOpen : kSvcForwardOpen, kCmPath, data);
}

// Reads the fields in the same order encode_forward_open writes them; large picks the width of the
// network parameters, and the input must end exactly at the end of the path.
Decoded<ForwardOpenRequest> decode_forward_open_data(std::span<const uint8_t> data, bool large) {
  Reader r{data};
  ForwardOpenRequest f;
  f.large = large;
  f.priority_tick = r.u8();
  f.timeout_ticks = r.u8();
  f.o2t_id = r.u32();
  f.t2o_id = r.u32();
  f.serial = r.u16();
  f.vendor_id = r.u16();
  f.originator_serial = r.u32();
  f.timeout_multiplier = r.u8();
  r.skip(3);
  f.o2t_rpi_us = r.u32();
  f.o2t = large ? decode_net_params32(r.u32()) : decode_net_params16(r.u16());
  f.t2o_rpi_us = r.u32();
  f.t2o = large ? decode_net_params32(r.u32()) : decode_net_params16(r.u16());
  f.transport = r.u8();
  const uint8_t words = r.u8();
  if (r.bad) return fail<ForwardOpenRequest>("Forward_Open: cut short before the connection path");
  f.path = r.bytes(size_t{words} * 2);
  if (r.bad) return fail<ForwardOpenRequest>("Forward_Open: connection path beyond the request");
  if (r.left() != 0) return fail<ForwardOpenRequest>("Forward_Open: bytes after the connection path");
  return good(std::move(f));
}

Decoded<ForwardOpenReply> decode_forward_open_reply(const MrReply& mr) {
  // Masking with 0x7F drops the reply bit before the service is compared.
  const uint8_t svc = mr.service & 0x7F;
  if (svc != kSvcForwardOpen && svc != kSvcLargeForwardOpen)
    return fail<ForwardOpenReply>("Forward_Open reply: service is not Forward_Open");
  Reader r{mr.data};
  ForwardOpenReply f;
  f.general_status = mr.general_status;
  f.extended_status = mr.extended_status();
  f.ok = mr.general_status == 0;
  // A success reply holds both connection ids, the serial, vendor and originator serial, both
  // actual packet intervals, then the application reply size in words, a reserved byte and the
  // application reply.
  if (f.ok) {
    f.o2t_id = r.u32();
    f.t2o_id = r.u32();
    f.serial = r.u16();
    f.vendor_id = r.u16();
    f.originator_serial = r.u32();
    f.o2t_api_us = r.u32();
    f.t2o_api_us = r.u32();
    const uint8_t words = r.u8();
    r.u8();
    if (r.bad) return fail<ForwardOpenReply>("Forward_Open reply: cut short");
    f.application_reply = r.bytes(size_t{words} * 2);
    if (r.bad) return fail<ForwardOpenReply>("Forward_Open reply: application reply beyond the data");
  } else {
    // A failure names the connection; the remaining path size is optional.
    f.serial = r.u16();
    f.vendor_id = r.u16();
    f.originator_serial = r.u32();
    if (r.bad) return good(std::move(f));  // the status alone is enough to report
    f.remaining_path_words = r.u8();
  }
  return good(std::move(f));
}

// Layout: priority/tick, timeout ticks, the connection serial, vendor and originator serial, the
// path size in words, a reserved zero byte, then the path padded to even length.
Bytes encode_forward_close(const ForwardCloseRequest& r) {
  Bytes data;
  Writer w{data};
  w.u8(r.priority_tick);
  w.u8(r.timeout_ticks);
  w.u16(r.serial);
  w.u16(r.vendor_id);
  w.u32(r.originator_serial);
  w.u8(static_cast<uint8_t>((r.path.size() + 1) / 2));
  w.u8(0);
  w.bytes(r.path);
  if (r.path.size() % 2) w.u8(0);
  return encode_mr_request(kSvcForwardClose, kCmPath, data);
}

Decoded<ForwardCloseReply> decode_forward_close_reply(const MrReply& mr) {
  if ((mr.service & 0x7F) != kSvcForwardClose)
    return fail<ForwardCloseReply>("Forward_Close reply: service is not Forward_Close");
  Reader r{mr.data};
  ForwardCloseReply f;
  f.general_status = mr.general_status;
  f.extended_status = mr.extended_status();
  f.ok = mr.general_status == 0;
  f.serial = r.u16();
  f.vendor_id = r.u16();
  f.originator_serial = r.u32();
  // A short body fails only when the close succeeded; an error reply is returned with its status
  // and zeros in the fields that were missing.
  if (r.bad && f.ok) return fail<ForwardCloseReply>("Forward_Close reply: cut short");
  return good(f);
}

// ---- class-1 I/O ---------------------------------------------------------------

Bytes encode_io(const IoDatagram& d) {
  // The sequenced address item holds the connection id and encapsulation sequence. The connected
  // data item holds the 16-bit CIP sequence, an optional 32-bit run/idle header and the data.
  Bytes addr;
  Writer a{addr};
  a.u32(d.connection_id);
  a.u32(d.encap_sequence);
  Bytes payload;
  Writer p{payload};
  p.u16(d.cip_sequence);
  if (d.run_idle) p.u32(*d.run_idle);
  p.bytes(d.data);
  return encode_cpf({{kItemSequencedAddress, std::move(addr)}, {kItemConnectedData, std::move(payload)}});
}

// The datagram does not say whether a run/idle header is present, so run_idle_header must match
// the connection. The first item of each type is used and other items are ignored. The address
// item must be exactly 8 bytes, so its two reads cannot fail.
Decoded<IoDatagram> decode_io(std::span<const uint8_t> in, bool run_idle_header) {
  auto items = decode_cpf(in);
  if (!items) return fail<IoDatagram>("I/O datagram: " + items.error);
  const CpfItem* addr = nullptr;
  const CpfItem* data = nullptr;
  for (const CpfItem& i : *items) {
    if (i.type == kItemSequencedAddress && !addr) addr = &i;
    if (i.type == kItemConnectedData && !data) data = &i;
  }
  if (!addr) return fail<IoDatagram>("I/O datagram: no sequenced address item");
  if (addr->data.size() != 8) return fail<IoDatagram>("I/O datagram: sequenced address item is not 8 bytes");
  if (!data) return fail<IoDatagram>("I/O datagram: no connected data item");
  IoDatagram d;
  Reader ra{addr->data};
  d.connection_id = ra.u32();
  d.encap_sequence = ra.u32();
  Reader rd{data->data};
  d.cip_sequence = rd.u16();
  if (rd.bad) return fail<IoDatagram>("I/O datagram: sequence count missing");
  if (run_idle_header) {
    d.run_idle = rd.u32();
    if (rd.bad) return fail<IoDatagram>("I/O datagram: run/idle header missing");
  }
  d.data = rd.bytes(rd.left());
  return good(std::move(d));
}

std::string general_status_text(uint8_t s) {
  switch (s) {
    case 0x00: return "success";
    case 0x01: return "connection failure";
    case 0x02: return "resource unavailable";
    case 0x03: return "invalid parameter value";
    case 0x04: return "path segment error";
    case 0x05: return "path destination unknown";
    case 0x06: return "partial transfer";
    case 0x08: return "service not supported";
    case 0x09: return "invalid attribute value";
    case 0x0C: return "object state conflict";
    case 0x0E: return "attribute not settable";
    case 0x10: return "device state conflict";
    case 0x11: return "reply data too large";
    case 0x13: return "not enough data";
    case 0x14: return "attribute not supported";
    case 0x15: return "too much data";
    case 0x16: return "object does not exist";
    case 0x20: return "invalid parameter";
    case 0x26: return "invalid path size";
    // Codes not listed are printed in decimal: 0x1F gives "general status 31".
    default: return "general status " + std::to_string(s);
  }
}

std::string hex_text(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // buf fits " XX" plus its NUL, and the first byte has no leading space: {0x20, 0x06} gives "20
    // 06".
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

// Reads hex digits in pairs; ' ', ':' and '-' are allowed only between whole bytes. "0A:1b" gives
// 0A 1B and "2004" gives 20 04, while "0 A" and "ABC" fail. Empty text gives empty bytes.
std::optional<Bytes> parse_hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') {
      if (high >= 0) return std::nullopt;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace vexa::eips
