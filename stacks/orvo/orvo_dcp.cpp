/*
 * Parses PROFINET DCP frames, answers them and builds the Hello. handle checks the Ethernet frame
 * and its DCP header, then branches on frame ID and service. It either matches Identify filters,
 * answers Get pairs, or applies Set blocks through the Stack's dcp_ operations, and it returns the
 * reply frame with its delay. Identify, Get and Hello answers each draw on one dcp_identity
 * snapshot. FrameWriter appends big-endian blocks with odd-length padding and patches
 * DCPDataLength in finish.
 */
#include "stacks/orvo/orvo_dcp.h"

#include <algorithm>

#include "stacks/orvo/orvo_names.h"

namespace orvo::dcp {

namespace {

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

constexpr size_t kDcpHeader = 10;  // ServiceID .. DCPDataLength
constexpr size_t kMinFrame = 60;

// The option/suboption pairs this device answers Get for (and lists in its
// device options); the Control suboptions are the ones it accepts in Set.
constexpr std::array<std::array<uint8_t, 2>, 13> kSupported{{
    {kOptIp, kSubIpMac},
    {kOptIp, kSubIpParameter},
    {kOptDevice, kSubDeviceVendor},
    {kOptDevice, kSubDeviceNameOfStation},
    {kOptDevice, kSubDeviceId},
    {kOptDevice, kSubDeviceRole},
    {kOptDevice, kSubDeviceOptions},
    {kOptControl, kSubControlStart},
    {kOptControl, kSubControlStop},
    {kOptControl, kSubControlSignal},
    {kOptControl, kSubControlResponse},
    {kOptControl, kSubControlFactoryReset},
    {kOptControl, kSubControlResetToFactory},
}};

bool known_option(uint8_t option) {
  return option == kOptIp || option == kOptDevice || option == kOptControl || option == kOptDeviceInitiative;
}

// A known option with an unknown suboption gets the suboption error; an unknown option gets the
// option error.
uint8_t unsupported_error(uint8_t option) { return known_option(option) ? kErrSuboption : kErrOption; }

void put_ip(std::vector<uint8_t>& out, const IpSuite& ip) {
  put32(out, ip.address);
  put32(out, ip.netmask);
  put32(out, ip.gateway);
}

// The data of a Get/Identify answer block (BlockInfo first); nullopt when the
// device has no such block.
std::optional<std::vector<uint8_t>> answer_block(uint8_t option, uint8_t suboption, const DcpIdentity& id,
                                                 const Mac& mac) {
  // Every block starts with a two-byte BlockInfo, which is zero except for the IP parameter.
  std::vector<uint8_t> out;
  if (option == kOptIp && suboption == kSubIpMac) {
    put16(out, 0);
    out.insert(out.end(), mac.begin(), mac.end());
  } else if (option == kOptIp && suboption == kSubIpParameter) {
    // The suite is reported as set only when an address is present; an address of 0 leaves
    // BlockInfo at 0.
    put16(out, id.ip.address != 0 ? kIpInfoSet : 0);
    put_ip(out, id.ip);
  } else if (option == kOptDevice && suboption == kSubDeviceVendor) {
    put16(out, 0);
    out.insert(out.end(), id.product_name.begin(), id.product_name.end());
  } else if (option == kOptDevice && suboption == kSubDeviceNameOfStation) {
    put16(out, 0);
    out.insert(out.end(), id.station_name.begin(), id.station_name.end());
  } else if (option == kOptDevice && suboption == kSubDeviceId) {
    put16(out, 0);
    put16(out, id.vendor_id);
    put16(out, id.device_id);
  } else if (option == kOptDevice && suboption == kSubDeviceRole) {
    put16(out, 0);
    out.push_back(id.device_role);
    out.push_back(0);
  } else if (option == kOptDevice && suboption == kSubDeviceOptions) {
    put16(out, 0);
    for (const auto& pair : kSupported) out.insert(out.end(), pair.begin(), pair.end());
  } else {
    return std::nullopt;
  }
  return out;
}

// The blocks of Identify responses and of the Hello, in this order.
constexpr std::array<std::array<uint8_t, 2>, 6> kIdentityBlocks{{
    {kOptDevice, kSubDeviceVendor},
    {kOptDevice, kSubDeviceNameOfStation},
    {kOptDevice, kSubDeviceId},
    {kOptDevice, kSubDeviceRole},
    {kOptDevice, kSubDeviceOptions},
    {kOptIp, kSubIpParameter},
}};

void identity_blocks(FrameWriter& w, const DcpIdentity& id, const Mac& mac) {
  for (const auto& [option, suboption] : kIdentityBlocks) {
    if (const auto data = answer_block(option, suboption, id, mac)) w.block(option, suboption, *data);
  }
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Whether the device matches one Identify filter block.
bool matches(const Block& filter, const DcpIdentity& id, const Mac& mac) {
  // The all-selector matches only when it carries no data.
  if (filter.option == kOptAll && filter.suboption == kSubAll) return filter.data.empty();
  if (filter.option == kOptDevice) {
    if (filter.suboption == kSubDeviceRole) {
      // The role filter is a two-byte bit mask and matches when any of its bits is set in our
      // role, so 0x03 matches role 0x01.
      return filter.data.size() == 2 && (filter.data[0] & id.device_role) != 0;
    }
    if (filter.suboption != kSubDeviceVendor && filter.suboption != kSubDeviceNameOfStation &&
        filter.suboption != kSubDeviceId) {
      return false;  // alias names, instances and the rest are not offered
    }
  } else if (!(filter.option == kOptIp && filter.suboption == kSubIpParameter)) {
    return false;
  }
  // The remaining filters match only when their data equals our block after its BlockInfo, byte
  // for byte, so a name filter must give the whole name.
  const auto ours = answer_block(filter.option, filter.suboption, id, mac);
  return ours && same_bytes(filter.data, std::span<const uint8_t>(*ours).subspan(2));
}

// One Set block → its BlockError.
uint8_t apply_set(const Block& b, Stack& stack) {
  // Every Set block needs its two-byte qualifier; a short one is a local error for a known option.
  if (b.data.size() < 2) return known_option(b.option) ? kErrLocal : kErrOption;
  const uint16_t qualifier = be16(b.data, 0);
  // Bit 0 of the qualifier makes the value permanent.
  const bool permanent = (qualifier & 0x0001) != 0;
  const std::span<const uint8_t> value = b.data.subspan(2);
  if (b.option == kOptIp && b.suboption == kSubIpParameter) {
    if (value.size() != 12) return kErrLocal;
    const IpSuite ip{be32(value, 0), be32(value, 4), be32(value, 8)};
    if (!ip_suite_valid(ip)) return kErrLocal;
    return stack.dcp_set_ip(ip, permanent) == 0 ? kErrNone : kErrLocal;
  }
  if (b.option == kOptDevice && b.suboption == kSubDeviceNameOfStation) {
    const std::string name(value.begin(), value.end());
    if (!station_name_valid(name)) return kErrLocal;
    return stack.dcp_set_station_name(name, permanent) == 0 ? kErrNone : kErrLocal;
  }
  if (b.option == kOptControl) {
    switch (b.suboption) {
      case kSubControlStart:
      case kSubControlStop:
        return kErrNone;
      case kSubControlSignal:
        if (value.size() != 2 || be16(value, 0) != kSignalFlashOnce) return kErrLocal;
        return stack.dcp_signal() == 0 ? kErrNone : kErrLocal;
      case kSubControlFactoryReset:
        // The older service: back to the factory's communication parameters.
        return stack.dcp_reset_to_factory(2) == 0 ? kErrNone : kErrLocal;
      case kSubControlResetToFactory: {
        // The mode sits in the qualifier bits above the permanent bit: 0x0004 gives mode 2, while
        // 0 or 1 gives mode 0 and is refused.
        const uint16_t mode = qualifier >> 1;
        if (mode == 0) return kErrLocal;
        return stack.dcp_reset_to_factory(mode) == 0 ? kErrNone : kErrLocal;
      }
      default:
        break;
    }
  }
  // Any other pair, including control suboptions not handled above, is answered as unsupported.
  return unsupported_error(b.option);
}

void error_block(FrameWriter& w, uint8_t option, uint8_t suboption, uint8_t error) {
  // Set results and Get errors share this form: a Control/Response block naming the option,
  // suboption and error. With padding it takes 8 bytes on the wire.
  const uint8_t data[3] = {option, suboption, error};
  w.block(kOptControl, kSubControlResponse, data);
}

uint32_t identify_delay_ms(uint16_t factor, const Mac& mac) {
  // The last two MAC bytes modulo the factor, in 10 ms steps, spread the answers over time. For
  // 0x01 0x2C and a factor of 7, 300 % 7 = 6 gives 60 ms; a factor of 0 or 1 answers at once.
  if (factor <= 1) return 0;
  const uint32_t spread = (uint32_t{mac[4]} << 8) | mac[5];
  return (spread % factor) * 10;
}

}  // namespace

std::optional<Frame> parse_frame(std::span<const uint8_t> bytes) {
  // The frame needs at least the two MAC addresses and a type field.
  if (bytes.size() < 14) return std::nullopt;
  size_t at = 12;
  // A VLAN tag shifts the EtherType and everything after it by four bytes.
  if (be16(bytes, at) == kVlanEtherType) at += 4;
  // The size check runs first, so the reads of the EtherType, FrameID and 10-byte DCP header stay
  // in bounds.
  if (bytes.size() < at + 2 + 2 + kDcpHeader || be16(bytes, at) != kEtherType) return std::nullopt;
  at += 2;
  Frame f;
  std::copy_n(bytes.begin(), 6, f.destination.begin());
  std::copy_n(bytes.begin() + 6, 6, f.source.begin());
  f.frame_id = be16(bytes, at);
  at += 2;
  f.service_id = bytes[at];
  f.service_type = bytes[at + 1];
  f.xid = be32(bytes, at + 2);
  f.response_delay = be16(bytes, at + 6);
  const uint16_t length = be16(bytes, at + 8);
  at += kDcpHeader;
  // Bytes beyond DCPDataLength, such as Ethernet padding, are ignored; a frame with fewer bytes
  // than it claims is dropped.
  if (bytes.size() - at < length) return std::nullopt;
  // data views the caller's buffer, so the Frame must not outlive bytes.
  f.data = bytes.subspan(at, length);
  return f;
}

std::optional<std::vector<Block>> parse_blocks(std::span<const uint8_t> data) {
  std::vector<Block> blocks;
  size_t at = 0;
  while (at < data.size()) {
    // A block needs an option, a suboption and a big-endian length; truncation anywhere rejects
    // the whole list.
    if (data.size() - at < 4) return std::nullopt;
    const uint16_t length = be16(data, at + 2);
    if (data.size() - at - 4 < length) return std::nullopt;
    blocks.push_back({data[at], data[at + 1], data.subspan(at + 4, length)});
    at += 4 + length;
    // An odd length is followed by one pad byte, except after the last block. Lengths 3 then 2 put
    // the second block at offset 8.
    if ((length & 1) != 0 && at < data.size()) ++at;  // padding
  }
  return blocks;
}

FrameWriter::FrameWriter(const Mac& destination, const Mac& source, uint16_t frame_id, uint8_t service_id,
                         uint8_t service_type, uint32_t xid, uint16_t response_delay) {
  bytes_.reserve(kMaxFrame);
  bytes_.insert(bytes_.end(), destination.begin(), destination.end());
  bytes_.insert(bytes_.end(), source.begin(), source.end());
  put16(bytes_, kEtherType);
  put16(bytes_, frame_id);
  bytes_.push_back(service_id);
  bytes_.push_back(service_type);
  put32(bytes_, xid);
  put16(bytes_, response_delay);
  // finish patches this once all blocks are in.
  put16(bytes_, 0);  // DCPDataLength
}

void FrameWriter::block(uint8_t option, uint8_t suboption, std::span<const uint8_t> data) {
  bytes_.push_back(option);
  bytes_.push_back(suboption);
  put16(bytes_, static_cast<uint16_t>(data.size()));
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  // The pad byte is not counted in the block's length but is counted in DCPDataLength.
  if ((data.size() & 1) != 0) bytes_.push_back(0);
}

std::vector<uint8_t> FrameWriter::finish() {
  const size_t length = bytes_.size() - (kHeaderOffset + kDcpHeader);
  bytes_[kHeaderOffset + 8] = static_cast<uint8_t>(length >> 8);
  bytes_[kHeaderOffset + 9] = static_cast<uint8_t>(length);
  // Short frames are zero-filled to the 60-byte Ethernet minimum, and this fill lies outside
  // DCPDataLength.
  if (bytes_.size() < kMinFrame) bytes_.resize(kMinFrame, 0);
  // The buffer is moved out, so finish is called once per writer.
  return std::move(bytes_);
}

std::optional<Reply> handle(std::span<const uint8_t> bytes, const Mac& our_mac, Stack& stack) {
  const std::optional<Frame> f = parse_frame(bytes);
  // Our own frames coming back, and anything that is not a request, are dropped without answer.
  if (!f || f->source == our_mac || f->service_type != kTypeRequest) return std::nullopt;
  if (f->frame_id == kFrameIdIdentifyRequest) {
    if (f->service_id != kServiceIdentify) return std::nullopt;
    if (f->destination != kIdentifyMulticast && f->destination != our_mac) return std::nullopt;
    const auto filters = parse_blocks(f->data);
    if (!filters || filters->empty()) return std::nullopt;
    const DcpIdentity id = stack.dcp_identity();
    for (const Block& b : *filters) {
      // Filters combine by AND: one mismatch and the device stays silent.
      if (!matches(b, id, our_mac)) return std::nullopt;
    }
    FrameWriter w(f->source, our_mac, kFrameIdIdentifyResponse, kServiceIdentify, kTypeResponseSuccess, f->xid, 0);
    identity_blocks(w, id, our_mac);
    return Reply{w.finish(), identify_delay_ms(f->response_delay, our_mac)};
  }
  // Get and Set are answered only when sent to our own MAC.
  if (f->frame_id != kFrameIdGetSet || f->destination != our_mac) return std::nullopt;

  if (f->service_id == kServiceGet) {
    // Get data is a list of two-byte option/suboption pairs, so an odd length is dropped.
    if ((f->data.size() & 1) != 0) return std::nullopt;
    FrameWriter w(f->source, our_mac, kFrameIdGetSet, kServiceGet, kTypeResponseSuccess, f->xid, 0);
    const DcpIdentity id = stack.dcp_identity();
    size_t size = kHeaderOffset + kDcpHeader;
    for (size_t at = 0; at < f->data.size(); at += 2) {
      const uint8_t option = f->data[at];
      const uint8_t suboption = f->data[at + 1];
      const auto data = answer_block(option, suboption, id, our_mac);
      // Each answer takes 4 header bytes plus its data rounded up to even. An error's 3 bytes
      // round to 4, giving 8 in all; a 5-byte block takes 4 + 6 = 10.
      const size_t block_size = 4 + ((data ? data->size() : 3) + 1) / 2 * 2;
      // Pairs past the frame limit are left unanswered rather than split over frames.
      if (size + block_size > kMaxFrame) break;  // what fits in one frame
      size += block_size;
      if (data) {
        w.block(option, suboption, *data);
      } else {
        error_block(w, option, suboption, unsupported_error(option));
      }
    }
    return Reply{w.finish(), 0};
  }
  if (f->service_id == kServiceSet) {
    const auto blocks = parse_blocks(f->data);
    if (!blocks) return std::nullopt;
    FrameWriter w(f->source, our_mac, kFrameIdGetSet, kServiceSet, kTypeResponseSuccess, f->xid, 0);
    constexpr size_t kResponseBlock = 8;
    // Each Set result is an 8-byte block, so room is how many fit after the headers; blocks past
    // that are never applied.
    const size_t room = (kMaxFrame - kHeaderOffset - kDcpHeader) / kResponseBlock;
    for (size_t i = 0; i < blocks->size() && i < room; ++i) {
      const Block& b = (*blocks)[i];
      error_block(w, b.option, b.suboption, apply_set(b, stack));
    }
    return Reply{w.finish(), 0};
  }
  FrameWriter w(f->source, our_mac, kFrameIdGetSet, f->service_id, kTypeResponseUnsupported, f->xid, 0);
  return Reply{w.finish(), 0};
}

std::vector<uint8_t> hello(const Mac& our_mac, Stack& stack, uint32_t xid) {
  // The Hello carries the same identity blocks as an Identify response, but goes out as a request
  // to the Hello multicast.
  FrameWriter w(kHelloMulticast, our_mac, kFrameIdHello, kServiceHello, kTypeRequest, xid, 0);
  identity_blocks(w, stack.dcp_identity(), our_mac);
  return w.finish();
}

}  // namespace orvo::dcp
