// vexa-pn-controller's GSDML reader (tools/pn-controller/pn_gsdml.h): the
// input is the document. What it accepts must hold together: each record's
// defaults fill its length, slots are distinct and in order, and the
// connection line names every submodule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pn_gsdml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto gsdml = vexa::pn::read_gsdml(text, &error);
  if (!gsdml) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const auto& r : gsdml->records) {
    if (r.defaults.size() != r.length) std::abort();
  }
  for (size_t i = 1; i < gsdml->slots.size(); ++i) {
    if (gsdml->slots[i - 1].slot >= gsdml->slots[i].slot) std::abort();
  }
  const std::string line = vexa::pn::connect_line(*gsdml);
  size_t parts = 0;
  for (const char c : line) parts += c == ' ' ? 1 : 0;
  if (parts != gsdml->dap_submodules.size() + gsdml->slots.size()) std::abort();
  return 0;
}
