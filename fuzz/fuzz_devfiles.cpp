// Device description files from any model the bytes describe: arbitrary
// names (quotes, control characters, bytes that are not UTF-8), signals and
// parameters of any type, size and place, and EtherNet/IP and Profinet
// configurations with missing or out-of-range entries. Both files are made;
// the GSDML file must be well-formed XML (libxml2), its name a plain file
// name, and the EDS plain ASCII made of sections, entries and continuation
// lines whose strings are closed on the line they start, which the
// scanner's EDS reader reads back with the device's product name.

#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "devfiles/ethernetip_plan.h"
#include "devfiles/devfiles.h"
#include "tools/enip-scanner/eips_eds.h"

namespace {

// Draws a name or text field of at most 48 characters from any byte values, so quotes, control
// characters, NUL and bytes that are not UTF-8 all reach the generators.
std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(48); }

// Builds one signal whose type runs from -1 to 8, so a negative type can appear, and whose offset
// may be any 16-bit value, so it can lie far outside the slot's bit lengths.
vx_signal_t signal(FuzzedDataProvider& in) {
  vx_signal_t s;
  s.name = text(in);
  s.datatype = in.ConsumeIntegralInRange<int32_t>(-1, 8);
  s.bitlength = in.ConsumeIntegralInRange<uint16_t>(0, 300);
  s.frame_offset = in.ConsumeIntegral<uint16_t>();
  return s;
}

// Builds one parameter whose name is drawn only half the time, so it may be left empty. Its
// default value is up to 40 raw bytes, which need not match the bit length.
vx_param_t param(FuzzedDataProvider& in) {
  vx_param_t p;
  if (in.ConsumeBool()) p.name = text(in);
  p.datatype = in.ConsumeIntegralInRange<int32_t>(-1, 8);
  p.bitlength = in.ConsumeIntegralInRange<uint16_t>(0, 300);
  p.frame_offset = in.ConsumeIntegralInRange<uint16_t>(0, 80);
  const std::string value = in.ConsumeRandomLengthString(40);
  p.default_value.assign(value.begin(), value.end());
  return p;
}

// Builds a device of up to 7 slots, each with up to 4 inputs, outputs and parameters. Everything
// is drawn in a fixed order, so each input byte shapes the same part of the model on every run.
vx_device_t device(FuzzedDataProvider& in) {
  vx_device_t d;
  d.name = text(in);
  d.serial_number = text(in);
  const size_t slots = in.ConsumeIntegralInRange<size_t>(0, 7);
  for (size_t i = 0; i < slots; ++i) {
    vx_slot_t slot;
    if (in.ConsumeBool()) slot.name = text(in);
    for (size_t k = in.ConsumeIntegralInRange<size_t>(0, 4); k > 0; --k) slot.inputs.push_back(signal(in));
    for (size_t k = in.ConsumeIntegralInRange<size_t>(0, 4); k > 0; --k) slot.outputs.push_back(signal(in));
    for (size_t k = in.ConsumeIntegralInRange<size_t>(0, 4); k > 0; --k) slot.params.push_back(param(in));
    // Counts and bit lengths as stored, which need not match the vectors.
    slot.n_inputs = in.ConsumeBool() ? static_cast<uint16_t>(slot.inputs.size()) : in.ConsumeIntegralInRange<uint16_t>(0, 6);
    slot.n_outputs = in.ConsumeBool() ? static_cast<uint16_t>(slot.outputs.size()) : in.ConsumeIntegralInRange<uint16_t>(0, 6);
    slot.n_params = in.ConsumeBool() ? static_cast<uint16_t>(slot.params.size()) : in.ConsumeIntegralInRange<uint16_t>(0, 6);
    // The slot bit lengths are drawn apart from the signals, so they can be smaller or larger than
    // what the signals cover.
    slot.input_bitlength = in.ConsumeIntegralInRange<uint16_t>(0, 2000);
    slot.output_bitlength = in.ConsumeIntegralInRange<uint16_t>(0, 2000);
    d.slots.push_back(std::move(slot));
  }
  // With up to 9 stored against at most 7 built, the slot count can name slots that do not exist,
  // or leave some out.
  d.n_slots = in.ConsumeBool() ? static_cast<uint16_t>(d.slots.size()) : in.ConsumeIntegralInRange<uint16_t>(0, 9);
  return d;
}

// Every field spans its whole type, so assembly ids can be 0 or repeat one another. check_eds only
// demands a read-back when usable_ids holds.
vx_ethernetip_config_t ethernetip(FuzzedDataProvider& in) {
  vx_ethernetip_config_t c;
  c.vendor_id = in.ConsumeIntegral<uint16_t>();
  c.device_type = in.ConsumeIntegral<uint16_t>();
  c.product_code = in.ConsumeIntegral<uint16_t>();
  c.major_revision = in.ConsumeIntegral<uint8_t>();
  c.minor_revision = in.ConsumeIntegral<uint8_t>();
  c.min_interval = in.ConsumeIntegral<uint32_t>();
  c.default_interval = in.ConsumeIntegral<uint32_t>();
  c.input_assembly_id = in.ConsumeIntegral<uint16_t>();
  c.output_assembly_id = in.ConsumeIntegral<uint16_t>();
  c.config_assembly_id = in.ConsumeIntegral<uint16_t>();
  c.input_only_assembly_id = in.ConsumeIntegral<uint16_t>();
  c.listen_only_assembly_id = in.ConsumeIntegral<uint16_t>();
  return c;
}

// Unlike the device, the stored module and slot counts here always match their vectors. Slot
// entries run from 0 to 6, so they can point past the at most 5 modules.
vx_profinet_config_t profinet(FuzzedDataProvider& in) {
  vx_profinet_config_t c;
  c.vendor_id = in.ConsumeIntegral<uint16_t>();
  c.device_id = in.ConsumeIntegral<uint16_t>();
  c.dap_module_id = in.ConsumeIntegral<uint32_t>();
  c.dap_identity_submodule_id = in.ConsumeIntegral<uint32_t>();
  c.dap_interface_submodule_id = in.ConsumeIntegral<uint32_t>();
  c.dap_port_1_submodule_id = in.ConsumeIntegral<uint32_t>();
  c.dap_port_2_submodule_id = in.ConsumeIntegral<uint32_t>();
  c.min_device_interval = in.ConsumeIntegral<uint16_t>();
  c.default_station_name = text(in);
  c.order_id = text(in);
  c.hw_revision = in.ConsumeIntegral<uint16_t>();
  c.sw_revision_prefix = in.ConsumeIntegral<uint8_t>();
  c.sw_revision_functional_enhancement = in.ConsumeIntegral<uint8_t>();
  c.sw_revision_bug_fix = in.ConsumeIntegral<uint8_t>();
  c.sw_revision_internal_change = in.ConsumeIntegral<uint8_t>();
  for (size_t m = in.ConsumeIntegralInRange<size_t>(0, 5); m > 0; --m) {
    vx_profinet_module_t module;
    module.module_id = in.ConsumeIntegral<uint32_t>();
    module.submodule_id = in.ConsumeIntegral<uint32_t>();
    for (size_t k = in.ConsumeIntegralInRange<size_t>(0, 5); k > 0; --k) {
      module.param_indices.push_back(in.ConsumeIntegral<uint32_t>());
    }
    module.n_param_indices = static_cast<uint16_t>(module.param_indices.size());
    c.modules.push_back(std::move(module));
  }
  c.n_modules = static_cast<uint16_t>(c.modules.size());
  for (size_t k = in.ConsumeIntegralInRange<size_t>(0, 7); k > 0; --k) {
    c.slot_modules.push_back(in.ConsumeIntegralInRange<uint16_t>(0, 6));
  }
  c.n_slot_modules = static_cast<uint16_t>(c.slot_modules.size());
  return c;
}

// The name may hold only letters, digits, '_', '-' and '.', and never "..", so it cannot step
// outside a directory. The text is parsed as UTF-8 with network access off, and any document
// libxml2 rejects aborts the run.
void check_gsdml(const vexa::devfiles::File& file) {
  for (const char c : file.name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    if (!plain) std::abort();
  }
  if (file.name.find("..") != std::string::npos) std::abort();
  xmlDocPtr doc = xmlReadMemory(file.text.data(), static_cast<int>(file.text.size()), file.name.c_str(), "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) std::abort();
  xmlFreeDoc(doc);
}

// The adapter refuses to start with an assembly id of 0 or one shared by
// two assemblies; the file still lists what it can, but an originator
// could not use it.
bool usable_ids(const vx_device_t& device, const vx_ethernetip_config_t& config) {
  using namespace vx::ethernetip;
  // Plans the assemblies from the configured ids, the device's image layout and its parameter data
  // size. The check compares each plan with every earlier one, so a single repeated id makes the
  // set unusable.
  const auto plans = plan_assemblies(assembly_ids_of(config), image_layout_of(device), vx_device_param_data_size(device));
  for (size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].instance == 0) return false;
    for (size_t k = 0; k < i; ++k) {
      if (plans[k].instance == plans[i].instance) return false;
    }
  }
  return true;
}

// The EDS must be called device.eds. When the ids are usable, it must read back with the device
// name cut to 32 characters as its product name. Setting VEXA_FUZZ_SHOW prints the reason and the
// text before the abort.
void check_eds(const vexa::devfiles::File& file, const vx_device_t& device, const vx_ethernetip_config_t& config) {
  if (file.name != "device.eds") std::abort();
  const auto eds = vexa::eips::eds::read(file.text);
  if (usable_ids(device, config) && (!eds || eds->device.product_name != device.name.substr(0, 32))) {
    if (std::getenv("VEXA_FUZZ_SHOW") != nullptr) {
      std::fprintf(stderr, "%s\n%s\n", eds ? "name differs" : eds.error.c_str(), file.text.c_str());
    }
    std::abort();
  }
  // Scans line by line. A last line with no newline is still checked, and start passing the size
  // ends the loop.
  size_t start = 0;
  while (start < file.text.size()) {
    size_t end = file.text.find('\n', start);
    if (end == std::string::npos) end = file.text.size();
    const std::string line = file.text.substr(start, end - start);
    start = end + 1;
    bool quoted = false;
    // Inside a string a backslash takes the next character, which must sit on the same line. For
    // "a\"b" the escaped quote keeps the string open, and the last quote closes it.
    for (size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c > 0x7E) std::abort();  // plain ASCII only
      if (quoted && c == '\\') {
        if (++i == line.size()) std::abort();
      } else if (c == '"') {
        quoted = !quoted;
      }
    }
    if (quoted) std::abort();  // a string left open at the end of its line
    // Blank lines and lines starting with a space or tab count as continuation lines and skip the
    // section and entry checks.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    // A line starting with '[' must end with ']'. Any other line must contain '=' to count as an
    // entry.
    if (line[0] == '[') {
      if (line.back() != ']') std::abort();
    } else if (line.find(" = ") == std::string::npos && line.find('=') == std::string::npos) {
      std::abort();
    }
  }
}

}  // namespace

// Draws the device, the date, the EtherNet/IP configuration and the Profinet configuration in that
// order. The day runs to 31 in every month, so dates such as 31 February reach the generators.
// Both files are built from the same device and date.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const vx_device_t d = device(in);
  const vexa::devfiles::Date date{in.ConsumeIntegralInRange<int>(1970, 9999), in.ConsumeIntegralInRange<int>(1, 12),
                                  in.ConsumeIntegralInRange<int>(1, 31), in.ConsumeIntegralInRange<int>(0, 23),
                                  in.ConsumeIntegralInRange<int>(0, 59), in.ConsumeIntegralInRange<int>(0, 59)};
  const vx_ethernetip_config_t enip = ethernetip(in);
  const vx_profinet_config_t pn = profinet(in);
  check_eds(vexa::devfiles::eds_file(d, enip, date), d, enip);
  check_gsdml(vexa::devfiles::gsdml_file(d, pn, date));
  return 0;
}
