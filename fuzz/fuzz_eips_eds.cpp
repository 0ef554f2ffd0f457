// The scanner's EDS reader (tools/enip-scanner/eips_eds.h): arbitrary bytes
// as the text of an EDS, through the syntax, the sections an originator
// reads and each parameter's default as bytes. What reads must name only
// parameters and assemblies that exist, and a connection's data sizes must
// come from what it names.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "eips_eds.h"

namespace eds = vexa::eips::eds;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = eds::parse(text);
  const auto read = eds::read(text);
  // read() takes only what parse() takes.
  if (read && !parsed) __builtin_trap();
  if (!read) return 0;
  for (const eds::Param& p : read->params) {
    if (const auto bytes = eds::default_bytes(p); bytes && bytes->size() != p.data_size) __builtin_trap();
  }
  for (const eds::Connection& c : read->connections) {
    for (const eds::Side* side : {&c.ot, &c.to, &c.config1, &c.config2}) {
      if (side->format_assembly && read->assembly(*side->format_assembly) == nullptr) __builtin_trap();
      if (side->size && side->data_size != *side->size) __builtin_trap();
      if (!side->size && side->format_assembly && side->data_size != read->assembly(*side->format_assembly)->size)
        __builtin_trap();
    }
  }
  return 0;
}
