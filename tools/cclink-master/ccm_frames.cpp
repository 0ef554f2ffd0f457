/*
 * Encodes and decodes the byte layouts the master speaks: the cyclic request and response, the
 * SLMP request and answer header, and the SLMP commands built on that header, plus text forms of
 * end codes, MACs and IPv4 addresses. Writer appends little-endian fields to a Bytes buffer, and
 * Reader reads them back at fixed offsets once a decoder has checked the frame's length. Decoders
 * return Decoded<T>, holding either a value or a reason text. Node search and IP address setting
 * answers are decoded from whole frames through decode_slmp_answer, while the device information,
 * parameter and settings decoders take the SlmpAnswer that SlmpClient::call returns.
 */
#include "ccm_frames.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vexa::ccm {
namespace {

// Appends little-endian values.
struct Writer {
  Bytes& out;
  void u8(uint8_t v) { out.push_back(v); }
  // Low byte first: 0x0E70 goes out as 70 0E.
  void u16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void zeros(size_t n) { out.insert(out.end(), n, 0); }
  // Exactly n bytes of `data`: cut or zero-filled.
  void area(std::span<const uint8_t> data, size_t n) {
    const size_t take = std::min(n, data.size());
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    zeros(n - take);
  }
  // SLMP order: last octet first.
  void mac(const Mac& m) {
    // So 00:1A:2B:3C:4D:5E is written as 5E 4D 3C 2B 1A 00.
    for (int i = 5; i >= 0; --i) out.push_back(m[static_cast<size_t>(i)]);
  }
};

// Bounds-checked little-endian reads at fixed offsets.
struct Reader {
  std::span<const uint8_t> in;
  // Callers keep every offset within `in`: each decoder checks the frame length before reading.
  uint8_t u8(size_t at) const { return in[at]; }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(in[at] | (in[at + 1] << 8)); }
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    // Assembles from the highest byte down, so the bytes 0A 03 A8 C0 read as 0xC0A8030A.
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<size_t>(i)];
    return v;
  }
  uint64_t u64(size_t at) const {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[at + static_cast<size_t>(i)];
    return v;
  }
  Mac mac(size_t at) const {
    Mac m{};
    // Reverses the wire order back, the counterpart of Writer::mac.
    for (size_t i = 0; i < 6; ++i) m[i] = in[at + 5 - i];
    return m;
  }
  Bytes bytes(size_t at, size_t n) const {
    // Copies bytes at..at+n-1, which the caller has checked lie in the frame.
    return Bytes(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  bool zero(size_t at, size_t n) const {
    return std::all_of(in.begin() + static_cast<std::ptrdiff_t>(at),
                       in.begin() + static_cast<std::ptrdiff_t>(at + n), [](uint8_t b) { return b == 0; });
  }
};

template <typename T>
Decoded<T> fail(std::string why) {
  return Decoded<T>{std::nullopt, std::move(why)};
}
template <typename T>
Decoded<T> ok(T value) {
  return Decoded<T>{std::move(value), {}};
}

std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// The common part of the SLMP header after the subheader and the serial:
// reserved, network 0, station 0xFF, module I/O 0x03FF, multidrop 0.
void slmp_route(Writer& w) {
  w.u16(0);
  w.u8(0);
  w.u8(0xFF);
  w.u16(0x03FF);
  w.u8(0);
}
const char* slmp_route_error(const Reader& r) {
  if (r.u16(4) != 0) return "reserved field not 0";
  if (r.u8(6) != 0) return "network number not 0";
  if (r.u8(7) != 0xFF) return "station number not 0xFF";
  if (r.u16(8) != 0x03FF) return "module I/O number not 0x03FF";
  if (r.u8(10) != 0) return "multidrop station number not 0";
  return nullptr;
}

}  // namespace

// ---- cyclic ---------------------------------------------------------------------

Bytes encode_cyclic_request(const CyclicRequest& q) {
  // Layout for n stations: a 67-byte header, then n station IPs of 4 bytes, n x 64 bytes of RWw
  // and n x 8 bytes of RY, 67 + 76 x n bytes in all; n outside 1..kMaxStations gives an empty
  // frame.
  const size_t n = q.stations.size();
  if (n < 1 || n > kMaxStations) return {};
  Bytes out;
  out.reserve(cyclic_request_size(n));
  Writer w{out};
  w.u8(0x50);
  w.u8(0x00);
  w.u8(0);       // network number
  w.u8(0xFF);    // station number
  w.u16(0x03FF); // module I/O number
  w.u8(0);       // multidrop
  // The data length counts from the monitoring timer at byte 9 on: for n 2 the frame is 219 bytes
  // and the field 210.
  w.u16(static_cast<uint16_t>(cyclic_request_size(n) - 9));
  w.u16(0);  // monitoring timer
  // Command 0x0E70 at byte 11 and subcommand 0 at 13; the decoder checks the same offsets.
  w.u16(0x0E70);
  w.u16(0x0000);
  w.u16(q.protocol_version);
  w.u16(0);
  w.u16(0x0024);
  w.zeros(14);
  w.u16(q.notification);
  w.u16(0);
  // Offsets from here: master clock 39, master IP 47, group 51, sequence 53, time-out 55, count
  // 57, parameter id 59, station count 61, cyclic state 63, and the station IPs from 67.
  w.u64(q.master_clock);
  w.u32(q.master_ip);
  w.u8(q.group);
  w.u8(0);
  w.u16(q.sequence);
  w.u16(q.timeout_ms);
  w.u16(q.timeout_count);
  w.u16(q.parameter_id);
  w.u16(static_cast<uint16_t>(n));
  w.u16(q.cyclic_state);
  w.u16(0);
  // RWw starts at 67 + 4n and RY at 67 + 68n; area pads each one to its full size or cuts it.
  for (uint32_t ip : q.stations) w.u32(ip);
  w.area(q.rww, kRwwBytes * n);
  w.area(q.ry, kRyBytes * n);
  return out;
}

Decoded<CyclicRequest> decode_cyclic_request(std::span<const uint8_t> frame) {
  using D = CyclicRequest;
  // 67 bytes is the header alone; the exact size for the station count at 61 is checked only once
  // that count is in range.
  if (frame.size() < 67) return fail<D>("cyclic request shorter than 67 bytes");
  const Reader r{frame};
  if (r.u8(0) != 0x50 || r.u8(1) != 0x00) return fail<D>("subheader not 50 00");
  if (r.u8(2) != 0 || r.u8(3) != 0xFF || r.u16(4) != 0x03FF || r.u8(6) != 0)
    return fail<D>("network/station/module/multidrop fields wrong");
  // Compared against the real datagram length, so a truncated or padded frame fails here before
  // any station data is read.
  if (r.u16(7) != frame.size() - 9) return fail<D>("data length does not match the frame length");
  if (r.u16(9) != 0) return fail<D>("monitoring timer not 0");
  if (r.u16(11) != 0x0E70 || r.u16(13) != 0) return fail<D>("command/subcommand not 0x0E70/0");
  if (r.u16(17) != 0 || r.u16(19) != 0x0024 || !r.zero(21, 14)) return fail<D>("reserved/offset fields wrong");
  if (r.u16(37) != 0 || r.u8(52) != 0 || r.u16(65) != 0) return fail<D>("reserved field not 0");
  const uint16_t n = r.u16(61);
  if (n < 1 || n > kMaxStations) return fail<D>("total number of stations outside 1..16");
  // Example: n 2 needs exactly 219 bytes.
  if (frame.size() != cyclic_request_size(n)) return fail<D>("frame length is not 67 + 76 x stations");
  D q;
  q.protocol_version = r.u16(15);
  q.notification = r.u16(35);
  q.master_clock = r.u64(39);
  q.master_ip = r.u32(47);
  q.group = r.u8(51);
  q.sequence = r.u16(53);
  q.timeout_ms = r.u16(55);
  q.timeout_count = r.u16(57);
  q.parameter_id = r.u16(59);
  q.cyclic_state = r.u16(63);
  for (size_t s = 0; s < n; ++s) q.stations.push_back(r.u32(67 + 4 * s));
  q.rww = r.bytes(67 + 4 * n, kRwwBytes * n);
  q.ry = r.bytes(67 + 68 * n, kRyBytes * n);
  return ok(std::move(q));
}

Bytes encode_cyclic_response(const CyclicResponse& p) {
  // Response layout for m stations: a 59-byte header with end code at 9, cyclic end code at 13,
  // slave information from 31 and sequence at 57, then RWr and RX, 72 bytes per station, so 131
  // bytes for m 1.
  const size_t m = p.stations;
  if (m < 1 || m > kMaxStations) return {};
  Bytes out;
  out.reserve(cyclic_response_size(m));
  Writer w{out};
  w.u8(0xD0);
  w.u8(0x00);
  w.u8(0);
  w.u8(0xFF);
  w.u16(0x03FF);
  w.u8(0);
  w.u16(static_cast<uint16_t>(cyclic_response_size(m) - 9));
  w.u16(p.end_code);
  w.u16(p.protocol_version);
  w.u16(p.cyclic_end_code);
  w.u16(0x0028);
  w.zeros(14);
  w.u16(p.vendor_code);
  w.u16(0);
  w.u32(p.model_code);
  w.u16(p.equipment_ver);
  w.u16(0);
  w.u16(p.app_status);
  w.u16(p.error_code);
  w.u32(p.local_info);
  w.u32(p.slave_ip);
  w.u8(p.group);
  w.u8(0);
  w.u16(p.sequence);
  w.area(p.rwr, kRwrBytes * m);
  w.area(p.rx, kRxBytes * m);
  return out;
}

Decoded<CyclicResponse> decode_cyclic_response(std::span<const uint8_t> frame) {
  using D = CyclicResponse;
  if (frame.size() < 59) return fail<D>("cyclic response shorter than 59 bytes");
  const Reader r{frame};
  if (r.u8(0) != 0xD0 || r.u8(1) != 0x00) return fail<D>("subheader not D0 00");
  if (r.u8(2) != 0 || r.u8(3) != 0xFF || r.u16(4) != 0x03FF || r.u8(6) != 0)
    return fail<D>("network/station/module/multidrop fields wrong");
  if (r.u16(7) != frame.size() - 9) return fail<D>("data length does not match the frame length");
  // The response carries no station count, so it comes from the length: 203 bytes give (203 - 59)
  // / 72 = 2.
  if ((frame.size() - 59) % 72 != 0) return fail<D>("data part is not a whole number of stations (72 bytes each)");
  const size_t m = (frame.size() - 59) / 72;
  if (m < 1 || m > kMaxStations) return fail<D>("number of stations outside 1..16");
  if (r.u16(15) != 0x0028) return fail<D>("offset field not 0x0028");
  D p;
  p.end_code = r.u16(9);
  p.protocol_version = r.u16(11);
  p.cyclic_end_code = r.u16(13);
  p.vendor_code = r.u16(31);
  p.model_code = r.u32(35);
  p.equipment_ver = r.u16(39);
  p.app_status = r.u16(43);
  p.error_code = r.u16(45);
  p.local_info = r.u32(47);
  p.slave_ip = r.u32(51);
  p.group = r.u8(55);
  p.sequence = r.u16(57);
  p.stations = static_cast<uint16_t>(m);
  p.rwr = r.bytes(59, kRwrBytes * m);
  p.rx = r.bytes(59 + kRwrBytes * m, kRxBytes * m);
  return ok(std::move(p));
}

uint16_t area_word(std::span<const uint8_t> area, size_t station, size_t word) {
  // Word `word` (0..31) of 0-based station `station` in an RWr area, low byte first; station 0,
  // word 3 is bytes 6 and 7. Out of range gives 0.
  const size_t at = station * kRwrBytes + 2 * word;
  if (word >= 32 || at + 2 > area.size()) return 0;
  return static_cast<uint16_t>(area[at] | (area[at + 1] << 8));
}

void set_area_word(std::span<uint8_t> area, size_t station, size_t word, uint16_t value) {
  // The writing counterpart on an RWw area, with its own station stride; a word or station out of
  // range is left unwritten.
  const size_t at = station * kRwwBytes + 2 * word;
  if (word >= 32 || at + 2 > area.size()) return;
  area[at] = static_cast<uint8_t>(value);
  area[at + 1] = static_cast<uint8_t>(value >> 8);
}

// ---- SLMP header ------------------------------------------------------------------

Bytes encode_slmp_request(uint16_t serial, uint16_t command, uint16_t subcommand, std::span<const uint8_t> data) {
  // SLMP request header: subheader 54 00, serial at 2, route 4..10, data length 11, monitoring
  // timer 13, command 15, subcommand 17, data from 19.
  Bytes out;
  out.reserve(slmp::kRequestHeader + data.size());
  Writer w{out};
  w.u8(0x54);
  w.u8(0x00);
  w.u16(serial);
  slmp_route(w);
  // The length counts from the monitoring timer on: with 11 data bytes the frame is 30 bytes and
  // the field 17.
  w.u16(static_cast<uint16_t>(slmp::kRequestHeader + data.size() - 13));
  w.u16(0);  // monitoring timer
  w.u16(command);
  w.u16(subcommand);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Decoded<SlmpRequest> decode_slmp_request(std::span<const uint8_t> frame) {
  using D = SlmpRequest;
  if (frame.size() < slmp::kRequestHeader) return fail<D>("SLMP request shorter than 19 bytes");
  const Reader r{frame};
  if (r.u8(0) != 0x54 || r.u8(1) != 0x00) return fail<D>("subheader not 54 00");
  if (const char* why = slmp_route_error(r)) return fail<D>(why);
  if (r.u16(11) != frame.size() - 13) return fail<D>("data length does not match the frame length");
  if (r.u16(13) != 0) return fail<D>("monitoring timer not 0");
  // Fields in order: serial, command, subcommand, and everything after the header as data.
  return ok(D{r.u16(2), r.u16(15), r.u16(17), r.bytes(19, frame.size() - 19)});
}

Bytes encode_slmp_answer(uint16_t serial, uint16_t end_code, std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(slmp::kAnswerHeader + data.size());
  Writer w{out};
  // Answer header: subheader D4 00, serial, the same route, length at 11, end code at 13, data
  // from 15.
  w.u8(0xD4);
  w.u8(0x00);
  w.u16(serial);
  slmp_route(w);
  w.u16(static_cast<uint16_t>(slmp::kAnswerHeader + data.size() - 13));
  w.u16(end_code);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes encode_slmp_error(uint16_t serial, uint16_t end_code, uint16_t command, uint16_t subcommand) {
  // Error data: the route fields again plus the failed command and subcommand, 9 bytes, so the
  // answer is 24 bytes.
  Bytes data;
  Writer w{data};
  w.u8(0);
  w.u8(0xFF);
  w.u16(0x03FF);
  w.u8(0);
  w.u16(command);
  w.u16(subcommand);
  return encode_slmp_answer(serial, end_code, data);
}

Decoded<SlmpAnswer> decode_slmp_answer(std::span<const uint8_t> frame) {
  using D = SlmpAnswer;
  if (frame.size() < slmp::kAnswerHeader) return fail<D>("SLMP answer shorter than 15 bytes");
  const Reader r{frame};
  if (r.u8(0) != 0xD4 || r.u8(1) != 0x00) return fail<D>("subheader not D4 00");
  if (const char* why = slmp_route_error(r)) return fail<D>(why);
  if (r.u16(11) != frame.size() - 13) return fail<D>("data length does not match the frame length");
  D a;
  a.serial = r.u16(2);
  a.end_code = r.u16(13);
  a.data = r.bytes(15, frame.size() - 15);
  // A non-zero end code must come in the fixed 24-byte error form; its bytes stay in a.data, and
  // the failed command is read from 20 and its subcommand from 22.
  if (a.end_code != 0) {
    if (frame.size() != slmp::kErrorAnswer) return fail<D>("error answer is not 24 bytes");
    if (r.u8(15) != 0 || r.u8(16) != 0xFF || r.u16(17) != 0x03FF || r.u8(19) != 0)
      return fail<D>("error answer's network/station/module/multidrop fields wrong");
    a.error_command = r.u16(20);
    a.error_subcommand = r.u16(22);
  }
  return ok(std::move(a));
}

// ---- node search --------------------------------------------------------------------

Bytes encode_node_search(uint16_t serial, const Mac& requester_mac, uint32_t requester_ip) {
  // Data: requester MAC in SLMP order, IP size 4, requester IPv4.
  Bytes data;
  Writer w{data};
  w.mac(requester_mac);
  w.u8(4);
  w.u32(requester_ip);
  return encode_slmp_request(serial, slmp::kNodeSearch, 0, data);
}

// Lays out the 51 data bytes that decode_node_search_answer reads at 15..65, with host name size 0
// and each IP size 4.
Bytes encode_node_search_answer(const NodeInfo& n) {
  Bytes data;
  Writer w{data};
  w.mac(n.requester_mac);
  w.u8(4);
  w.u32(n.requester_ip);
  w.mac(n.mac);
  w.u8(4);
  w.u32(n.ip);
  w.u32(n.netmask);
  w.u32(n.gateway);
  w.u8(0);  // host name size
  w.u16(n.vendor_code);
  w.u32(n.model_code);
  w.u16(n.equipment_ver);
  w.u8(4);
  w.u32(n.target_ip);
  w.u16(n.target_port);
  w.u16(n.status);
  w.u16(n.port);
  w.u8(n.protocol);
  return encode_slmp_answer(n.serial, 0, data);
}

Decoded<NodeInfo> decode_node_search_answer(std::span<const uint8_t> frame) {
  using D = NodeInfo;
  auto a = decode_slmp_answer(frame);
  if (!a) return fail<D>(a.error);
  if (a->end_code != 0) return fail<D>("node search answer with end code " + end_code_text(a->end_code));
  if (frame.size() != slmp::kNodeSearchAnswer) return fail<D>("node search answer is not 66 bytes");
  const Reader r{frame};
  // The three IP size bytes and the empty host name fix every later offset, so only a 66-byte
  // frame with these values is accepted.
  if (r.u8(21) != 4 || r.u8(32) != 4 || r.u8(54) != 4) return fail<D>("IP size not 4");
  if (r.u8(45) != 0) return fail<D>("host name size not 0");
  D n;
  n.serial = a->serial;
  n.requester_mac = r.mac(15);
  n.requester_ip = r.u32(22);
  n.mac = r.mac(26);
  n.ip = r.u32(33);
  n.netmask = r.u32(37);
  n.gateway = r.u32(41);
  n.vendor_code = r.u16(46);
  n.model_code = r.u32(48);
  n.equipment_ver = r.u16(52);
  n.target_ip = r.u32(55);
  n.target_port = r.u16(59);
  n.status = r.u16(61);
  n.port = r.u16(63);
  n.protocol = r.u8(65);
  return ok(n);
}

// ---- IP address setting ---------------------------------------------------------------

Bytes encode_set_ip(const SetIpRequest& q) {
  // Gateway, target IP and target port go out as all ones and the protocol as 1; only the target
  // MAC, the new address and the netmask vary.
  Bytes data;
  Writer w{data};
  w.mac(q.requester_mac);
  w.u8(4);
  w.u32(q.requester_ip);
  w.mac(q.target_mac);
  w.u8(4);
  w.u32(q.new_ip);
  w.u32(q.new_netmask);
  w.u32(0xFFFFFFFF);  // default gateway
  w.u8(0);            // host name size
  w.u8(4);            // target IP size
  w.u32(0xFFFFFFFF);  // target IP
  w.u16(0xFFFF);      // target port
  w.u8(1);            // protocol
  return encode_slmp_request(q.serial, slmp::kSetIp, 0, data);
}

Decoded<SetIpAnswer> decode_set_ip_answer(std::span<const uint8_t> frame) {
  using D = SetIpAnswer;
  auto a = decode_slmp_answer(frame);
  if (!a) return fail<D>(a.error);
  D s;
  s.serial = a->serial;
  s.end_code = a->end_code;
  if (a->end_code != 0) {
    // An error answer that names another command is no answer to this request, even with the same
    // serial.
    if (a->error_command != slmp::kSetIp) return fail<D>("error answer for another command");
    return ok(s);
  }
  if (frame.size() != slmp::kSetIpAnswer) return fail<D>("IP address setting answer is not 21 bytes");
  // A success answer carries only the device's MAC, at 15..20.
  s.mac = Reader{frame}.mac(15);
  return ok(s);
}

// ---- device information, parameters, settings -------------------------------------------

Bytes encode_device_info_compare(uint16_t serial, const DeviceInfoCompare& c) {
  // Data: the flags, then the vendor, model and equipment codes to compare.
  Bytes data;
  Writer w{data};
  w.u16(c.flags);
  w.u16(c.vendor_code);
  w.u32(c.model_code);
  w.u16(c.equipment_ver);
  return encode_slmp_request(serial, slmp::kDeviceInfoCompare, 0, data);
}

Decoded<CompareResult> decode_device_info_compare_answer(const SlmpAnswer& a) {
  using D = CompareResult;
  if (a.end_code != 0) return fail<D>("device refused with end code " + end_code_text(a.end_code));
  // 4 data bytes after the 15-byte answer header make the 19 bytes named here; the two words fill
  // the CompareResult fields in order.
  if (a.data.size() != 4) return fail<D>("device information answer is not 19 bytes");
  const Reader r{a.data};
  return ok(D{r.u16(0), r.u16(2)});
}

Bytes encode_param_read(uint16_t serial, std::span<const uint16_t> ids) {
  Bytes data;
  Writer w{data};
  // Data: the count, then one 16-bit id per parameter.
  w.u16(static_cast<uint16_t>(ids.size()));
  for (uint16_t id : ids) w.u16(id);
  return encode_slmp_request(serial, slmp::kParamRead, 0, data);
}

Decoded<std::vector<ParamValue>> decode_param_read_answer(const SlmpAnswer& a) {
  using D = std::vector<ParamValue>;
  if (a.end_code != 0) return fail<D>("device refused with end code " + end_code_text(a.end_code));
  const Reader r{a.data};
  if (a.data.size() < 2) return fail<D>("parameter read answer without a count");
  // Walks k entries of id, size and value; `at` never passes the data's end, so the subtractions
  // below cannot wrap. Example: data 01 00 02 01 02 00 34 12 is one entry, id 0x0102 with the 2
  // bytes 34 12.
  const uint16_t k = r.u16(0);
  D values;
  size_t at = 2;
  for (uint16_t i = 0; i < k; ++i) {
    if (a.data.size() - at < 4) return fail<D>("parameter read answer ends inside entry " + std::to_string(i + 1));
    const uint16_t id = r.u16(at);
    const uint16_t size = r.u16(at + 2);
    at += 4;
    if (a.data.size() - at < size)
      return fail<D>("value of parameter " + hex16(id) + " runs past the end of the answer");
    values.push_back(ParamValue{id, r.bytes(at, size)});
    at += size;
  }
  // Trailing bytes fail the whole answer instead of being ignored.
  if (at != a.data.size()) return fail<D>("parameter read answer has bytes after the last entry");
  return ok(std::move(values));
}

Bytes encode_param_write(uint16_t serial, std::span<const ParamValue> entries) {
  Bytes data;
  Writer w{data};
  // Each entry is id, value length and value bytes, the layout decode_param_read_answer reads
  // back.
  w.u16(static_cast<uint16_t>(entries.size()));
  for (const ParamValue& e : entries) {
    w.u16(e.id);
    w.u16(static_cast<uint16_t>(e.value.size()));
    data.insert(data.end(), e.value.begin(), e.value.end());
  }
  return encode_slmp_request(serial, slmp::kParamWrite, 0, data);
}

Bytes encode_param_write_start(uint16_t serial) { return encode_slmp_request(serial, slmp::kParamWriteStart, 0, {}); }

// No data; `flag` only picks which of the two end commands is sent.
Bytes encode_param_write_end(uint16_t serial, bool flag) {
  return encode_slmp_request(serial, flag ? slmp::kParamWriteEndFlag : slmp::kParamWriteEnd, 0, {});
}

Bytes encode_comm_settings_read(uint16_t serial, uint16_t flags) {
  Bytes data;
  Writer w{data};
  w.u16(flags);
  return encode_slmp_request(serial, slmp::kCommSettingsRead, 0, data);
}

Decoded<CommSettings> decode_comm_settings_answer(const SlmpAnswer& a) {
  using D = CommSettings;
  if (a.end_code != 0) return fail<D>("device refused with end code " + end_code_text(a.end_code));
  // 8 data bytes, 23 in the frame: two 16-bit words then a 32-bit value, filling CommSettings in
  // that order.
  if (a.data.size() != 8) return fail<D>("communication settings answer is not 23 bytes");
  const Reader r{a.data};
  return ok(D{r.u16(0), r.u16(2), r.u32(4)});
}

// ---- text ---------------------------------------------------------------------------

std::string end_code_text(uint16_t code) {
  const char* meaning = nullptr;
  // Each code prints as hex with its meaning, e.g. "0xC059 (frame too short for the command)";
  // codes not listed print as unknown.
  switch (code) {
    case 0x0000: meaning = "success"; break;
    case 0xC059: meaning = "frame too short for the command"; break;
    case 0xC05C: meaning = "request content wrong or refused"; break;
    case 0xCF30: meaning = "parameter access not available or unknown parameter"; break;
    case 0xCF31: meaning = "write window not open, or already open"; break;
    case 0xCEE1: meaning = "write entry runs past the end of the frame"; break;
    case 0xCEE2: meaning = "read answer would be too long"; break;
    case 0xCFE0: meaning = "another master is active"; break;
    case 0xCFE1: meaning = "wrong number of occupied stations"; break;
    default: meaning = "unknown"; break;
  }
  return hex16(code) + " (" + meaning + ")";
}

std::string mac_text(const Mac& m) {
  char buf[18];
  // Uppercase, colon-separated, first octet first, the order a Mac holds after Reader::mac.
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

std::optional<Mac> mac_parse(std::string_view text) {
  // Exactly two hex digits per octet, split by ':' or '-' (the two may be mixed); anything before,
  // after or between fails, such as a trailing space.
  Mac m{};
  size_t at = 0;
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0) {
      if (at >= text.size() || (text[at] != ':' && text[at] != '-')) return std::nullopt;
      ++at;
    }
    if (text.size() - at < 2) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + 2, v, 16);
    // from_chars must consume both digits; a single digit before a separator fails here.
    if (ec != std::errc{} || p != text.data() + at + 2) return std::nullopt;
    m[i] = static_cast<uint8_t>(v);
    at += 2;
  }
  if (at != text.size()) return std::nullopt;
  return m;
}

std::string ip_text(uint32_t ip) {
  char buf[16];
  // The address is a host-order number printed most significant byte first: 0xC0A8030A prints as
  // 192.168.3.10.
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return buf;
}

std::optional<uint32_t> ip_parse(std::string_view text) {
  uint32_t ip = 0;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + text.size(), v, 10);
    const size_t len = static_cast<size_t>(p - (text.data() + at));
    if (ec != std::errc{} || len == 0 || len > 3 || v > 255) return std::nullopt;
    ip = (ip << 8) | v;
    at += len;
  }
  if (at != text.size()) return std::nullopt;
  return ip;
}

}  // namespace vexa::ccm
