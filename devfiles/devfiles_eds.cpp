// The EDS of an EtherNet/IP device: identity, the RPI and the device's
// parameters, the assemblies and the connection points exactly as the
// adapter plans them (ethernetip_plan.h), and the stack's limits.
//
// Layout: "[Section]" lines; entries "Key = fields;" on one line, or the key
// alone with its fields on indented continuation lines, the last one ending
// in ';'. No comments: plain INI readers take the file as it is.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "devfiles/ethernetip_plan.h"
#include "devfiles/devfiles.h"
#include "model/vx_images.h"
#include "stacks/enip/enip_stack.h"

namespace vexa::devfiles {
namespace {

using vx::ethernetip::AssemblyData;
using vx::ethernetip::AssemblyPlan;

// The product name as the Identity object sends it.
constexpr size_t kProductNameBytes = 32;
constexpr uint32_t kRpiFallbackUs = 10000;
// A class-1 datagram's connected data: the sequence count, then (O->T of an
// exclusive owner) the 32-bit run/idle header.
constexpr uint16_t kSequenceCountSize = 2;
constexpr uint16_t kRunIdleSize = 4;

// Trigger and transport: class 1, cyclic trigger, and the transport type
// (listen only, input only, exclusive owner).
constexpr uint32_t kTriggerClass1Cyclic = 0x00010002;
constexpr uint32_t kTransportListenOnly = 0x01000000;
constexpr uint32_t kTransportInputOnly = 0x02000000;
constexpr uint32_t kTransportExclusiveOwner = 0x04000000;

// Connection parameters: both directions fixed size; real time formats;
// connection types; priorities (the stack takes each of the four).
constexpr uint32_t kOtFixed = 0x00000001;
constexpr uint32_t kToFixed = 0x00000004;
constexpr uint32_t kOtFormatHeartbeat = 3u << 8;
constexpr uint32_t kOtFormatRunIdle = 4u << 8;
constexpr uint32_t kToFormatModeless = 0u << 12;
constexpr uint32_t kOtPointToPoint = 0x00040000;
constexpr uint32_t kToMulticast = 0x00200000;
constexpr uint32_t kToPointToPoint = 0x00400000;
constexpr uint32_t kOtAllPriorities = 0x0F000000;
constexpr uint32_t kToAllPriorities = 0xF0000000;

const char* const kIndent = "        ";

std::string format(const char* fmt, auto... args) {
  char buffer[96];
  const int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  return std::string(buffer, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1) : 0);
}

std::string quoted(std::string_view text) { return "\"" + eds_escape(text) + "\""; }
std::string hex8(uint32_t v) { return format("0x%08X", v); }
std::string hex2(uint32_t v) { return format("0x%02X", v); }

// CIP data types of the parameters.
struct CipType {
  uint8_t code;
  uint8_t size;
  bool is_signed;
  bool is_real;
};
constexpr CipType kUsint{0xC6, 1, false, false};

// The CIP type of one element of a model data type; an unknown type is
// taken as bytes.
CipType cip_type_of(int32_t datatype) {
  switch (datatype) {
    case VX_DTYPE_INT8: return {0xC2, 1, true, false};
    case VX_DTYPE_UINT8: return kUsint;
    case VX_DTYPE_INT16: return {0xC3, 2, true, false};
    case VX_DTYPE_UINT16: return {0xC7, 2, false, false};
    case VX_DTYPE_INT32: return {0xC4, 4, true, false};
    case VX_DTYPE_UINT32: return {0xC8, 4, false, false};
    case VX_DTYPE_REAL32: return {0xCA, 4, true, true};
    default: return kUsint;
  }
}

std::string real_text(float value) { return format("%.9g", static_cast<double>(value)); }

std::string min_text(const CipType& t) {
  if (t.is_real) return real_text(-std::numeric_limits<float>::max());
  if (!t.is_signed) return "0";
  return std::to_string(-(int64_t{1} << (t.size * 8 - 1)));
}
std::string max_text(const CipType& t) {
  if (t.is_real) return real_text(std::numeric_limits<float>::max());
  if (!t.is_signed) return std::to_string((uint64_t{1} << (t.size * 8)) - 1);
  return std::to_string((int64_t{1} << (t.size * 8 - 1)) - 1);
}
// A little-endian value of type `t` decoded as text.
std::string value_text(const CipType& t, const uint8_t* bytes) {
  uint32_t raw = 0;
  for (size_t i = 0; i < t.size; ++i) raw |= uint32_t{bytes[i]} << (8 * i);
  if (t.is_real) {
    float f = 0;
    std::memcpy(&f, &raw, sizeof f);
    return real_text(f);
  }
  if (!t.is_signed) return std::to_string(raw);
  const unsigned bits = t.size * 8u;
  int64_t v = raw;
  if (bits < 32 && (raw & (1u << (bits - 1)))) v -= int64_t{1} << bits;
  if (bits == 32) v = static_cast<int32_t>(raw);
  return std::to_string(v);
}

const char* product_type_name(uint16_t type) {
  switch (type) {
    case 0x00: return "Generic Device";
    case 0x02: return "AC Drive";
    case 0x03: return "Motor Overload";
    case 0x04: return "Limit Switch";
    case 0x05: return "Inductive Proximity Switch";
    case 0x06: return "Photoelectric Sensor";
    case 0x07: return "General Purpose Discrete I/O";
    case 0x09: return "Resolver";
    case 0x0C: return "Communications Adapter";
    case 0x0E: return "Programmable Logic Controller";
    case 0x10: return "Position Controller";
    case 0x13: return "DC Drive";
    case 0x15: return "Contactor";
    case 0x16: return "Motor Starter";
    case 0x17: return "Soft Start";
    case 0x18: return "Human-Machine Interface";
    case 0x1A: return "Mass Flow Controller";
    case 0x1B: return "Pneumatic Valve";
    case 0x1C: return "Vacuum Pressure Gauge";
    case 0x22: return "Encoder";
    case 0x23: return "Safety Discrete I/O Device";
    case 0x24: return "Fluid Flow Controller";
    case 0x25: return "CIP Motion Drive";
    case 0x2A: return "Safety Analog I/O Device";
    case 0x2B: return "Generic Device (keyable)";
    case 0x2C: return "Managed Switch";
    default: return "Generic Device";
  }
}

// Upper-case hex byte pairs separated by spaces.
std::string path_text(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (const uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += format("%02X", b);
  }
  return out;
}

// One ParamN of the [Params] section: an element of a device parameter.
struct ParamEntry {
  std::string name;
  CipType type;
  uint32_t offset = 0;  // in the parameter image's data part
  std::string default_text;
};

// The device's parameters element by element, in slot order, with the
// defaults the device starts with: the parameter image filled the way
// activation fills it (a default of exactly the parameter's size, else
// zeros).
std::vector<ParamEntry> param_entries(const vx_device_t& device, uint16_t param_data) {
  std::vector<uint8_t> image(param_data, 0);
  for (const vx_slot_t& slot : device.slots) {
    for (const vx_param_t& p : slot.params) {
      const size_t n = vx_bytes_of_bits(p.bitlength);
      if (size_t{p.frame_offset} + n > image.size() || n == 0) continue;
      if (p.default_value.size() == n) {
        std::memcpy(image.data() + p.frame_offset, p.default_value.data(), n);
      } else {
        std::memset(image.data() + p.frame_offset, 0, n);
      }
    }
  }
  std::vector<ParamEntry> list;
  for (const vx_slot_t& slot : device.slots) {
    for (const vx_param_t& p : slot.params) {
      const size_t n = vx_bytes_of_bits(p.bitlength);
      if (n == 0 || size_t{p.frame_offset} + n > image.size()) continue;  // no bytes of its own
      const std::string name = p.name.value_or("");
      CipType type = cip_type_of(p.datatype);
      if (n % type.size != 0) type = kUsint;  // not whole elements: bytes
      const size_t count = n / type.size;
      for (size_t i = 0; i < count; ++i) {
        ParamEntry e;
        e.name = count == 1 ? name : name + "[" + std::to_string(i) + "]";
        e.type = type;
        e.offset = static_cast<uint32_t>(p.frame_offset + i * type.size);
        e.default_text = value_text(type, image.data() + e.offset);
        list.push_back(std::move(e));
      }
    }
  }
  return list;
}

// Assembly members: (size in bits, reference or empty).
using Member = std::pair<uint32_t, std::string>;

// Pieces [offset, offset + size) laid over `length` bytes in offset order;
// bytes no piece covers become members without a reference. Pieces that
// overlap one taken before, or reach past the end, are cut or left out.
struct Piece {
  uint32_t offset;
  uint32_t size;
  std::string reference;
};
std::vector<Member> members_of(std::vector<Piece> pieces, uint32_t length) {
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  std::vector<Member> members;
  uint32_t cursor = 0;
  for (const Piece& p : pieces) {
    if (p.size == 0 || p.offset < cursor || p.offset >= length) continue;
    if (p.offset > cursor) members.push_back({(p.offset - cursor) * 8, ""});
    const uint32_t size = std::min(p.size, length - p.offset);
    // A cut piece no longer is the parameter it names.
    members.push_back({size * 8, size == p.size ? p.reference : ""});
    cursor = p.offset + size;
  }
  if (cursor < length) members.push_back({(length - cursor) * 8, ""});
  return members;
}

std::vector<Piece> signal_pieces(const vx_device_t& device, bool inputs) {
  std::vector<Piece> pieces;
  for (const vx_slot_t& slot : device.slots) {
    for (const vx_signal_t& s : inputs ? slot.inputs : slot.outputs) {
      pieces.push_back({s.frame_offset, static_cast<uint32_t>(s.bitlength / 8u), ""});
    }
  }
  return pieces;
}

class Writer {
 public:
  void section(const char* name) {
    if (!text_.empty()) text_ += '\n';
    text_ += "[";
    text_ += name;
    text_ += "]\n";
  }
  void entry(const std::string& key, const std::string& value) { text_ += key + " = " + value + ";\n"; }
  // A long entry: each line of fields on a continuation line.
  void long_entry(const std::string& key, const std::vector<std::string>& lines) {
    text_ += key + " =\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      text_ += kIndent;
      text_ += lines[i];
      text_ += i + 1 == lines.size() ? ";\n" : "\n";
    }
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The name of the assembly at `index` of plan_assemblies' list.
std::string assem_name(size_t index) {
  static constexpr const char* kNames[] = {"Input", "Output", "Configuration", "Input Only Heartbeat",
                                           "Listen Only Heartbeat"};
  return index < std::size(kNames) ? kNames[index] : "Assembly";
}

}  // namespace

File eds_file(const vx_device_t& device, const vx_ethernetip_config_t& config, const Date& date) {
  const enip::StackLimits limits{};
  const uint32_t min_rpi = limits.connections.min_rpi_us;
  const uint32_t max_rpi = limits.connections.max_rpi_us;
  const uint32_t default_rpi =
      config.default_interval == 0 ? kRpiFallbackUs : std::clamp(config.default_interval, min_rpi, max_rpi);

  const vx::ethernetip::AssemblyIds ids = vx::ethernetip::assembly_ids_of(config);
  const vx::ethernetip::ImageLayout layout = vx::ethernetip::image_layout_of(device);
  const uint16_t param_data = vx_device_param_data_size(device);
  const std::vector<AssemblyPlan> plans = vx::ethernetip::plan_assemblies(ids, layout, param_data);
  const std::vector<enip::ConnectionPoint> points = vx::ethernetip::plan_connection_points(ids, layout);
  const std::vector<ParamEntry> params = param_entries(device, param_data);

  Writer w;
  const std::string day = format("%02d-%02d-%04d", date.month, date.day, date.year);
  const std::string time = format("%02d:%02d:%02d", date.hour, date.minute, date.second);
  w.section("File");
  w.entry("DescText", quoted(device.name + " EtherNet/IP device"));
  w.entry("CreateDate", day);
  w.entry("CreateTime", time);
  w.entry("ModDate", day);
  w.entry("ModTime", time);
  w.entry("Revision", "1.0");

  const std::string product_name = device.name.substr(0, std::min(device.name.size(), kProductNameBytes));
  w.section("Device");
  w.entry("VendCode", std::to_string(config.vendor_id));
  w.entry("VendName", quoted("Vendor " + std::to_string(config.vendor_id)));
  w.entry("ProdType", std::to_string(config.device_type));
  w.entry("ProdTypeStr", quoted(product_type_name(config.device_type)));
  w.entry("ProdCode", std::to_string(config.product_code));
  w.entry("MajRev", std::to_string(config.major_revision));
  w.entry("MinRev", std::to_string(config.minor_revision));
  w.entry("ProdName", quoted(product_name));
  w.entry("Catalog", quoted(product_name));

  w.section("Device Classification");
  w.entry("Class1", "EtherNetIP");

  // Param1 is the RPI; the device's parameters follow from Param2.
  w.section("Params");
  const auto param_lines = [](const CipType& type, const std::string& name, const std::string& units,
                              const std::string& min, const std::string& max, const std::string& def) {
    return std::vector<std::string>{
        "0, 0, \"\", 0x0000, " + hex2(type.code) + ", " + std::to_string(type.size) + ",",
        quoted(name) + ", " + quoted(units) + ", \"\",",
        min + ", " + max + ", " + def + ",",
        "1, 1, 1, 0,",
        ", , , ,",
        "0"};
  };
  w.long_entry("Param1", param_lines({0xC8, 4, false, false}, "RPI", "microsecond", std::to_string(min_rpi),
                                     std::to_string(max_rpi), std::to_string(default_rpi)));
  for (size_t i = 0; i < params.size(); ++i) {
    const ParamEntry& p = params[i];
    w.long_entry("Param" + std::to_string(i + 2),
                 param_lines(p.type, p.name, "", min_text(p.type), max_text(p.type), p.default_text));
  }

  // The assemblies by the ids as used; a second plan with the same id (a
  // configuration the adapter refuses) is not listed again.
  w.section("Assembly");
  w.entry("Object_Name", quoted("Assembly Object"));
  w.entry("Object_Class_Code", hex2(0x04));
  std::vector<uint16_t> listed;
  for (size_t i = 0; i < plans.size(); ++i) {
    const AssemblyPlan& plan = plans[i];
    if (std::find(listed.begin(), listed.end(), plan.instance) != listed.end()) continue;
    listed.push_back(plan.instance);
    std::vector<Member> members;
    switch (plan.data) {
      case AssemblyData::kInputData: members = members_of(signal_pieces(device, true), plan.length); break;
      case AssemblyData::kOutputData: members = members_of(signal_pieces(device, false), plan.length); break;
      case AssemblyData::kParamData: {
        std::vector<Piece> pieces;
        for (size_t k = 0; k < params.size(); ++k) {
          pieces.push_back({params[k].offset, params[k].type.size, "Param" + std::to_string(k + 2)});
        }
        members = members_of(std::move(pieces), plan.length);
        break;
      }
      case AssemblyData::kNone: break;
    }
    // Name, path, size, descriptor, two reserved fields, then the members.
    std::vector<std::string> lines{
        quoted(assem_name(i)) + ",",
        quoted(path_text({0x20, 0x04, 0x24, static_cast<uint8_t>(plan.instance), 0x30, 0x03})) + ",",
        std::to_string(plan.data == AssemblyData::kNone ? 0 : plan.length) + ", 0x0000, ," +
            (members.empty() ? "" : ",")};
    for (size_t k = 0; k < members.size(); ++k) {
      lines.push_back(std::to_string(members[k].first) + ", " + members[k].second +
                      (k + 1 < members.size() ? "," : ""));
    }
    w.long_entry("Assem" + std::to_string(plan.instance), lines);
  }

  // The connection points in plan order.
  w.section("Connection Manager");
  w.entry("Object_Name", quoted("Connection Manager Object"));
  w.entry("Object_Class_Code", hex2(0x06));
  const std::string rpi_ref = "Param1";
  const bool config_data = param_data > 0;
  size_t largest_frame = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const enip::ConnectionPoint& point = points[i];
    uint32_t trigger = kTriggerClass1Cyclic;
    uint32_t params_word = kOtFixed | kToFixed | kToFormatModeless | kOtPointToPoint | kOtAllPriorities |
                           kToAllPriorities;
    std::string ot;
    std::string name;
    bool carries_config = config_data;
    switch (point.kind) {
      case enip::PointKind::kExclusiveOwner:
        trigger |= kTransportExclusiveOwner;
        params_word |= kOtFormatRunIdle | kToMulticast | kToPointToPoint;
        ot = rpi_ref + ", , Assem" + std::to_string(point.output) + ",";
        name = "Exclusive Owner";
        largest_frame = std::max<size_t>(largest_frame, kSequenceCountSize + kRunIdleSize + layout.output_data);
        break;
      case enip::PointKind::kInputOnly:
        trigger |= kTransportInputOnly;
        params_word |= kOtFormatHeartbeat | kToMulticast | kToPointToPoint;
        ot = rpi_ref + ", 0, ,";
        name = "Input Only";
        break;
      case enip::PointKind::kListenOnly:
        trigger |= kTransportListenOnly;
        params_word |= kOtFormatHeartbeat | kToMulticast;
        ot = rpi_ref + ", 0, ,";
        name = "Listen Only";
        carries_config = false;  // the stack takes no configuration data on it
        break;
    }
    largest_frame = std::max<size_t>(largest_frame, kSequenceCountSize + layout.input_data);
    const std::string path = path_text({0x20, 0x04, 0x24, static_cast<uint8_t>(point.config), 0x2C,
                                        static_cast<uint8_t>(point.output), 0x2C, static_cast<uint8_t>(point.input)});
    w.long_entry("Connection" + std::to_string(i + 1),
                 {hex8(trigger) + ", " + hex8(params_word) + ",", ot,
                  rpi_ref + ", , Assem" + std::to_string(point.input) + ",", ", ,",
                  carries_config ? ", Assem" + std::to_string(point.config) + "," : ", ,",
                  quoted(name) + ", \"\",", quoted(path)});
  }

  w.section("Port");
  w.entry("Port1", "TCP, " + quoted("EtherNet/IP Port") + ", " + quoted("20 F5 24 01") + ", 1");

  w.section("Capacity");
  w.entry("MaxMsgConnections", std::to_string(limits.max_sessions));
  w.entry("MaxIOConnections", std::to_string(limits.connections.max_connections));
  w.entry("TSpec1", "TxRx, " + std::to_string(largest_frame) + ", " + std::to_string(1'000'000 / min_rpi));
  return {"device.eds", w.take()};
}

}  // namespace vexa::devfiles
