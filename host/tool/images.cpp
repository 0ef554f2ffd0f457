/*
 * Builds and decodes the host's process images. An input image is a data area followed by one
 * status byte per input signal. build_input_image fills it from the description's values, and
 * input_image_from_hex reads it from hex text. On the output side, format_outputs splits the image
 * into its data area and status bytes. It formats each signal through format_signal and
 * format_elements, which cut a value into elements of its data type's size.
 */
#include "host/tool/images.h"

#include <algorithm>

#include "host/tool/datatypes.h"

namespace vexa::tool {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A data type with no whole-byte element size is shown as raw hex. Otherwise bitlength 48 of a
// 16-bit type gives 48/8/2 = 3 elements, printed as "[a, b, c]", while bitlength 16 gives one
// element without brackets.
std::string format_elements(int32_t datatype, uint16_t bitlength, std::span<const uint8_t> bytes) {
  const size_t element_size = dtype_bits(datatype) / 8u;
  if (element_size == 0) return hex_bytes(bytes);
  const size_t elements = bitlength / 8u / element_size;
  // Too few bytes for the counted elements yields "?".
  if (bytes.size() < elements * element_size) return "?";
  if (elements == 1) return format_element(datatype, bytes.first(element_size));
  std::string out = "[";
  for (size_t i = 0; i < elements; ++i) {
    if (i) out += ", ";
    out += format_element(datatype, bytes.subspan(i * element_size, element_size));
  }
  return out + "]";
}

}  // namespace

std::string hex_bytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // The high nibble comes first: 0x1A prints as "1a".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

Bytes build_input_image(const Description& d) {
  // The image is zero-filled. Status bytes start right after the data area, one per input signal
  // in slot order.
  Bytes image(d.sizes.input_whole, 0);
  size_t status = d.sizes.input_data;
  for (const SlotDescription& slot : d.slots) {
    for (size_t k = 0; k < slot.inputs.size(); ++k) {
      const Bytes& value = slot.input_values[k];
      const size_t offset = slot.inputs[k].frame_offset;
      // A value that would run past the data area is not copied and leaves zeros, but its signal
      // still gets a status byte.
      if (offset + value.size() <= d.sizes.input_data) {
        std::copy(value.begin(), value.end(), image.begin() + static_cast<ptrdiff_t>(offset));
      }
      // Status bytes never go past the end of the image.
      if (status < image.size()) image[status++] = kInputValid;
    }
  }
  return image;
}

std::optional<Bytes> input_image_from_hex(std::string_view hex, const Description& d, std::string& error) {
  // The 0x prefix is stripped only at the very start.
  if (hex.size() > 1 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  Bytes bytes;
  int high = -1;
  for (const char c : hex) {
    // Separators may appear only between whole bytes: "0A 0B" is read, "0 A" is an error.
    if (c == ' ' || c == ':' || c == '-' || c == '_') {
      if (high >= 0) {
        error = "a separator splits a byte";
        return std::nullopt;
      }
      continue;
    }
    const int digit = hex_digit(c);
    if (digit < 0) {
      error = std::string("'") + c + "' is not a hex digit";
      return std::nullopt;
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    error = "odd number of hex digits";
    return std::nullopt;
  }
  // The whole size is checked first. For example, 4 data bytes and 2 signals give input_whole 6:
  // 12 digits are taken as they are, while 8 digits get two 0x01 status bytes appended.
  if (bytes.size() == d.sizes.input_whole) return bytes;
  if (bytes.size() == d.sizes.input_data) {
    bytes.resize(d.sizes.input_whole, kInputValid);
    return bytes;
  }
  error = std::to_string(bytes.size()) + " bytes; the input image has " + std::to_string(d.sizes.input_data) +
          " bytes of data and " + std::to_string(d.sizes.input_whole) + " with its status bytes";
  return std::nullopt;
}

std::string format_signal(const vx_signal_t& signal, std::span<const uint8_t> data_area) {
  const size_t size = signal.bitlength / 8u;
  // A signal reaching past the data area is shown as "?".
  if (signal.frame_offset + size > data_area.size()) return "?";
  return format_elements(signal.datatype, signal.bitlength, data_area.subspan(signal.frame_offset, size));
}

std::string format_outputs(const Description& d, std::span<const uint8_t> image) {
  // A wrong size gives the same empty text as a description without outputs.
  if (image.size() != d.sizes.output_whole) return {};
  const auto data = image.first(d.sizes.output_data);
  // Status bytes are visited in the same slot-then-signal order as the signals, one byte per
  // signal.
  size_t status = d.sizes.output_data;
  std::string out;
  for (const SlotDescription& slot : d.slots) {
    for (const vx_signal_t& signal : slot.outputs) {
      if (!out.empty()) out += ' ';
      out += slot.cfg.name + "." + signal.name.value_or("") + "=" + format_signal(signal, data);
      if (image[status++] == 0) out += "(invalid)";
    }
  }
  return out;
}

std::string format_param_value(const vx_param_t& param, std::span<const uint8_t> value) {
  // A value of the wrong length is shown as hex only, without decoding.
  if (value.size() != param.bitlength / 8u) return hex_bytes(value);
  return format_elements(param.datatype, param.bitlength, value) + " (" + hex_bytes(value) + ")";
}

}  // namespace vexa::tool
