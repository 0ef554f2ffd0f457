/*
 * Turns dotted text into wire-form names, reads possibly compressed names out of a received
 * message within fixed bounds, and compares names with ASCII case folded. The Writer fills a fixed
 * span, and room() is its single gate: the first write that does not fit clears ok_, and every
 * later write fails until rollback() to a Mark. name() looks up each suffix of a name among the
 * suffixes that earlier name() calls recorded, and writes a pointer to the longest match. A Mark
 * also holds the suffix count, so a rollback forgets suffixes that point into discarded bytes.
 */
#include "services/mdns_wire.h"

#include <algorithm>
#include <cstring>

namespace vexa::mdns {
namespace {

// Only A–Z are folded; bytes above 0x7F and the label length bytes (0–63) are left as they are.
uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

// Offsets of the labels of a well-formed wire name, root excluded.
std::vector<size_t> label_starts(const WireName& name) {
  std::vector<size_t> starts;
  // Each step skips a length byte and its label; for 5"local"0 the result is {0}, and the loop
  // stops at the root byte at offset 6.
  for (size_t at = 0; at < name.size() && name[at] != 0; at += 1u + name[at]) starts.push_back(at);
  return starts;
}

}  // namespace

std::optional<WireName> wire_name(std::string_view text) {
  // Only one final dot is dropped, so "a.." leaves "a." and the loop rejects the empty label.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  WireName name;
  while (!text.empty()) {
    const size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLength) return std::nullopt;
    name.push_back(static_cast<uint8_t>(label.size()));
    name.insert(name.end(), label.begin(), label.end());
    // The +1 reserves the root byte still to come, so the finished name never exceeds 255 bytes.
    if (name.size() + 1 > kMaxNameLength) return std::nullopt;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) return std::nullopt;  // "a..": an empty label before the final dot
  }
  // For "" or "." the loop never runs and the name is the single root byte.
  name.push_back(0);
  return name;
}

bool read_name(std::span<const uint8_t> message, size_t& offset, WireName& name) {
  name.clear();
  size_t at = offset;
  size_t end_of_name = 0;  // where the caller continues: after the first pointer
  bool jumped = false;
  size_t jumps = 0;
  size_t labels = 0;
  for (;;) {
    if (at >= message.size()) return false;
    const uint8_t length = message[at];
    // The top bits 11 mark a compression pointer: a 14-bit offset made of the low six bits and the
    // next byte.
    if ((length & 0xC0) == 0xC0) {
      // The jump count ends a pointer loop, such as a pointer to itself, with false after 16
      // jumps.
      if (at + 1 >= message.size() || ++jumps > kMaxNameJumps) return false;
      // Only the first pointer fixes where the caller resumes; the bytes reached by later jumps
      // lie elsewhere in the message.
      if (!jumped) end_of_name = at + 2;
      jumped = true;
      // The target is not checked here; the next iteration rejects an offset past the end.
      at = (static_cast<size_t>(length & 0x3F) << 8) | message[at + 1];
      continue;
    }
    if ((length & 0xC0) != 0) return false;  // 0x40 and 0x80: reserved label types
    if (length == 0) {
      if (name.size() + 1 > kMaxNameLength) return false;
      name.push_back(0);
      offset = jumped ? end_of_name : at + 1;
      return true;
    }
    // The size test counts the length byte, the label and the root byte still needed, so the final
    // zero can never push the name over 255.
    if (++labels > kMaxNameLabels || at + 1 + length > message.size() ||
        name.size() + 1 + length + 1 > kMaxNameLength) {
      return false;
    }
    // The length byte and label are copied as received, without case folding.
    name.insert(name.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                message.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
    at += 1u + length;
  }
}

bool same_name_ignoring_case(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Because the length bytes are never folded, equal results also mean equal label structure.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](uint8_t x, uint8_t y) {
           return lower(x) == lower(y);
         });
}

bool Writer::room(size_t count) {
  // Once ok_ is false, it stays false even for a write that would fit; only rollback() resets it.
  if (ok_ && buffer_.size() - size_ < count) ok_ = false;
  return ok_;
}

bool Writer::u8(uint8_t value) {
  if (!room(1)) return false;
  buffer_[size_++] = value;
  return true;
}

bool Writer::u16(uint16_t value) {
  if (!room(2)) return false;
  buffer_[size_++] = static_cast<uint8_t>(value >> 8);
  buffer_[size_++] = static_cast<uint8_t>(value);
  return true;
}

bool Writer::u32(uint32_t value) {
  // The high half is written first; if only it fits, it stays written while ok_ turns false.
  return u16(static_cast<uint16_t>(value >> 16)) && u16(static_cast<uint16_t>(value));
}

bool Writer::bytes(std::span<const uint8_t> data) {
  if (!room(data.size())) return false;
  // Skips memcpy for empty data, whose pointer may be null.
  if (!data.empty()) std::memcpy(buffer_.data() + size_, data.data(), data.size());
  size_ += data.size();
  return true;
}

bool Writer::name(const WireName& name, bool compress) {
  if (!ok_ || name.empty()) return false;
  const std::vector<size_t> starts = label_starts(name);
  // The first label from which the rest of the name is already in the message.
  size_t literal_labels = starts.size();
  uint16_t pointer = 0;
  if (compress) {
    // Suffixes are tried from the whole name downwards and the loop stops at the first match, so
    // the pointer covers the longest known suffix; after 5"local"0 was recorded, 4"host"5"local"0
    // matches at i = 1.
    for (size_t i = 0; i < starts.size() && literal_labels == starts.size(); ++i) {
      const std::span<const uint8_t> suffix(name.begin() + static_cast<std::ptrdiff_t>(starts[i]), name.end());
      for (const Suffix& known : suffixes_) {
        // The comparison is exact, so a name that differs only in case is written in full.
        if (std::equal(suffix.begin(), suffix.end(), known.name.begin(), known.name.end())) {
          literal_labels = i;
          pointer = known.offset;
          break;
        }
      }
    }
  }
  // With no match, everything but the root byte is literal; e.g. 4"host"5"local"0 (12 bytes)
  // matching at offset 5 gives literal_end 5, then 2 pointer bytes, so needed is 7.
  const size_t literal_end = literal_labels < starts.size() ? starts[literal_labels] : name.size() - 1;
  // Room is checked before any suffix is recorded, so a name that does not fit leaves suffixes_
  // unchanged.
  const size_t needed = literal_end + (literal_labels < starts.size() ? 2 : 1);
  if (!room(needed)) return false;
  for (size_t i = 0; i < literal_labels; ++i) {
    // Later names may point here (pointers reach the first 16 KiB only).
    if (size_ + starts[i] < 0x4000) {
      suffixes_.push_back({static_cast<uint16_t>(size_ + starts[i]),
                           WireName(name.begin() + static_cast<std::ptrdiff_t>(starts[i]), name.end())});
    }
  }
  // Cannot fail, since room(needed) already passed.
  bytes(std::span<const uint8_t>(name.data(), literal_end));
  return literal_labels < starts.size() ? u16(static_cast<uint16_t>(0xC000 | pointer)) : u8(0);
}

void Writer::patch_u16(size_t offset, uint16_t value) {
  // An offset not yet written is silently ignored.
  if (offset + 2 > size_) return;
  buffer_[offset] = static_cast<uint8_t>(value >> 8);
  buffer_[offset + 1] = static_cast<uint8_t>(value);
}

void Writer::rollback(Mark mark) {
  // min keeps a mark taken after the current size from growing size_.
  size_ = std::min(mark.size, size_);
  if (suffixes_.size() > mark.suffixes) suffixes_.resize(mark.suffixes);
  ok_ = true;
}

}  // namespace vexa::mdns
