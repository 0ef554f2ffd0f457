/*
 * Encodes and checks the byte form of I&M records 0 to 4. number_of maps a record index to an I&M
 * number, and data_size gives that number's fixed data length. im0_data and configured_data build
 * data of exactly that length from the configuration, and record prepends the 6-byte header.
 * parse_written does the reverse for a written record: it checks the header and strips it. All
 * multi-byte fields are big-endian.
 */
#include "stacks/orvo/orvo_im.h"

#include <algorithm>
#include <string_view>

namespace orvo::im {
namespace {

constexpr uint16_t kBlockTypeIm0 = 0x0020;
// Indexed by I&M number; I&M0's 54 are 2 vendor + 20 order id + 16 serial + 2 hardware + 4
// software revision + 2 each for counter, profile, profile type, version and supported.
constexpr size_t kDataSize[kRecords] = {54, 54, 16, 54, 54};

// `text` cut or padded with `pad` to `size` bytes.
void put_text(std::vector<uint8_t>& out, std::string_view text, size_t size, uint8_t pad = ' ') {
  // A longer text is cut, a shorter one is padded; e.g. "ab" at size 4 gives 'a', 'b', ' ', ' '.
  const size_t n = std::min(text.size(), size);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), size - n, pad);
}

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
  // High byte first: 0x1234 gives 0x12, 0x34.
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

std::optional<int> number_of(uint32_t index) {
  // E.g. 0xAFF2 gives 2; 0xAFF5 or 0xAFEF gives nullopt.
  if (index < kIndexIm0 || index >= kIndexIm0 + kRecords) return std::nullopt;
  return static_cast<int>(index - kIndexIm0);
}

// Out-of-range numbers give 0, which parse_written treats as a rejection.
size_t data_size(int number) { return number >= 0 && number < kRecords ? kDataSize[number] : 0; }

std::vector<uint8_t> im0_data(const Im0& im0) {
  std::vector<uint8_t> out;
  out.reserve(kDataSize[0]);
  out.push_back(im0.vendor_id_hi);
  out.push_back(im0.vendor_id_lo);
  put_text(out, im0.order_id, 20);
  put_text(out, im0.serial_number, 16);
  put_u16(out, im0.hw_revision);
  out.push_back(static_cast<uint8_t>(im0.sw_revision_prefix));
  out.push_back(im0.sw_revision_functional_enhancement);
  out.push_back(im0.sw_revision_bug_fix);
  out.push_back(im0.sw_revision_internal_change);
  put_u16(out, im0.revision_counter);
  put_u16(out, im0.profile_id);
  put_u16(out, im0.profile_specific_type);
  out.push_back(im0.version_major);
  out.push_back(im0.version_minor);
  put_u16(out, im0.supported);
  return out;
}

// I&M0 and any other number give an empty vector; I&M0's data comes from im0_data.
std::vector<uint8_t> configured_data(const Config& config, int number) {
  std::vector<uint8_t> out;
  switch (number) {
    case 1:
      put_text(out, config.im1_function_tag, 32);
      put_text(out, config.im1_location_tag, 22);
      break;
    case 2:
      put_text(out, config.im2_date, 16);
      break;
    case 3:
      put_text(out, config.im3_descriptor, 54);
      break;
    case 4:
      // Padded with zero bytes instead of blanks.
      put_text(out, config.im4_signature, 54, 0);  // an octet string
      break;
    default:
      break;
  }
  return out;
}

std::vector<uint8_t> record(int number, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + data.size());
  put_u16(out, static_cast<uint16_t>(kBlockTypeIm0 + number));
  // E.g. I&M2 with 16 data bytes gets length 18 and a 22-byte record.
  put_u16(out, static_cast<uint16_t>(data.size() + 2));  // the version bytes count
  out.push_back(1);
  out.push_back(0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<std::vector<uint8_t>> parse_written(int number, std::span<const uint8_t> written) {
  const size_t size = data_size(number);
  // The size must match exactly; e.g. I&M1 must be 6 + 54 = 60 bytes, no more and no less.
  if (size == 0 || written.size() != kHeaderSize + size) return std::nullopt;
  const uint16_t type = static_cast<uint16_t>(written[0] << 8 | written[1]);
  const uint16_t length = static_cast<uint16_t>(written[2] << 8 | written[3]);
  if (type != kBlockTypeIm0 + number || length != size + 2 || written[4] != 1 || written[5] != 0) return std::nullopt;
  return std::vector<uint8_t>(written.begin() + kHeaderSize, written.end());
}

}  // namespace orvo::im
