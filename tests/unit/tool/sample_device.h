// A small device for the session and data cycle tests: slot 0 "A" with an
// input "x", an output "y" and a parameter "p"; slot 1 "B" with an output
// "z" and a parameter "q"; a Modbus bus configuration.
#pragma once

#include <gtest/gtest.h>

#include "host/tool/description_parser.h"

namespace vexa::tool::test {

inline Description sample_device(bool with_bus = true) {
  std::string json = R"({"device": {"name": "Dev"}, "slots": [
    {"name": "A", "inputs": [{"name": "x", "datatype": "UINT16", "value": 7}],
                  "outputs": [{"name": "y", "datatype": "UINT8"}],
                  "params": [{"name": "p", "datatype": "UINT16"}]},
    {"name": "B", "outputs": [{"name": "z", "datatype": "INT16"}],
                  "params": [{"name": "q", "datatype": "UINT8"}]}])";
  if (with_bus) json += R"(, "bus": {"type": "modbus", "port": 5020})";
  json += "}";
  ParseResult r = parse_description(json);
  EXPECT_TRUE(r.description) << format_error("sample", r.error);
  return r.description.value_or(Description{});
}

}  // namespace vexa::tool::test
