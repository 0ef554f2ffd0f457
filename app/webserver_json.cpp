// The model document: rendered afresh from the stored device for every
// request, in one string.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "model/vx_model.h"
#include "app/webserver.h"

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t len = 0;
  // Only the second byte's allowed range depends on the lead byte, which rejects overlong forms,
  // surrogates and code points above U+10FFFF; every later byte must be 0x80..0xBF. Example: E0 9F
  // 80 fails because 0x9F is below the 0xA0 set for lead E0.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // Leads C0 and C1 could only encode overlong ASCII, so two-byte sequences start at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, so the caller replaces its lead
  // byte and goes on from the next byte.
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// An absent name writes nothing, so the caller's surrounding quotes give "".
void append_name(std::string& out, const std::optional<std::string>& name) {
  if (name) vx_json_escape_append(out, *name);
}

void append_entry(std::string& out, const std::optional<std::string>& name, int32_t datatype, uint16_t bitlength,
                  uint32_t flags) {
  out += "{\"name\":\"";
  append_name(out, name);
  out += "\",\"datatype\":\"";
  out += vx_dtype_name_or(datatype, "UNKNOWN");
  char numbers[64];
  // 64 bytes hold the fixed text (24 characters) plus up to 5 digits of bitlength and 10 of flags.
  std::snprintf(numbers, sizeof numbers, "\",\"bitlength\":%d,\"flags\":%u}", static_cast<int>(bitlength), flags);
  out += numbers;
}

void append_signals(std::string& out, const std::vector<vx_signal_t>& signals) {
  bool first = true;
  for (const vx_signal_t& s : signals) {
    // A comma goes before every entry but the first, so the array never ends in a trailing comma.
    if (!first) out += ',';
    first = false;
    append_entry(out, s.name, s.datatype, s.bitlength, s.flags);
  }
}

}  // namespace

void vx_json_escape_append(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t len = utf8_sequence_length(text, i); len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
}

std::string vx_model_json_render(const vx_device_t* device) {
  // The model handler passes nullptr while no adapter is active.
  if (device == nullptr) return "{}";
  std::string out;
  out.reserve(256);
  out += "{\"device\":{\"name\":\"";
  vx_json_escape_append(out, device->name);
  out += "\",\"slots\":[";
  bool first_slot = true;
  for (const vx_slot_t& slot : device->slots) {
    if (!first_slot) out += ',';
    first_slot = false;
    out += "{\"name\":\"";
    append_name(out, slot.name);
    out += "\",\"inputs\":[";
    append_signals(out, slot.inputs);
    out += "],\"outputs\":[";
    append_signals(out, slot.outputs);
    out += "],\"parameters\":[";
    bool first_param = true;
    for (const vx_param_t& p : slot.params) {
      if (!first_param) out += ',';
      first_param = false;
      // The bus side sets and the host clears WRITTEN concurrently: one load.
      append_entry(out, p.name, p.datatype, p.bitlength, p.flags.load());
    }
    out += "]}";
  }
  out += "]}}";
  return out;
}
