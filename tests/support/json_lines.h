// Reports that tools print as one JSON object on a line of their output.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vexa::test {

// The last line of `output` that parses as a JSON object; null if none.
inline nlohmann::json last_json_line(const std::string& output) {
  size_t end = output.size();
  while (end > 0) {
    const size_t begin = output.rfind('\n', end - 1);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    const std::string line = output.substr(from, end - from);
    if (!line.empty() && line.front() == '{') {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) return j;
    }
    if (begin == std::string::npos) break;
    end = begin;
  }
  return nullptr;
}

}  // namespace vexa::test
