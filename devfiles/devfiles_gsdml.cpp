// The GSDML file of a PROFINET IO device: what the Profinet adapter plugs for
// the model. Core slot i sits in PROFINET slot i + 1 (the stack holds four
// slots beside the DAP), its module entry is modules[slot_modules[i]] with
// one submodule in subslot 1, the data lengths are the bytes of the slot's
// bit lengths, and each parameter is a record at its param_indices entry,
// read and written most significant byte first per element.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devfiles/devfiles.h"
#include "model/vx_images.h"

namespace vexa::devfiles {

namespace {

// Slots the stack holds beside the DAP.
constexpr size_t kPluggableSlots = 4;
// The device reports its order id in I&M0, which holds 20 characters.
constexpr size_t kOrderIdLength = 20;

// Bytes of one element of a data type; 0 for a value outside the enumeration
// (described byte by byte).
size_t element_bytes(int32_t datatype) { return vx_dtype_bytes(datatype); }

const char* gsdml_type(int32_t datatype) {
  switch (datatype) {
    case VX_DTYPE_INT8: return "Integer8";
    case VX_DTYPE_UINT8: return "Unsigned8";
    case VX_DTYPE_INT16: return "Integer16";
    case VX_DTYPE_UINT16: return "Unsigned16";
    case VX_DTYPE_INT32: return "Integer32";
    case VX_DTYPE_UINT32: return "Unsigned32";
    case VX_DTYPE_REAL32: return "Float32";
    default: return "Unsigned8";
  }
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", unsigned{value});
  return text;
}

// A value of `bytes` bytes stored least significant byte first, as GSDML
// writes it: decimal, signed where the type is, Float32 in the shortest
// form that reads back to the same bits.
std::string value_text(int32_t datatype, const uint8_t* bytes) {
  uint32_t raw = 0;
  const size_t n = std::max<size_t>(element_bytes(datatype), 1);
  for (size_t b = 0; b < n; ++b) raw |= uint32_t{bytes[b]} << (8 * b);
  switch (datatype) {
    case VX_DTYPE_INT8: return std::to_string(static_cast<int8_t>(raw));
    case VX_DTYPE_INT16: return std::to_string(static_cast<int16_t>(raw));
    case VX_DTYPE_INT32: return std::to_string(static_cast<int32_t>(raw));
    case VX_DTYPE_REAL32: {
      float f = 0;
      std::memcpy(&f, &raw, sizeof f);
      if (std::isnan(f)) return "NaN";
      if (std::isinf(f)) return f < 0 ? "-INF" : "INF";
      char text[32];
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
      return text;
    }
    default: return std::to_string(raw);
  }
}

// Lower case letters, digits, '-' and '.'; anything else becomes '-'.
std::string dns_compatible(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out += c;
    } else {
      out += '-';
    }
  }
  // A name neither starts nor ends with a separator.
  const size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "device";
  out = out.substr(first, out.find_last_not_of("-.") - first + 1);
  if (out.size() > 240) out.resize(240);
  return out;
}

// The texts of the file, referenced by generated ids.
class Texts {
 public:
  std::string add(const std::string& value) {
    std::string id = "T_" + std::to_string(texts_.size() + 1);
    texts_.emplace_back(id, value);
    return id;
  }
  const std::vector<std::pair<std::string, std::string>>& all() const { return texts_; }

 private:
  std::vector<std::pair<std::string, std::string>> texts_;
};

// One DataItem or Ref: its type, its name's text and where it lies.
struct Item {
  const char* type;
  std::string text_id;
  size_t offset = 0;
  std::string default_value;  // Refs only
};

// What a plugged slot shows: the slot, its PROFINET slot and its entry.
struct Plugged {
  const vx_slot_t* slot;
  uint16_t pn_slot;
  size_t module;  // index into config.modules
};

std::string slot_name(const vx_slot_t& slot) { return slot.name.value_or(""); }

// The DataItems of one direction: the signals' elements from the first
// signal's offset on (where the adapter's buffer for the slot starts), gaps
// and the rest up to `expected` bytes as Unsigned8 padding, so the items'
// lengths add up to what the controller exchanges.
std::vector<Item> data_items(const std::vector<vx_signal_t>& signals, uint16_t n, size_t expected, Texts& texts) {
  std::vector<Item> items;
  const size_t count = std::min<size_t>(n, signals.size());
  std::string reserved;
  auto pad = [&](size_t from, size_t to) {
    if (from < to && reserved.empty()) reserved = texts.add("Reserved");
    for (size_t at = from; at < to; ++at) items.push_back({"Unsigned8", reserved, at, {}});
  };
  size_t cursor = 0;
  if (count > 0) {
    const size_t base = signals[0].frame_offset;
    std::vector<const vx_signal_t*> ordered;
    for (size_t k = 0; k < count; ++k) {
      if (signals[k].frame_offset >= base) ordered.push_back(&signals[k]);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const vx_signal_t* a, const vx_signal_t* b) { return a->frame_offset < b->frame_offset; });
    for (const vx_signal_t* signal : ordered) {
      const size_t at = signal->frame_offset - base;
      const size_t bytes = vx_bytes_of_bits(signal->bitlength);
      // Overlapping signals and signals beyond the exchanged data have no
      // place of their own in the submodule's data.
      if (bytes == 0 || at < cursor || at + bytes > expected) continue;
      pad(cursor, at);
      const size_t element = element_bytes(signal->datatype);
      const size_t width = element == 0 ? 1 : element;
      const size_t elements = bytes / width;
      const std::string name = signal->name.value_or("");
      const bool array = elements > 1 || (signal->flags & VX_SIGNAL_FLAG_ARRAY) != 0 || bytes % width != 0;
      const char* type = gsdml_type(element == 0 ? VX_DTYPE_UINT8 : signal->datatype);
      for (size_t e = 0; e < elements; ++e) {
        items.push_back({type, texts.add(array ? name + "[" + std::to_string(e) + "]" : name), at + e * width, {}});
      }
      // Bytes after the last whole element travel as they are.
      for (size_t b = elements * width; b < bytes; ++b) {
        items.push_back({"Unsigned8", texts.add(name + "[" + std::to_string(elements) + "+" +
                                                std::to_string(b - elements * width) + "]"),
                         at + b, {}});
      }
      cursor = at + bytes;
    }
  }
  pad(cursor, expected);
  return items;
}

// The parameter image as the device sets it up at activation: two size
// bytes and the parameters' bytes (sizes summed in 16 bits), each
// parameter's default copied to its place in device order when it has the
// parameter's size, else zeros, up to the first parameter without a place.
std::vector<uint8_t> param_image(const vx_device_t& device) {
  constexpr size_t kSizePrefix = 2;
  const uint16_t sum = vx_device_param_data_size(device);
  if (sum == 0) return {};
  std::vector<uint8_t> image(kSizePrefix + sum, 0);
  for (const vx_slot_t& slot : device.slots) {
    for (const vx_param_t& param : slot.params) {
      const size_t start = kSizePrefix + size_t{param.frame_offset};
      const size_t n = vx_bytes_of_bits(param.bitlength);
      if (start + n > image.size()) return image;
      if (n != 0 && param.default_value.size() == n) {
        std::copy(param.default_value.begin(), param.default_value.end(), image.begin() + static_cast<std::ptrdiff_t>(start));
      } else {
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(start), n, uint8_t{0});
      }
    }
  }
  return image;
}

// The bytes a parameter reads as before anything writes it (least
// significant byte first), or nullopt when it has no place in the image:
// the device refuses to read it.
std::optional<std::vector<uint8_t>> start_value(const vx_param_t& param, const std::vector<uint8_t>& image) {
  const size_t start = 2 + size_t{param.frame_offset};
  const size_t n = vx_bytes_of_bits(param.bitlength);
  if (image.size() < 2 || start + n > image.size()) return std::nullopt;
  return std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(start),
                              image.begin() + static_cast<std::ptrdiff_t>(start + n));
}

// The Refs of a parameter record: one per element at its offset in the
// record, then the bytes after the last whole element one by one.
std::vector<Item> record_refs(const vx_param_t& param, const std::vector<uint8_t>& value, Texts& texts) {
  std::vector<Item> refs;
  const size_t element = element_bytes(param.datatype);
  const size_t width = element == 0 ? 1 : element;
  const int32_t type = element == 0 ? VX_DTYPE_UINT8 : param.datatype;
  const size_t elements = value.size() / width;
  const std::string name = param.name.value_or("");
  const bool array = elements > 1 || value.size() % width != 0;
  for (size_t e = 0; e < elements; ++e) {
    refs.push_back({gsdml_type(type), texts.add(array ? name + "[" + std::to_string(e) + "]" : name), e * width,
                    value_text(type, value.data() + e * width)});
  }
  for (size_t b = elements * width; b < value.size(); ++b) {
    refs.push_back({"Unsigned8", texts.add(name + "[" + std::to_string(elements) + "+" +
                                           std::to_string(b - elements * width) + "]"),
                    b, std::to_string(value[b])});
  }
  return refs;
}

std::string slot_list(const std::vector<uint16_t>& slots) {
  std::string out;
  for (const uint16_t s : slots) out += (out.empty() ? "" : " ") + std::to_string(s);
  return out;
}

// Attribute value; every host-given text goes through here.
std::string attr(const std::string& text) { return xml_escape(text); }

}  // namespace

std::string gsdml_file_name(const vx_device_t& device, const vx_profinet_config_t& config, const Date& date) {
  std::string name;
  for (const char c : device.name) {
    if (name.size() == 40) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    name += keep ? c : '_';
  }
  if (name.empty()) name = "Device";
  char text[96];
  std::snprintf(text, sizeof text, "GSDML-V2.4-Vendor%04X-", unsigned{config.vendor_id});
  char day[16];
  std::snprintf(day, sizeof day, "-%04d%02d%02d.xml", std::clamp(date.year, 0, 9999), std::clamp(date.month, 0, 99),
                std::clamp(date.day, 0, 99));
  return text + name + day;
}

File gsdml_file(const vx_device_t& device, const vx_profinet_config_t& config, const Date& date) {
  Texts texts;
  const std::vector<uint8_t> image = param_image(device);
  const size_t n_modules = std::min<size_t>(config.n_modules, config.modules.size());
  const size_t n_slot_modules = std::min<size_t>(config.n_slot_modules, config.slot_modules.size());
  const size_t n_slots = std::min<size_t>(device.n_slots, device.slots.size());

  // The slots the stack plugs, each with its entry (a slot without one has
  // nothing the controller could connect to).
  std::vector<Plugged> plugged;
  for (size_t i = 0; i < n_slots && i < kPluggableSlots; ++i) {
    if (i >= n_slot_modules || config.slot_modules[i] >= n_modules) continue;
    plugged.push_back({&device.slots[i], static_cast<uint16_t>(i + 1), config.slot_modules[i]});
  }

  // One module per distinct module and submodule id pair: the device looks
  // both up by id and answers with the first slot that uses them.
  struct Module {
    const vx_profinet_module_t* entry;
    const vx_slot_t* slot;  // the first slot that uses it
    std::vector<uint16_t> pn_slots;
  };
  std::vector<Module> modules;
  for (const Plugged& p : plugged) {
    const vx_profinet_module_t& entry = config.modules[p.module];
    auto same = [&](const Module& m) {
      return m.entry->module_id == entry.module_id && m.entry->submodule_id == entry.submodule_id;
    };
    auto it = std::find_if(modules.begin(), modules.end(), same);
    if (it == modules.end()) {
      modules.push_back({&entry, p.slot, {}});
      it = modules.end() - 1;
    }
    it->pn_slots.push_back(p.pn_slot);
  }

  const std::string dap_name = texts.add(device.name);
  const std::string dap_info = texts.add(device.name + " (PROFINET IO device)");
  const std::string identity_name = texts.add("Identity");
  const std::string interface_name = texts.add("X1");
  const std::string port_name = texts.add("X1 P1");

  char software[64];
  std::snprintf(software, sizeof software, "%u.%u.%u", unsigned{config.sw_revision_functional_enhancement},
                unsigned{config.sw_revision_bug_fix}, unsigned{config.sw_revision_internal_change});
  const std::string software_release = std::string(1, static_cast<char>(config.sw_revision_prefix)) + software;

  std::string x;
  x.reserve(8192);
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<ISO15745Profile xmlns=\"http://www.profibus.com/GSDML/2003/11/DeviceProfile\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xsi:schemaLocation=\"http://www.profibus.com/GSDML/2003/11/DeviceProfile "
       "..\\xsd\\GSDML-DeviceProfile-V2.4.xsd\">\n";
  x += "  <ProfileHeader>\n";
  x += "    <ProfileIdentification>PROFINET Device Profile</ProfileIdentification>\n";
  x += "    <ProfileRevision>1.00</ProfileRevision>\n";
  x += "    <ProfileName>Device Profile for PROFINET Devices</ProfileName>\n";
  x += "    <ProfileSource>PROFIBUS Nutzerorganisation e. V. (PNO)</ProfileSource>\n";
  x += "    <ProfileClassID>Device</ProfileClassID>\n";
  x += "    <ISO15745Reference>\n";
  x += "      <ISO15745Part>4</ISO15745Part>\n";
  x += "      <ISO15745Edition>1</ISO15745Edition>\n";
  x += "      <ProfileTechnology>GSDML</ProfileTechnology>\n";
  x += "    </ISO15745Reference>\n";
  x += "  </ProfileHeader>\n";
  x += "  <ProfileBody>\n";
  x += "    <DeviceIdentity VendorID=\"" + hex16(config.vendor_id) + "\" DeviceID=\"" + hex16(config.device_id) +
       "\">\n";
  x += "      <InfoText TextId=\"" + dap_info + "\"/>\n";
  x += "      <VendorName Value=\"Vendor " + hex16(config.vendor_id) + "\"/>\n";
  x += "    </DeviceIdentity>\n";
  x += "    <DeviceFunction>\n";
  x += "      <Family MainFamily=\"I/O\" ProductFamily=\"" + attr(device.name) + "\"/>\n";
  x += "    </DeviceFunction>\n";
  x += "    <ApplicationProcess>\n";

  // ---- the DAP
  x += "      <DeviceAccessPointList>\n";
  x += "        <DeviceAccessPointItem ID=\"DAP_1\" PNIO_Version=\"V2.4\" PhysicalSlots=\"0.." +
       std::to_string(plugged.size()) + "\" ModuleIdentNumber=\"" + hex32(config.dap_module_id) +
       "\" MinDeviceInterval=\"" + std::to_string(config.min_device_interval) +
       "\" DNS_CompatibleName=\"" + attr(dns_compatible(config.default_station_name)) +
       "\" FixedInSlots=\"0\" ObjectUUID_LocalIndex=\"1\" DeviceAccessSupported=\"false\" "
       "MultipleWriteSupported=\"true\" CheckDeviceID_Allowed=\"true\" NameOfStationNotTransferable=\"false\" "
       "LLDP_NoD_Supported=\"true\" ResetToFactoryModes=\"1..2\">\n";
  x += "          <ModuleInfo>\n";
  x += "            <Name TextId=\"" + dap_name + "\"/>\n";
  x += "            <InfoText TextId=\"" + dap_info + "\"/>\n";
  x += "            <VendorName Value=\"Vendor " + hex16(config.vendor_id) + "\"/>\n";
  x += "            <OrderNumber Value=\"" + attr(config.order_id.substr(0, kOrderIdLength)) + "\"/>\n";
  x += "            <HardwareRelease Value=\"" + std::to_string(config.hw_revision) + "\"/>\n";
  x += "            <SoftwareRelease Value=\"" + attr(software_release) + "\"/>\n";
  x += "          </ModuleInfo>\n";
  x += "          <CertificationInfo ConformanceClass=\"A\" ApplicationClass=\"\" NetloadClass=\"I\"/>\n";
  x += "          <IOConfigData MaxInputLength=\"1440\" MaxOutputLength=\"1440\"/>\n";
  x += "          <UseableModules>\n";
  for (size_t m = 0; m < modules.size(); ++m) {
    const std::string slots = slot_list(modules[m].pn_slots);
    x += "            <ModuleItemRef ModuleItemTarget=\"M_" + std::to_string(m + 1) + "\" AllowedInSlots=\"" + slots +
         "\" FixedInSlots=\"" + slots + "\"/>\n";
  }
  x += "          </UseableModules>\n";
  x += "          <VirtualSubmoduleList>\n";
  x += "            <VirtualSubmoduleItem ID=\"DAP_1_IDENTITY\" SubmoduleIdentNumber=\"" +
       hex32(config.dap_identity_submodule_id) + "\" FixedInSubslots=\"1\" MayIssueProcessAlarm=\"false\">\n";
  x += "              <IOData/>\n";
  x += "              <ModuleInfo>\n";
  x += "                <Name TextId=\"" + identity_name + "\"/>\n";
  x += "                <InfoText TextId=\"" + identity_name + "\"/>\n";
  x += "              </ModuleInfo>\n";
  x += "            </VirtualSubmoduleItem>\n";
  x += "          </VirtualSubmoduleList>\n";
  x += "          <SystemDefinedSubmoduleList>\n";
  x += "            <InterfaceSubmoduleItem ID=\"DAP_1_INTERFACE\" SubmoduleIdentNumber=\"" +
       hex32(config.dap_interface_submodule_id) + "\" SubslotNumber=\"32768\" TextId=\"" + interface_name +
       "\" SupportedRT_Classes=\"RT_CLASS_1\" SupportedProtocols=\"SNMP;LLDP\">\n";
  x += "              <ApplicationRelations StartupMode=\"Advanced\">\n";
  x += "                <TimingProperties SendClock=\"32\" ReductionRatio=\"1 2 4 8 16 32 64 128 256 512\"/>\n";
  x += "              </ApplicationRelations>\n";
  x += "            </InterfaceSubmoduleItem>\n";
  x += "            <PortSubmoduleItem ID=\"DAP_1_PORT_1\" SubmoduleIdentNumber=\"" +
       hex32(config.dap_port_1_submodule_id) + "\" SubslotNumber=\"32769\" TextId=\"" + port_name +
       "\" MaxPortRxDelay=\"350\" MaxPortTxDelay=\"160\">\n";
  x += "              <MAUTypeList>\n";
  x += "                <MAUTypeItem Value=\"16\"/>\n";
  x += "              </MAUTypeList>\n";
  x += "            </PortSubmoduleItem>\n";
  x += "          </SystemDefinedSubmoduleList>\n";
  x += "        </DeviceAccessPointItem>\n";
  x += "      </DeviceAccessPointList>\n";

  // ---- the modules
  x += "      <ModuleList>\n";
  for (size_t m = 0; m < modules.size(); ++m) {
    const Module& module = modules[m];
    const vx_slot_t& slot = *module.slot;
    const std::string id = std::to_string(m + 1);
    const std::string name = texts.add(slot_name(slot));
    const size_t in_length = vx_bytes_of_bits(slot.input_bitlength);
    const size_t out_length = vx_bytes_of_bits(slot.output_bitlength);
    x += "        <ModuleItem ID=\"M_" + id + "\" ModuleIdentNumber=\"" + hex32(module.entry->module_id) + "\">\n";
    x += "          <ModuleInfo>\n";
    x += "            <Name TextId=\"" + name + "\"/>\n";
    x += "            <InfoText TextId=\"" + name + "\"/>\n";
    x += "          </ModuleInfo>\n";
    x += "          <VirtualSubmoduleList>\n";
    x += "            <VirtualSubmoduleItem ID=\"M_" + id + "_SUB\" SubmoduleIdentNumber=\"" +
         hex32(module.entry->submodule_id) + "\" FixedInSubslots=\"1\" MayIssueProcessAlarm=\"true\">\n";
    if (in_length == 0 && out_length == 0) {
      x += "              <IOData/>\n";
    } else {
      x += "              <IOData>\n";
      const struct {
        const char* element;
        const std::vector<vx_signal_t>& signals;
        uint16_t n;
        size_t length;
      } sides[] = {{"Input", slot.inputs, slot.n_inputs, in_length},
                   {"Output", slot.outputs, slot.n_outputs, out_length}};
      for (const auto& side : sides) {
        if (side.length == 0) continue;
        x += std::string("                <") + side.element + ">\n";
        for (const Item& item : data_items(side.signals, side.n, side.length, texts)) {
          x += std::string("                  <DataItem DataType=\"") + item.type + "\" TextId=\"" + item.text_id +
               "\"/>\n";
        }
        x += std::string("                </") + side.element + ">\n";
      }
      x += "              </IOData>\n";
    }
    // One record per parameter the device can read; of two parameters with
    // the same index it reaches only the first.
    std::vector<uint32_t> indices;
    std::string records;
    const size_t n_params = std::min<size_t>(slot.n_params, slot.params.size());
    const size_t n_indices = std::min<size_t>(module.entry->n_param_indices, module.entry->param_indices.size());
    for (size_t j = 0; j < n_params && j < n_indices; ++j) {
      const uint32_t index = module.entry->param_indices[j];
      if (std::find(indices.begin(), indices.end(), index) != indices.end()) continue;
      indices.push_back(index);
      const vx_param_t& param = slot.params[j];
      const std::optional<std::vector<uint8_t>> value = start_value(param, image);
      if (!value) continue;
      const std::string record_name = texts.add(param.name.value_or(""));
      records += "                <ParameterRecordDataItem Index=\"" + std::to_string(index) + "\" Length=\"" +
                 std::to_string(vx_bytes_of_bits(param.bitlength)) + "\">\n";
      records += "                  <Name TextId=\"" + record_name + "\"/>\n";
      for (const Item& ref : record_refs(param, *value, texts)) {
        records += std::string("                  <Ref DataType=\"") + ref.type + "\" ByteOffset=\"" +
                   std::to_string(ref.offset) + "\" DefaultValue=\"" + ref.default_value +
                   "\" Changeable=\"true\" Visible=\"true\" TextId=\"" + ref.text_id + "\"/>\n";
      }
      records += "                </ParameterRecordDataItem>\n";
    }
    if (!records.empty()) {
      x += "              <RecordDataList>\n" + records + "              </RecordDataList>\n";
    }
    x += "              <ModuleInfo>\n";
    x += "                <Name TextId=\"" + name + "\"/>\n";
    x += "              </ModuleInfo>\n";
    x += "            </VirtualSubmoduleItem>\n";
    x += "          </VirtualSubmoduleList>\n";
    x += "        </ModuleItem>\n";
  }
  x += "      </ModuleList>\n";

  // ---- the texts
  x += "      <ExternalTextList>\n";
  x += "        <PrimaryLanguage>\n";
  for (const auto& [id, value] : texts.all()) {
    x += "          <Text TextId=\"" + id + "\" Value=\"" + attr(value) + "\"/>\n";
  }
  x += "        </PrimaryLanguage>\n";
  x += "      </ExternalTextList>\n";
  x += "    </ApplicationProcess>\n";
  x += "  </ProfileBody>\n";
  x += "</ISO15745Profile>\n";
  return {gsdml_file_name(device, config, date), std::move(x)};
}

}  // namespace vexa::devfiles
