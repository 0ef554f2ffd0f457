/*
 * Finds the gateway of the default IPv4 route through one interface by scanning the text of
 * /proc/net/route line by line. next_field cuts the columns of each row and parse_hex reads the
 * hex ones, and rows for other interfaces or with unreadable fields are skipped.
 */
#include "platform/plat_route.h"

#include <arpa/inet.h>
#include <net/route.h>

#include <charconv>

namespace vexa::plat {
namespace {

// Splits off the next whitespace-separated field of `line`.
std::string_view next_field(std::string_view& line) {
  const size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    line = {};
    return {};
  }
  const size_t end = line.find_first_of(" \t", begin);
  const std::string_view field = line.substr(begin, end == std::string_view::npos ? line.npos : end - begin);
  // The rest keeps its leading whitespace, which the next call skips.
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  return field;
}

bool parse_hex(std::string_view text, uint32_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole field must be hex digits: "0001x" and an empty field are both rejected.
  return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

}  // namespace

uint32_t default_gateway(std::string_view table, std::string_view ifname) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  // Addresses are the raw network-order words printed as hex numbers.
  while (!table.empty()) {
    const size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);

    // A short line leaves the missing fields empty, so parse_hex rejects it. The header row fails
    // the same way.
    std::string_view fields[8];
    for (auto& field : fields) field = next_field(line);
    uint32_t destination = 0, gateway = 0, flags = 0, mask = 0;
    if (fields[0] != ifname || !parse_hex(fields[1], destination) || !parse_hex(fields[2], gateway) ||
        !parse_hex(fields[3], flags) || !parse_hex(fields[7], mask)) {
      continue;
    }
    if (destination == 0 && mask == 0 && (flags & RTF_GATEWAY) != 0 && (flags & RTF_UP) != 0) {
      return ntohl(gateway);
    }
  }
  return 0;
}

}  // namespace vexa::plat
