/*
 * Turns the "bus" object of a description into a vx_busconf_t. read_bus_type picks the type by
 * name or number, and a reader for that type fills the matching member through Fields. The
 * Profinet and CC-Link readers also check their lists against the device's slots. Every reader
 * reports into one ErrorSink, and most later checks are skipped once it has failed. parse_bus
 * returns nothing whenever the sink holds an error.
 */
#include "host/tool/bus_parser.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vexa::tool {
namespace {

struct BusName {
  const char* key;      // as a description writes it, lower case without punctuation
  const char* printed;  // as the tool prints it
};

// A name's position in this table is the bus type number that read_bus_type returns and
// bus_type_name looks up. The order must therefore match the VX_BUSTYPE_ values that parse_bus
// switches on; for example, "ethercat" is 2.
constexpr std::array<BusName, 6> kBusNames{{
    {"mock", "Mock"},
    {"profinet", "Profinet"},
    {"ethercat", "EtherCAT"},
    {"ethernetip", "EtherNet/IP"},
    {"modbus", "Modbus"},
    {"cclink", "CC-Link"},
}};

// "EtherNet/IP", "ethernet_ip" and "ethernetip" alike.
std::string bus_key(std::string_view name) {
  // Drops '/', '-', '_' and spaces and lowercases the rest, so "CC-Link" and "cc_link" both give
  // "cclink".
  std::string key;
  for (const char c : name) {
    if (c == '/' || c == '-' || c == '_' || c == ' ') continue;
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

std::optional<int32_t> read_bus_type(Fields& f) {
  const Json* v = f.require("type");
  if (!v) return std::nullopt;
  const std::string path = f.path_of("type");
  if (v->is_string()) {
    const std::string key = bus_key(v->get_ref<const std::string&>());
    for (size_t i = 0; i < kBusNames.size(); ++i) {
      if (key == kBusNames[i].key) return static_cast<int32_t>(i);
    }
    f.sink().fail(path, "unknown bus type \"" + v->get<std::string>() + "\"");
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    // Read huge unsigned values as such, so that the message shows them.
    const auto n = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                                           : v->get<int64_t>();
    // Only the table positions 0 to 5 are valid. For example, 7 or -1 fails with the number shown
    // in the message.
    if (n >= 0 && n < static_cast<int64_t>(kBusNames.size())) return static_cast<int32_t>(n);
    f.sink().fail(path, "unknown bus type " + std::to_string(n));
    return std::nullopt;
  }
  // Anything that is neither a string nor an integer, such as a float or a boolean, is rejected.
  f.sink().fail(path, "expected a bus type name or number");
  return std::nullopt;
}

// Reads the array `key` element by element with `read(element, path)`.
template <class T, class Read>
std::vector<T> read_list(Fields& f, std::string_view key, size_t max, Read&& read) {
  std::vector<T> out;
  const Json* list = f.array(key, max);
  // A null from f.array yields an empty list; any error is left in the sink for the caller to see.
  if (!list) return out;
  const std::string path = f.path_of(key);
  // Reading stops at the first failed element, so the list holds only the elements read before it.
  for (size_t i = 0; i < list->size() && !f.sink().failed(); ++i) out.push_back(read((*list)[i], index_path(path, i)));
  return out;
}

template <class T>
std::vector<T> read_numbers(Fields& f, std::string_view key, size_t max, uint64_t value_max) {
  return read_list<T>(f, key, max, [&](const Json& v, const std::string& path) {
    // A value that fails to read becomes 0. The sink keeps the error, so this 0 is never used as a
    // valid result.
    return static_cast<T>(read_unsigned(v, path, value_max, f.sink()).value_or(0));
  });
}

// An index list that defaults to 0, 1, 2, ... for the device's slots.
template <class T>
std::vector<T> read_slot_index_list(Fields& f, std::string_view key, size_t max, uint64_t value_max,
                                    size_t n_slots, size_t n_targets, const char* targets) {
  // A list that is given is taken as it is; its length and targets are checked later by
  // check_slot_index_list.
  if (f.has(key)) return read_numbers<T>(f, key, max, value_max);
  // The default needs a target for each slot. For example, 3 slots with only 2 modules fail here
  // instead of pointing slot 2 at a module that does not exist.
  if (n_targets < n_slots) {
    f.sink().fail(f.path_of(key), "missing, and the " + std::to_string(n_targets) + " " + targets + " are too few for " +
                                      std::to_string(n_slots) + " slots");
    return {};
  }
  // In the default, slot i uses target i.
  std::vector<T> identity(n_slots);
  for (size_t i = 0; i < n_slots; ++i) identity[i] = static_cast<T>(i);
  return identity;
}

// Each slot's entry of an index list names an existing target.
void check_slot_index_list(ErrorSink& sink, const std::string& path, const std::vector<size_t>& list, size_t n_slots,
                           size_t n_targets, const char* target) {
  if (sink.failed()) return;
  // Entries beyond the device's slot count are allowed and are not checked.
  if (list.size() < n_slots) {
    sink.fail(path, std::to_string(list.size()) + " entries for " + std::to_string(n_slots) + " slots");
    return;
  }
  for (size_t i = 0; i < n_slots; ++i) {
    if (list[i] >= n_targets) {
      sink.fail(index_path(path, i), std::string(target) + " " + std::to_string(list[i]) + " does not exist (" +
                                         std::to_string(n_targets) + " defined)");
      return;
    }
  }
}

void check_slot_count(ErrorSink& sink, const Description& d, size_t min, size_t max, const char* bus) {
  if (sink.failed()) return;
  const size_t n = d.slots.size();
  if (n < min || n > max) {
    // With min 0 the message reads "at most 4"; otherwise it reads "1 to 4".
    const std::string range =
        min == 0 ? "at most " + std::to_string(max) : std::to_string(min) + " to " + std::to_string(max);
    sink.fail("slots", std::string(bus) + " takes " + range + " slots, the device has " + std::to_string(n));
  }
}

vx_mock_config_t read_mock(Fields& f) { return {f.u8("placeholder")}; }

vx_profinet_config_t read_profinet(Fields& f, const Description& d) {
  vx_profinet_config_t c;
  c.vendor_id = f.u16("vendor_id");
  c.device_id = f.u16("device_id");
  c.dap_module_id = f.u32("dap_module_id", 0x1);
  c.dap_identity_submodule_id = f.u32("dap_identity_submodule_id", 0x1);
  c.dap_interface_submodule_id = f.u32("dap_interface_submodule_id", 0x8000);
  c.dap_port_1_submodule_id = f.u32("dap_port_1_submodule_id", 0x8001);
  c.dap_port_2_submodule_id = f.u32("dap_port_2_submodule_id", 0x8002);
  c.profile_id = f.u16("profile_id");
  c.profile_specific_type = f.u16("profile_specific_type");
  c.min_device_interval = f.u16("min_device_interval", 32);
  // The range check runs only if no earlier read failed. The allowed range is 1 to 4096, and 32 is
  // used when the field is absent.
  if (!f.sink().failed() && (c.min_device_interval == 0 || c.min_device_interval > 4096)) {
    f.sink().fail(f.path_of("min_device_interval"),
                  std::to_string(c.min_device_interval) + " is outside 1..4096 (units of 31.25 us)");
  }
  c.default_station_name = f.string_or("default_station_name");
  c.order_id = f.string_or("order_id");
  if (!f.sink().failed() && c.order_id.size() > 20) {
    f.sink().fail(f.path_of("order_id"), std::to_string(c.order_id.size()) + " characters, I&M0 holds at most 20");
  }
  c.hw_revision = f.u16("hw_revision");
  // The prefix is a character ("V"), or its code.
  if (const Json* prefix = f.get("sw_revision_prefix"); prefix && prefix->is_string()) {
    const auto& text = prefix->get_ref<const std::string&>();
    // A string longer than one character is an error, but its first character is still stored; an
    // empty string stores 0.
    if (text.size() != 1) f.sink().fail(f.path_of("sw_revision_prefix"), "expected one character");
    c.sw_revision_prefix = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
  } else {
    // As a number, or absent, the prefix is read as a byte that defaults to the code of 'V'.
    c.sw_revision_prefix = f.u8("sw_revision_prefix", 'V');
  }
  c.sw_revision_functional_enhancement = f.u8("sw_revision_functional_enhancement");
  c.sw_revision_bug_fix = f.u8("sw_revision_bug_fix");
  c.sw_revision_internal_change = f.u8("sw_revision_internal_change");
  c.revision_counter = f.u16("revision_counter");
  c.modules = read_list<vx_profinet_module_t>(f, "modules", 0xFFFF, [&](const Json& v, const std::string& path) {
    Fields m(v, path, f.sink());
    vx_profinet_module_t module;
    module.module_id = m.u32("module_id");
    module.submodule_id = m.u32("submodule_id");
    module.param_indices = read_numbers<uint32_t>(m, "param_indices", 0xFFFF, 0xFFFFFFFFu);
    // Each count field copies the size of its vector and is sent with it.
    module.n_param_indices = static_cast<uint16_t>(module.param_indices.size());
    m.finish();
    return module;
  });
  c.n_modules = static_cast<uint16_t>(c.modules.size());
  c.slot_modules = read_slot_index_list<uint16_t>(f, "slot_modules", 0xFFFF, 0xFFFF, d.slots.size(), c.modules.size(),
                                                  "modules");
  c.n_slot_modules = static_cast<uint16_t>(c.slot_modules.size());

  check_slot_count(f.sink(), d, 0, 4, "PROFINET");
  // Copied into a size_t vector because that is the type the check takes.
  check_slot_index_list(f.sink(), f.path_of("slot_modules"), {c.slot_modules.begin(), c.slot_modules.end()},
                        d.slots.size(), c.modules.size(), "module");
  // This runs only after the index checks have passed, so each slot_modules[i] names an existing
  // module. A module with 2 record indexes used by a slot with 3 parameters fails.
  for (size_t i = 0; i < d.slots.size() && !f.sink().failed(); ++i) {
    const size_t m = c.slot_modules[i];
    if (c.modules[m].param_indices.size() < d.slots[i].params.size()) {
      f.sink().fail(member_path(index_path(f.path_of("modules"), m), "param_indices"),
                    std::to_string(c.modules[m].param_indices.size()) + " record indexes, but slots[" +
                        std::to_string(i) + "] \"" + d.slots[i].cfg.name + "\" uses this module with " +
                        std::to_string(d.slots[i].params.size()) + " parameters");
    }
  }
  return c;
}

std::vector<vx_ethercat_item_t> read_ethercat_items(Fields& f, std::string_view key) {
  // The items, lists and groups lists all take at most 0xFF elements, and their counts are stored
  // as uint8_t.
  return read_list<vx_ethercat_item_t>(f, key, 0xFF, [&](const Json& v, const std::string& path) {
    Fields i(v, path, f.sink());
    vx_ethercat_item_t item;
    item.word = i.u16("word");
    item.byte = i.u8("byte");
    item.flag = i.boolean("flag");
    item.word2 = i.u16("word2");
    i.finish();
    return item;
  });
}

std::vector<vx_ethercat_list_t> read_ethercat_lists(Fields& f, std::string_view key) {
  return read_list<vx_ethercat_list_t>(f, key, 0xFF, [&](const Json& v, const std::string& path) {
    Fields l(v, path, f.sink());
    vx_ethercat_list_t list;
    list.name = l.string_or("name");
    list.number = l.u16("number");
    list.items = read_ethercat_items(l, "items");
    list.n_items = static_cast<uint8_t>(list.items.size());
    l.finish();
    return list;
  });
}

vx_ethercat_config_t read_ethercat(Fields& f) {
  vx_ethercat_config_t c;
  c.value1 = f.u32("value1");
  c.value2 = f.u32("value2");
  c.value3 = f.u32("value3");
  c.value4 = f.u32("value4");
  c.value5 = f.u32("value5");
  c.text1 = f.string_or("text1");
  c.text2 = f.string_or("text2");
  c.number1 = f.u16("number1");
  c.number2 = f.u16("number2");
  c.groups = read_list<vx_ethercat_group_t>(f, "groups", 0xFF, [&](const Json& v, const std::string& path) {
    Fields g(v, path, f.sink());
    vx_ethercat_group_t group;
    group.id = g.u32("id");
    group.first = read_ethercat_lists(g, "first");
    group.n_first = static_cast<uint8_t>(group.first.size());
    group.second = read_ethercat_lists(g, "second");
    group.n_second = static_cast<uint8_t>(group.second.size());
    group.items = read_ethercat_items(g, "items");
    group.n_items = static_cast<uint8_t>(group.items.size());
    g.finish();
    return group;
  });
  c.n_groups = static_cast<uint8_t>(c.groups.size());
  // Each octet must fit in a byte, 0 to 255.
  c.octets = read_numbers<uint8_t>(f, "octets", 0xFF, 0xFF);
  c.n_octets = static_cast<uint8_t>(c.octets.size());
  return c;
}

vx_ethernetip_config_t read_ethernetip(Fields& f) {
  vx_ethernetip_config_t c;
  c.vendor_id = f.u16("vendor_id");
  c.device_type = f.u16("device_type");
  c.product_code = f.u16("product_code");
  c.major_revision = f.u8("major_revision", 1);
  c.minor_revision = f.u8("minor_revision", 1);
  c.min_interval = f.u32("min_interval");
  c.default_interval = f.u32("default_interval");
  // The adapter keeps the low 8 bits of each assembly id: they must be
  // distinct and not 0 (instance 0 is the class).
  const std::array<std::pair<const char*, uint16_t*>, 5> ids{{
      {"input_assembly_id", &c.input_assembly_id},
      {"output_assembly_id", &c.output_assembly_id},
      {"config_assembly_id", &c.config_assembly_id},
      {"input_only_assembly_id", &c.input_only_assembly_id},
      {"listen_only_assembly_id", &c.listen_only_assembly_id},
  }};
  const std::array<uint16_t, 5> defaults{100, 150, 151, 152, 153};
  // An id that is absent takes the default at its position, from 100 for the input assembly to 153
  // for listen-only.
  for (size_t i = 0; i < ids.size(); ++i) *ids[i].second = f.u16(ids[i].first, defaults[i]);
  // Only the low byte is compared. For example, 356 (0x164) clashes with 100 (0x64), and 256 fails
  // because its low byte is 0.
  for (size_t i = 0; i < ids.size() && !f.sink().failed(); ++i) {
    const uint16_t id = *ids[i].second;
    if ((id & 0xFF) == 0) {
      f.sink().fail(f.path_of(ids[i].first), std::to_string(id) + " has 0 in its low 8 bits, the part the adapter keeps");
      // This break leaves the loop at once; the break below leaves only the inner loop, and the
      // outer loop then stops because the sink has failed.
      break;
    }
    for (size_t j = 0; j < i; ++j) {
      if ((id & 0xFF) == (*ids[j].second & 0xFF)) {
        f.sink().fail(f.path_of(ids[i].first), std::to_string(id) + " has the same low 8 bits as " + ids[j].first +
                                                   " (" + std::to_string(*ids[j].second) +
                                                   "); the adapter keeps only those");
        break;
      }
    }
  }
  return c;
}

vx_modbus_config_t read_modbus(Fields& f) {
  vx_modbus_config_t c;
  c.unit_id = f.u8("unit_id", 1);
  c.port = f.u16("port", 502);
  // The unit id defaults to 1 and the port to 502; a port of 0 is rejected.
  if (!f.sink().failed() && c.port == 0) f.sink().fail(f.path_of("port"), "0 is not a TCP port");
  return c;
}

std::vector<vx_cclink_map_entry_t> read_cclink_entries(Fields& f, std::string_view key) {
  return read_list<vx_cclink_map_entry_t>(f, key, 0xFFFF, [&](const Json& v, const std::string& path) {
    Fields e(v, path, f.sink());
    vx_cclink_map_entry_t entry;
    entry.offset = e.u16("offset");
    entry.bit_device = e.boolean("bit_device");
    e.finish();
    return entry;
  });
}

// The signals of one slot in their map: every signal has an entry, and
// its bytes lie inside the station's area.
void check_cclink_map(ErrorSink& sink, const std::string& map_path, const std::vector<vx_cclink_map_entry_t>& entries,
                      const std::vector<vx_signal_t>& signals, size_t slot, bool input) {
  const char* list = input ? "inputs" : "outputs";
  const std::string list_path = member_path(map_path, list);
  // Fewer entries than signals is an error; extra entries are ignored.
  if (entries.size() < signals.size()) {
    sink.fail(list_path, std::to_string(entries.size()) + " entries, but slots[" + std::to_string(slot) + "] has " +
                             std::to_string(signals.size()) + " " + list);
    return;
  }
  for (size_t k = 0; k < signals.size(); ++k) {
    const vx_cclink_map_entry_t& e = entries[k];
    // A signal's size is its bit length divided by 8, so a 16-bit signal takes 2 bytes and a
    // signal under 8 bits takes 0.
    const uint32_t size = signals[k].bitlength / 8u;
    // Bit devices count their offset in bytes within 8 bytes. Word devices count it in words
    // within 64 bytes, so word offset 31 with a 4-byte signal starts at byte 62 and runs to 66,
    // past 64.
    const uint32_t start = e.bit_device ? e.offset : 2u * e.offset;
    const uint32_t area = e.bit_device ? 8 : 64;
    const char* device = e.bit_device ? (input ? "RX" : "RY") : (input ? "RWr" : "RWw");
    if (start + size > area) {
      sink.fail(index_path(list_path, k),
                "slots[" + std::to_string(slot) + "]." + list + "[" + std::to_string(k) + "] \"" +
                    signals[k].name.value_or("") + "\" (" + std::to_string(size) + " bytes) at " + device +
                    (e.bit_device ? " byte " : " word ") + std::to_string(e.offset) + " runs past the station's " +
                    std::to_string(area) + " " + device + " bytes");
      // Only the first signal that overruns is reported.
      return;
    }
  }
}

vx_cclink_config_t read_cclink(Fields& f, const Description& d) {
  vx_cclink_config_t c;
  c.vendor_code = f.u16("vendor_code");
  c.model_code = f.u32("model_code");
  c.equipment_ver = f.u16("equipment_ver");
  c.slot_maps = read_list<vx_cclink_slot_map_t>(f, "slot_maps", 0xFF, [&](const Json& v, const std::string& path) {
    Fields m(v, path, f.sink());
    vx_cclink_slot_map_t map;
    map.inputs = read_cclink_entries(m, "inputs");
    map.n_inputs = static_cast<uint16_t>(map.inputs.size());
    map.outputs = read_cclink_entries(m, "outputs");
    map.n_outputs = static_cast<uint16_t>(map.outputs.size());
    m.finish();
    return map;
  });
  c.n_slot_maps = static_cast<uint8_t>(c.slot_maps.size());
  c.slot_map_ix =
      read_slot_index_list<uint8_t>(f, "slot_map_ix", 0xFF, 0xFF, d.slots.size(), c.slot_maps.size(), "slot maps");
  c.n_slot_map_ix = static_cast<uint8_t>(c.slot_map_ix.size());

  // CC-Link needs at least one slot and takes up to four; Profinet above allows zero.
  check_slot_count(f.sink(), d, 1, 4, "CC-Link IE Field Basic");
  check_slot_index_list(f.sink(), f.path_of("slot_map_ix"), {c.slot_map_ix.begin(), c.slot_map_ix.end()},
                        d.slots.size(), c.slot_maps.size(), "slot map");
  for (size_t i = 0; i < d.slots.size() && !f.sink().failed(); ++i) {
    const size_t m = c.slot_map_ix[i];
    const std::string map_path = index_path(f.path_of("slot_maps"), m);
    check_cclink_map(f.sink(), map_path, c.slot_maps[m].inputs, d.slots[i].inputs, i, true);
    // Outputs are checked only if the inputs of the same slot passed.
    if (!f.sink().failed()) check_cclink_map(f.sink(), map_path, c.slot_maps[m].outputs, d.slots[i].outputs, i, false);
  }
  return c;
}

}  // namespace

// A number outside the table is printed as it is, for example "bus type 9".
std::string bus_type_name(int32_t bustype) {
  if (bustype >= 0 && static_cast<size_t>(bustype) < kBusNames.size()) return kBusNames[static_cast<size_t>(bustype)].printed;
  return "bus type " + std::to_string(bustype);
}

std::optional<vx_busconf_t> parse_bus(const Json& bus, const Description& device, ErrorSink& sink) {
  Fields f(bus, "bus", sink);
  const auto type = read_bus_type(f);
  // With an unknown type no member is read, and the remaining fields of "bus" are not examined.
  if (!type) return std::nullopt;
  vx_busconf_t conf;
  conf.bustype = *type;
  switch (*type) {
    case VX_BUSTYPE_MOCK: conf.member = read_mock(f); break;
    case VX_BUSTYPE_PROFINET: conf.member = read_profinet(f, device); break;
    case VX_BUSTYPE_ETHERCAT: conf.member = read_ethercat(f); break;
    case VX_BUSTYPE_ETHERNETIP: conf.member = read_ethernetip(f); break;
    case VX_BUSTYPE_MODBUS: conf.member = read_modbus(f); break;
    case VX_BUSTYPE_CCLINK: conf.member = read_cclink(f, device); break;
    default: break;
  }
  // finish is called on the outer "bus" fields only after the type's reader has read them.
  f.finish();
  // Any error recorded in the sink, from the type reader or from finish, discards the whole
  // configuration.
  if (sink.failed()) return std::nullopt;
  return conf;
}

}  // namespace vexa::tool
