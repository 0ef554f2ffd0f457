// Frames in tests are written as hex text ("20 01 24 01"), byte by byte as
// they travel.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace enip_test {

using Bytes = std::vector<uint8_t>;

// Takes two hex digits per byte, high nibble first, in either case. Spaces, bars and newlines are
// skipped anywhere, even between the two digits of one byte, so "4 1|b2" gives {0x41, 0xB2}; any
// other character throws.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (const char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '|' || c == '\n') continue;
    else throw std::invalid_argument("bad hex text");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit left over means the text had an odd number of digits; it throws rather than dropping
  // that nibble.
  if (high >= 0) throw std::invalid_argument("odd hex text");
  return out;
}

// Joins the parts in the order given; an empty list gives an empty vector.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace enip_test
