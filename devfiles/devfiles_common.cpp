// What both formats share: the date, the escapes, and the choice of file by
// bus type.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <variant>

#include "devfiles/devfiles.h"

namespace vexa::devfiles {

Date date_of_epoch(int64_t seconds) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Date d;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  d.year = static_cast<int>(yoe + era * 400 + (d.month <= 2 ? 1 : 0));
  d.hour = static_cast<int>(rest / 3600);
  d.minute = static_cast<int>(rest % 3600 / 60);
  d.second = static_cast<int>(rest % 60);
  return d;
}

Date date_now() {
  if (const char* text = std::getenv("SOURCE_DATE_EPOCH"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // Years 1970 to 9999: the file names have room for four digits.
    if (errno == 0 && end != nullptr && *end == '\0' && value >= 0 && value <= 253402300799LL) {
      return date_of_epoch(value);
    }
  }
  return date_of_epoch(static_cast<int64_t>(std::time(nullptr)));
}

std::vector<File> device_files(const vx_device_t& device, const vx_busconf_t& bus, const Date& date) {
  if (bus.bustype == VX_BUSTYPE_ETHERNETIP) {
    if (const auto* config = std::get_if<vx_ethernetip_config_t>(&bus.member)) {
      return {eds_file(device, *config, date)};
    }
  }
  if (bus.bustype == VX_BUSTYPE_PROFINET) {
    if (const auto* config = std::get_if<vx_profinet_config_t>(&bus.member)) {
      return {gsdml_file(device, *config, date)};
    }
  }
  return {};
}

std::string eds_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7E) {
      // Three octal digits: a \x escape would take a hex digit that
      // follows it along.
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      out += octal;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The code point of the UTF-8 sequence at `text[i]` and its length, or
// -1 when it is not a valid, shortest-form sequence (length 1 when it is
// not even well formed).
int32_t decode_utf8(std::string_view text, size_t i, size_t* length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t n = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if (b0 < 0x80) {
    *length = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    *length = 1;
    return -1;
  }
  if (i + n > text.size()) {
    *length = 1;
    return -1;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      *length = 1;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  *length = n;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

bool xml_char(int32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    const int32_t cp = decode_utf8(text, i, &length);
    if (cp < 0 || !xml_char(cp)) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else if (cp == '&') {
      out += "&amp;";
    } else if (cp == '<') {
      out += "&lt;";
    } else if (cp == '>') {
      out += "&gt;";
    } else if (cp == '"') {
      out += "&quot;";
    } else if (cp == '\'') {
      out += "&apos;";
    } else if (cp == '\t' || cp == '\n' || cp == '\r') {
      // Kept as characters, attribute values would normalise them away.
      out += "&#" + std::to_string(cp) + ";";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace vexa::devfiles
