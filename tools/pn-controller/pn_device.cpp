/*
 * Builds the simulator's connect command line from a tool description's PROFINET configuration.
 * The line holds three fixed DAP submodules in slot 0, then one entry for each configured core
 * slot, at most four, with byte lengths rounded up from the slot's bit lengths.
 */
#include "pn_device.h"

#include <cstdio>
#include <variant>

namespace vexa::pn {

namespace {

std::string hex(uint32_t value) {
  char text[16];
  // "0x%X" of the largest value, "0xFFFFFFFF", is 10 characters plus NUL, within the 16-byte
  // buffer.
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

}  // namespace

std::optional<std::string> connect_line(const vexa::tool::Description& description, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  const vx_profinet_config_t* pn =
      description.bus ? std::get_if<vx_profinet_config_t>(&description.bus->member) : nullptr;
  if (pn == nullptr) return fail("the description has no PROFINET bus configuration");
  const std::string dap = hex(pn->dap_module_id);
  std::string line = "connect 0:1:" + dap + ":" + hex(pn->dap_identity_submodule_id) + ":none:0:0" + " 0:0x8000:" +
                     dap + ":" + hex(pn->dap_interface_submodule_id) + ":none:0:0" + " 0:0x8001:" + dap + ":" +
                     hex(pn->dap_port_1_submodule_id) + ":none:0:0";
  constexpr size_t kStackSlots = 4;
  // Description slots beyond the four the stack holds are left out without error.
  for (size_t i = 0; i < description.slots.size() && i < kStackSlots; ++i) {
    // slot_modules[i] indexes modules, so both the per-slot entry and the module it names must
    // exist.
    if (i >= pn->slot_modules.size() || pn->slot_modules[i] >= pn->modules.size()) {
      return fail("slot " + std::to_string(i) + " has no module entry");
    }
    const vx_profinet_module_t& m = pn->modules[pn->slot_modules[i]];
    const vx_slot_cfg_t& slot = description.slots[i].cfg;
    // Bits round up to whole bytes: an input_bitlength of 12 gives (12 + 7) / 8 = 2 bytes.
    const unsigned in = (slot.input_bitlength + 7u) / 8u;
    const unsigned out = (slot.output_bitlength + 7u) / 8u;
    // Bit 1 marks input and bit 2 marks output, so a slot with both gives 3 and one with neither
    // gives 0.
    const unsigned direction = (in != 0 ? 1u : 0u) | (out != 0 ? 2u : 0u);
    line += " " + std::to_string(i + 1) + ":1:" + hex(m.module_id) + ":" + hex(m.submodule_id) + ":" +
            std::to_string(direction) + ":" + std::to_string(in) + ":" + std::to_string(out);
  }
  return line;
}

}  // namespace vexa::pn
