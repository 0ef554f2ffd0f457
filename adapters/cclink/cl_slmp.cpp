// The SLMP side of the slave engine: node search with its delayed broadcast
// answer, IP address setting, device information compare, parameter read
// and write with the write window, communication settings read.
#include <cstring>

#include "adapters/cclink/cl_engine.h"

using namespace cl;

namespace {

constexpr uint32_t kBroadcast = 0xFFFFFFFF;

// The answer delay of a node search: the 10 low bits of the MAC address,
// bit-reversed, in milliseconds (0 to 1023), so that devices on one network
// answer at different times.
uint64_t search_delay_ms(const uint8_t* mac) {
  // The delay is the low two bits of mac[4] and all of mac[5], reversed over ten bit positions;
  // for example, mac[4] = 0x01 and mac[5] = 0x00 give bits = 0x100 (bit 8), which maps to bit 1,
  // so the delay is 2 ms.
  const unsigned bits = ((mac[4] & 3u) << 8) | mac[5];
  unsigned reversed = 0;
  for (int i = 0; i < 10; ++i) {
    if (bits & (1u << i)) reversed |= 1u << (9 - i);
  }
  return reversed;
}

// A mask is accepted when its ones form one block from the top. For 0xFFFFFF00, the inverse
// 0x000000FF plus one is 0x100, and the AND is 0, so it passes. For 0xFF00FF00, the AND is
// 0x00FF0000, so it fails. A mask of 0 also passes, because its inverse plus one wraps to 0.
bool contiguous_mask(uint32_t mask) {
  const uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;  // ones from the top, then zeros only
}

// The last byte is forced to NUL, so the copy is terminated even when the source name fills all 16
// bytes.
void copy_name(char (&dst)[16], const char (&src)[16]) {
  std::memcpy(dst, src, sizeof dst);
  dst[sizeof dst - 1] = '\0';
}

// ---- node search ---------------------------------------------------------------------

void send_search_answer(cl_slave_t& e) {
  // The answer uses the interface address, mask and MAC captured when the request arrived, not
  // those in use when the timer fires.
  const PendingSearchAnswer& s = e.search;
  const uint32_t to = e.cfg.use_directed_broadcast ? (s.local_ip | ~s.netmask) : kBroadcast;
  uint8_t* out = add_send(e, s.local_ip, CL_SLMP_PORT, s.ifindex, to, s.requester_port, slmp::kNodeSearchAnswerSize);
  // When add_send yields no room, this answer is dropped and nothing retries it.
  if (out == nullptr) return;
  std::memset(out, 0, slmp::kNodeSearchAnswerSize);
  put_slmp_answer_header(out, s.serial, 0, slmp::kNodeSearchAnswerSize);
  // The requester's MAC is echoed in the byte order it arrived in, while the own MAC is written
  // reversed.
  std::memcpy(out + 15, s.requester_mac_wire.data(), 6);
  out[21] = 4;
  put32(out + 22, s.requester_ip);
  put_mac_reversed(out + 26, s.own_mac.data());
  out[32] = 4;
  put32(out + 33, s.local_ip);
  put32(out + 37, s.netmask);
  put32(out + 41, 0xFFFFFFFF);
  out[45] = 0;
  put16(out + 46, e.cfg.vendor_code);
  put32(out + 48, e.cfg.model_code);
  put16(out + 52, e.cfg.equipment_ver);
  out[54] = 4;
  put32(out + 55, 0xFFFFFFFF);
  put16(out + 59, 0xFFFF);
  put16(out + 61, 0);
  put16(out + 63, CL_SLMP_PORT);
  out[65] = 1;
}

void node_search(cl_slave_t& e, const SlmpRequest& r, const Arrival& a, uint64_t now_ns) {
  const uint8_t* f = r.frame.data();
  // Frames of the wrong length, with a non-zero subcommand, or with a byte other than 4 before the
  // requester address are ignored without an answer.
  if (r.frame.size() != slmp::kNodeSearchSize || r.subcommand != 0 || f[25] != 4) return;
  const uint32_t requester_ip = get32(f + 26);
  // The requester address in the frame must equal the datagram's source, so an answer is only
  // scheduled for the sender itself.
  if (requester_ip == 0 || requester_ip != a.datagram->source_ip) return;
  if (e.cfg.node_search_ind) {
    uint8_t mac[6];
    get_mac_reversed(mac, f + 19);
    e.cfg.node_search_ind(&e, e.cfg.cb_arg, mac, requester_ip);
  }
  // Only one answer is pending: a later search overwrites these fields and restarts the timer, so
  // only the last search of a burst is answered.
  PendingSearchAnswer& s = e.search;
  std::memcpy(s.requester_mac_wire.data(), f + 19, 6);
  s.requester_ip = requester_ip;
  s.requester_port = a.datagram->source_port;
  s.serial = r.serial;
  s.local_ip = a.netif.ipv4;
  s.netmask = a.netif.netmask;
  std::memcpy(s.own_mac.data(), a.netif.mac, 6);
  s.ifindex = a.datagram->ifindex;
  // The delay comes from the MAC of the receiving interface, so it is fixed per device and
  // interface.
  e.search_timer.start(now_ns, search_delay_ms(a.netif.mac) * kNsPerMs);
}

// ---- IP address setting --------------------------------------------------------------

uint32_t set_ip_destination(const cl_slave_t& e, uint32_t new_ip, uint32_t new_netmask) {
  // The answer goes to the broadcast of the new subnet, so a requester that follows the new
  // address can still hear it.
  return e.cfg.use_directed_broadcast ? (new_ip | ~new_netmask) : kBroadcast;
}

// The error answer to an IP address setting request, from the address in
// use to where the success answer would go.
void send_set_ip_error(cl_slave_t& e, uint32_t local_ip, uint32_t ifindex, uint32_t new_ip, uint32_t new_netmask,
                       uint16_t requester_port, uint16_t serial, uint16_t end_code) {
  uint8_t* out = add_send(e, local_ip, CL_SLMP_PORT, ifindex, set_ip_destination(e, new_ip, new_netmask),
                          requester_port, slmp::kErrorAnswer);
  if (out != nullptr) put_slmp_error_answer(out, serial, end_code, slmp::kSetIp, 0);
}

void send_set_ip_refusal(cl_slave_t& e, const PendingIpChange& p) {
  send_set_ip_error(e, p.local_ip, p.change.ifindex, p.change.new_ip, p.change.new_netmask, p.requester_port, p.serial,
                    slmp::kEndWrongContent);
}

void set_ip(cl_slave_t& e, const SlmpRequest& r, const Arrival& a) {
  const uint8_t* f = r.frame.data();
  if (r.frame.size() != slmp::kSetIpSize || r.subcommand != 0) return;
  const uint32_t requester_ip = get32(f + 26);
  const uint32_t new_ip = get32(f + 37);
  const uint32_t new_netmask = get32(f + 41);
  // These fixed fields must match exactly, or the request is dropped silently.
  if (f[25] != 4 || f[36] != 4 || get32(f + 45) != 0xFFFFFFFF || f[49] != 0 || f[50] != 4 ||
      get32(f + 51) != 0xFFFFFFFF || get16(f + 55) != 0xFFFF || f[57] != 1) {
    return;
  }
  // The netmask is checked here, before the MAC check, so malformed requests are dropped even when
  // they are meant for another device.
  if (requester_ip == 0 || new_ip == 0 || !contiguous_mask(new_netmask)) return;
  uint8_t target_mac[6];
  get_mac_reversed(target_mac, f + 30);
  if (!a.netif.has_mac || std::memcmp(target_mac, a.netif.mac, 6) != 0) return;  // for another device
  if (requester_ip != a.datagram->source_ip) return;
  PendingIpChange& p = e.ip_change;
  // While a change is pending in the shell, p holds that change's data, which is why the busy
  // answer is built from the arrival and request instead of from p.
  if (p.running) {
    // One change at a time: the tool hears at once that this one was not
    // taken, instead of waiting for an answer that never comes.
    send_set_ip_error(e, a.netif.ipv4, a.datagram->ifindex, new_ip, new_netmask, a.datagram->source_port, r.serial,
                      slmp::kEndBusy);
    return;
  }

  // p is filled completely even on the refusal path, because send_set_ip_refusal reads its
  // addresses, port and serial.
  p.change = {};
  p.change.ifindex = a.datagram->ifindex;
  copy_name(p.change.ifname, a.netif.name);
  p.change.old_ip = a.netif.ipv4;
  p.change.old_netmask = a.netif.netmask;
  p.change.new_ip = new_ip;
  p.change.new_netmask = new_netmask;
  p.change.gateway = a.netif.gateway;
  get_mac_reversed(p.requester_mac.data(), f + 19);
  p.requester_ip = requester_ip;
  p.requester_port = a.datagram->source_port;
  p.serial = r.serial;
  p.local_ip = a.netif.ipv4;
  std::memcpy(p.own_mac.data(), a.netif.mac, 6);

  // When the setting is allowed, no answer is sent now; the answer follows in slmp_ip_change_done
  // once the shell reports the result, and p.running holds off other requests until then.
  if (e.cfg.ip_setting_allowed) {
    p.running = true;
    e.ip_change_issued = true;
    return;
  }
  send_set_ip_refusal(e, p);
  if (e.cfg.set_ip_ind) {
    e.cfg.set_ip_ind(&e, e.cfg.cb_arg, p.requester_mac.data(), requester_ip, new_ip, new_netmask, false, false);
  }
}

// ---- commands answered to the requester ------------------------------------------------

struct Reply {
  // out points into the send just reserved by answer_requester, so the handlers write their answer
  // fields directly into the outgoing buffer, starting at offset 15.
  uint8_t* out;  // kMaxDatagram bytes
  size_t size = 0;
  uint16_t error = 0;  // not 0: answer with the error answer instead
};

void device_info_compare(cl_slave_t& e, const SlmpRequest& r, Reply& reply) {
  const size_t size = r.frame.size();
  // A frame shorter than the expected size gets the too-short code, and any other wrong length
  // gets the wrong-content code.
  if (size < slmp::kCompareSize) {
    reply.error = slmp::kEndTooShort;
    return;
  }
  if (size != slmp::kCompareSize) {
    reply.error = slmp::kEndWrongContent;
    return;
  }
  const uint8_t* f = r.frame.data();
  const uint16_t flags = get16(f + 19);
  uint16_t result = 0;
  if ((flags & 1) && get16(f + 21) != e.cfg.vendor_code) result |= 0x0001;
  if ((flags & 2) && get32(f + 23) != e.cfg.model_code) result |= 0x0002;
  if (flags & 4) {
    const uint16_t version = get16(f + 27);
    if (version != e.cfg.equipment_ver) result |= 0x0004;
    // For a requested version of 3 against an own version of 5 with flags = 4, the result is
    // 0x0004 | 0x8000 = 0x8004; equal versions set both 0x4000 and 0x8000.
    if (version >= e.cfg.equipment_ver) result |= 0x4000;
    if (version <= e.cfg.equipment_ver) result |= 0x8000;
  }
  put16(reply.out + 15, flags);
  put16(reply.out + 17, result);
  reply.size = 19;
}

// Count of items (1 to 3) at offset 19 of a request longer than 20 bytes.
bool item_count(const SlmpRequest& r, Reply& reply, uint16_t* count) {
  // Frames of 20 bytes or fewer cannot hold the count field, so they are refused as too short.
  if (r.frame.size() <= 20) {
    reply.error = slmp::kEndTooShort;
    return false;
  }
  *count = get16(r.frame.data() + 19);
  if (*count < 1 || *count > 3) {
    reply.error = slmp::kEndWrongContent;
    return false;
  }
  return true;
}

void param_read(cl_slave_t& e, const SlmpRequest& r, Reply& reply) {
  uint16_t k = 0;
  if (!item_count(r, reply, &k)) return;
  // The frame must hold exactly k two-byte ids after the count; for k = 2 that is 25 bytes.
  if (r.frame.size() != 21u + 2u * k) {
    reply.error = slmp::kEndWrongContent;
    return;
  }
  if (!e.cfg.param_size_cb || !e.cfg.param_read_cb) {
    reply.error = slmp::kEndNoAccess;
    return;
  }
  size_t pos = 15;
  put16(reply.out + pos, k);
  pos += 2;
  for (uint16_t i = 0; i < k; ++i) {
    const uint16_t id = get16(r.frame.data() + 21 + 2 * i);
    uint16_t size = 0;
    bool writable = false;
    // The first failing id aborts the whole answer with an error, so no partial list is sent.
    if (e.cfg.param_size_cb(&e, e.cfg.cb_arg, id, &size, &writable) != 0) {
      reply.error = slmp::kEndNoAccess;
      return;
    }
    // Id, size and value must all fit in one datagram.
    if (pos + 4 + size > kMaxDatagram) {
      reply.error = slmp::kEndTooLarge;
      return;
    }
    put16(reply.out + pos, id);
    put16(reply.out + pos + 2, size);
    // Size-0 parameters are listed with no value, and the read callback is not called for them.
    if (size != 0 && e.cfg.param_read_cb(&e, e.cfg.cb_arg, id, reply.out + pos + 4) != 0) {
      reply.error = slmp::kEndNoAccess;
      return;
    }
    pos += 4 + size;
  }
  reply.size = pos;
}

void param_write(cl_slave_t& e, const SlmpRequest& r, Reply& reply, uint64_t now_ns) {
  if (r.frame.size() <= 20) {
    reply.error = slmp::kEndTooShort;
    return;
  }
  // The window is checked before the item count, so a write outside the window reports the window
  // error even when its item count is bad.
  if (!e.window_open) {
    reply.error = slmp::kEndWindow;
    return;
  }
  if (!e.cfg.param_size_cb || !e.cfg.param_write_cb) {
    reply.error = slmp::kEndNoAccess;
    return;
  }
  uint16_t k = 0;
  if (!item_count(r, reply, &k)) return;
  // Every entry is checked before any is written, so a refused request
  // changes nothing.
  const uint8_t* f = r.frame.data();
  const size_t end = r.frame.size();
  size_t pos = 21;
  for (uint16_t i = 0; i < k; ++i) {
    if (pos + 4 > end) {
      reply.error = slmp::kEndPastFrame;
      return;
    }
    const uint16_t id = get16(f + pos);
    const uint16_t size = get16(f + pos + 2);
    uint16_t expected = 0;
    bool writable = false;
    if (e.cfg.param_size_cb(&e, e.cfg.cb_arg, id, &expected, &writable) != 0) {
      reply.error = slmp::kEndNoAccess;
      return;
    }
    // The size given in the frame must equal the size reported by the callback exactly, and the
    // parameter must be writable.
    if (size != expected || !writable) {
      reply.error = slmp::kEndWrongContent;
      return;
    }
    if (pos + 4 + size > end) {
      reply.error = slmp::kEndPastFrame;
      return;
    }
    pos += 4 + size;
  }
  pos = 21;
  // This second pass runs only after every entry has passed the checks, so it assumes the offsets
  // are in range.
  for (uint16_t i = 0; i < k; ++i) {
    const uint16_t id = get16(f + pos);
    const uint16_t size = get16(f + pos + 2);
    if (e.cfg.param_write_cb(&e, e.cfg.cb_arg, id, size, f + pos + 4) != 0) {
      reply.error = slmp::kEndWrongContent;
      return;
    }
    pos += 4 + size;
  }
  // A successful write restarts the window timer, so each write extends the window by
  // kWriteWindowNs.
  e.window_timer.start(now_ns, kWriteWindowNs);
  reply.size = 15;
}

void param_write_start(cl_slave_t& e, const SlmpRequest& r, Reply& reply, uint64_t now_ns) {
  if (r.frame.size() != slmp::kRequestHeader) {
    reply.error = slmp::kEndTooShort;
    return;
  }
  // A second start while the window is open is refused; the window stays open and its timer is not
  // restarted.
  if (e.window_open) {
    reply.error = slmp::kEndWindow;
    return;
  }
  if (e.cfg.param_write_start_ind) e.cfg.param_write_start_ind(&e, e.cfg.cb_arg);
  e.window_open = true;
  e.window_timer.start(now_ns, kWriteWindowNs);
  reply.size = 15;
}

void param_write_end(cl_slave_t& e, const SlmpRequest& r, Reply& reply, bool flag) {
  if (r.frame.size() != slmp::kRequestHeader) {
    reply.error = slmp::kEndTooShort;
    return;
  }
  // The window is closed and the end callback runs even when no window was open.
  e.window_open = false;
  e.window_timer.stop();
  if (e.cfg.param_write_end_ind) e.cfg.param_write_end_ind(&e, e.cfg.cb_arg, flag);
  reply.size = 15;
}

void comm_settings_read(const SlmpRequest& r, Reply& reply) {
  if (r.frame.size() <= 20) {
    reply.error = slmp::kEndTooShort;
    return;
  }
  if (r.frame.size() != slmp::kCommSettingsSize) {
    reply.error = slmp::kEndWrongContent;
    return;
  }
  const uint16_t flags = get16(r.frame.data() + 19);
  put16(reply.out + 15, flags);
  // Bit 0 of the flags asks for the port and bit 1 for the second value; when a bit is clear, 0 is
  // returned for that field.
  put16(reply.out + 17, (flags & 1) ? CL_SLMP_ALT_PORT : 0);
  put32(reply.out + 19, (flags & 2) ? 30000 : 0);
  reply.size = 23;
}

void answer_requester(cl_slave_t& e, const SlmpRequest& r, const Arrival& a, uint64_t now_ns) {
  const cl_datagram_t& d = *a.datagram;
  // The answer is built in place; an error answer replaces it.
  uint8_t* out = add_send(e, a.netif.ipv4, CL_SLMP_ALT_PORT, d.ifindex, d.source_ip, d.source_port, kMaxDatagram);
  if (out == nullptr) return;
  Reply reply{out};
  switch (r.command) {
    case slmp::kDeviceInfoCompare: device_info_compare(e, r, reply); break;
    case slmp::kParamRead: param_read(e, r, reply); break;
    case slmp::kParamWrite: param_write(e, r, reply, now_ns); break;
    case slmp::kParamWriteStart: param_write_start(e, r, reply, now_ns); break;
    case slmp::kParamWriteEnd: param_write_end(e, r, reply, false); break;
    case slmp::kParamWriteEndFlag: param_write_end(e, r, reply, true); break;
    case slmp::kCommSettingsRead: comm_settings_read(r, reply); break;
    default: break;
  }
  size_t size = reply.size;
  if (reply.error != 0) {
    size = put_slmp_error_answer(out, r.serial, reply.error, r.command, r.subcommand);
  } else {
    put_slmp_answer_header(out, r.serial, 0, size);
  }
  // The send reserved above is the last entry in e.sends, so its span is cut down to the real
  // answer size here.
  cl_send_t& send = e.sends[e.send_count - 1];
  send.data = std::span<const uint8_t>(out, size);
}

bool answered_to_requester(uint16_t command) {
  switch (command) {
    case slmp::kDeviceInfoCompare:
    case slmp::kParamRead:
    case slmp::kParamWrite:
    case slmp::kParamWriteStart:
    case slmp::kParamWriteEnd:
    case slmp::kParamWriteEndFlag:
    case slmp::kCommSettingsRead:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace cl {

void slmp_timers(cl_slave_t& e, uint64_t now_ns) {
  // Timers are served by every delivery as well as by cl_slave_periodic, so an answer that is due
  // goes out before the next datagram is handled.
  if (e.search_timer.expired(now_ns)) {
    e.search_timer.stop();
    send_search_answer(e);
  }
  if (e.window_timer.expired(now_ns)) {
    e.window_timer.stop();
    // When the window expires, param_write_end_ind is not called.
    e.window_open = false;
  }
}

void slmp_deliver(cl_slave_t& e, const cl_datagram_t& d, uint64_t now_ns) {
  if (d.source_ip == 0) return;
  Arrival a;
  a.datagram = &d;
  // Datagrams are dropped when the interface is unknown or has no MAC or IPv4 address, because
  // every answer needs these.
  if (!e.netif->lookup(d.ifindex, &a.netif) || !a.netif.has_mac || a.netif.ipv4 == 0) return;
  SlmpRequest r;
  if (!parse_slmp_request(d.data, &r)) return;
  if (r.command == slmp::kNodeSearch) {
    node_search(e, r, a, now_ns);
  } else if (r.command == slmp::kSetIp) {
    set_ip(e, r, a);
  } else if (answered_to_requester(r.command)) {
    answer_requester(e, r, a, now_ns);
  }
}

void slmp_ip_change_done(cl_slave_t& e, bool ok) {
  PendingIpChange& p = e.ip_change;
  // A call with no change pending does nothing, so a repeated report sends no second answer.
  if (!p.running) return;
  p.running = false;
  if (ok) {
    // The success answer is sent from the new address, while a failure is refused from the old one
    // through send_set_ip_refusal.
    uint8_t* out = add_send(e, p.change.new_ip, CL_SLMP_PORT, p.change.ifindex,
                            set_ip_destination(e, p.change.new_ip, p.change.new_netmask), p.requester_port,
                            slmp::kSetIpAnswerSize);
    if (out != nullptr) {
      put_slmp_answer_header(out, p.serial, 0, slmp::kSetIpAnswerSize);
      put_mac_reversed(out + 15, p.own_mac.data());
    }
  } else {
    send_set_ip_refusal(e, p);
  }
  if (e.cfg.set_ip_ind) {
    // allowed is always true here, because refused requests called set_ip_ind directly in set_ip.
    e.cfg.set_ip_ind(&e, e.cfg.cb_arg, p.requester_mac.data(), p.requester_ip, p.change.new_ip,
                     p.change.new_netmask, true, ok);
  }
}

}  // namespace cl
