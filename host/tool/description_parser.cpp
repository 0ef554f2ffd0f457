/*
 * Turns a JSON device description into a checked Description. parse_description parses the text
 * and turns library exceptions into a DescriptionError carrying a line and column. parse_document
 * then reads the device, each slot's inputs, outputs and parameters, and the optional bus through
 * Fields helpers that all report to one shared ErrorSink. The loops over slots and records stop
 * once the sink holds a failure, and the sink's error is what gets returned. The per-slot offset
 * and bit-length hints then go to apply_layout, and check_call_sizes rejects any record too large
 * for one call.
 */
#include "host/tool/description_parser.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host/tool/bus_parser.h"
#include "host/tool/json_fields.h"
#include "host/tool/layout.h"
#include "host/tool/wire_size.h"

namespace vexa::tool {
namespace {

// Accepts a type name in any case, or a number in 0..VX_DTYPE_REAL32. Anything else fails at the
// field's path and returns nullopt, and the callers then stop reading that record.
std::optional<int32_t> read_datatype(Fields& f) {
  const Json* v = f.require("datatype");
  if (!v) return std::nullopt;
  const std::string path = f.path_of("datatype");
  if (v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    if (auto type = dtype_from_name(name)) return type;
    f.sink().fail(path, "unknown data type \"" + name + "\"");
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    // Read huge unsigned values as such, so that the message shows them.
    const auto n = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                                           : v->get<int64_t>();
    if (n >= 0 && n <= VX_DTYPE_REAL32) return static_cast<int32_t>(n);
    f.sink().fail(path, "unknown data type " + std::to_string(n));
    return std::nullopt;
  }
  f.sink().fail(path, "expected a data type name or number");
  return std::nullopt;
}

// A bit length of whole elements: defaults to one element.
uint16_t read_bitlength(Fields& f, int32_t datatype) {
  // The bit length defaults to one element and must be a nonzero multiple of it: 48 is valid for
  // UINT16 (three elements), but 20 is not. The check is skipped when the sink has already failed.
  const uint16_t element = dtype_bits(datatype);
  const uint16_t bits = f.u16("bitlength", element);
  if (!f.sink().failed() && (bits == 0 || bits % element != 0)) {
    f.sink().fail(f.path_of("bitlength"), std::to_string(bits) + " is not a whole number of " +
                                              std::to_string(element) + "-bit " + dtype_name(datatype) + " elements");
  }
  return bits;
}

std::optional<uint16_t> read_offset(Fields& f) {
  // An absent offset stays nullopt, kept apart from an explicit 0 in the hints.
  if (!f.has("frame_offset")) return std::nullopt;
  return f.u16("frame_offset");
}

// One element's bytes as a number checked against the data type.
std::optional<Bytes> element_bytes(const Json& v, const std::string& path, int32_t datatype, ErrorSink& sink) {
  const auto number = read_number(v, path, sink);
  if (!number) return std::nullopt;
  if (std::string why = check_value(datatype, *number); !why.empty()) {
    sink.fail(path, why);
    return std::nullopt;
  }
  // Holds one element, sized by the data type; INT32 gives 4 bytes.
  Bytes bytes(dtype_bits(datatype) / 8u);
  encode_element(datatype, *number, bytes);
  return bytes;
}

// A signal's default_value: a value of its type (image encoding in the
// low-order bytes), or its raw 64 bits as a string ("0x3FC00000").
uint64_t read_signal_default(Fields& f, int32_t datatype) {
  const Json* v = f.get("default_value");
  if (!v) return 0;
  const std::string path = f.path_of("default_value");
  // A string is read as a raw unsigned value of up to 64 bits and stored without any type check. A
  // number is checked and encoded as one element.
  if (v->is_string()) return read_unsigned(*v, path, UINT64_MAX, f.sink()).value_or(0);
  const auto bytes = element_bytes(*v, path, datatype, f.sink());
  uint64_t raw = 0;
  if (bytes) {
    // Packing the encoded bytes back little-endian places the element in the low-order bytes, so
    // INT8 -1 becomes raw 0xFF rather than all ones.
    for (size_t i = 0; i < bytes->size(); ++i) raw |= static_cast<uint64_t>((*bytes)[i]) << (8 * i);
  }
  return raw;
}

// An input signal's bytes in the data area: `value` (one number for every
// element, or an array with one per element), else the default element.
Bytes read_input_value(Fields& f, const vx_signal_t& signal) {
  const size_t element_size = dtype_bits(signal.datatype) / 8u;
  // UINT16 with bitlength 48 gives an element_size of 2 and 3 elements, so out holds 6 bytes.
  const size_t elements = signal.bitlength / 8u / element_size;
  Bytes out(elements * element_size);
  const Json* v = f.get("value");
  const std::string path = f.path_of("value");
  if (v && v->is_array()) {
    // An array must give exactly one value per element. On this error, or on a bad element, the
    // partly filled buffer is returned and the sink carries the error.
    if (v->size() != elements) {
      f.sink().fail(path, std::to_string(v->size()) + " values for " + std::to_string(elements) + " elements");
      return out;
    }
    for (size_t i = 0; i < elements; ++i) {
      const auto bytes = element_bytes((*v)[i], index_path(path, i), signal.datatype, f.sink());
      if (!bytes) return out;
      std::copy(bytes->begin(), bytes->end(), out.begin() + static_cast<ptrdiff_t>(i * element_size));
    }
    return out;
  }
  Bytes element(element_size);
  if (v) {
    const auto bytes = element_bytes(*v, path, signal.datatype, f.sink());
    if (!bytes) return out;
    element = *bytes;
  } else {
    // Without a value, the element comes from the low-order bytes of default_value, so a raw
    // string default is cut to the element size.
    for (size_t i = 0; i < element_size; ++i) element[i] = static_cast<uint8_t>(signal.default_value >> (8 * i));
  }
  // The single value or the default is repeated into every element.
  for (size_t i = 0; i < elements; ++i) {
    std::copy(element.begin(), element.end(), out.begin() + static_cast<ptrdiff_t>(i * element_size));
  }
  return out;
}

struct SignalRead {
  vx_signal_t signal;
  std::optional<uint16_t> offset;
  Bytes value;
};

SignalRead read_signal(const Json& j, const std::string& path, bool input, ErrorSink& sink) {
  SignalRead r;
  Fields f(j, path, sink);
  r.signal.name = f.required_string("name");
  r.signal.tag = f.u16("tag");
  const auto datatype = read_datatype(f);
  if (!datatype) return r;
  r.signal.datatype = *datatype;
  r.signal.bitlength = read_bitlength(f, *datatype);
  r.offset = read_offset(f);
  r.signal.flags = f.u32("flags");
  r.signal.default_value = read_signal_default(f, *datatype);
  r.signal.aux_value1 = f.u64("aux_value1");
  r.signal.aux_value2 = f.u64("aux_value2");
  if (input) {
    // The value is read only while no error is recorded, because it relies on a valid datatype and
    // bitlength.
    if (!sink.failed()) r.value = read_input_value(f, r.signal);
  } else {
    f.reject("value", "only input signals carry a value; the bus side writes the outputs");
  }
  f.finish();
  return r;
}

// A parameter's default_value as a number: REAL32 as a float, integer
// types little-endian in bitlength / 8 bytes (at most 8).
std::optional<Bytes> param_number_bytes(const Json& v, const std::string& path, const vx_param_t& p, ErrorSink& sink) {
  const size_t size = p.bitlength / 8u;
  // Only a 4-byte REAL32 can take a number. Longer REAL32 parameters, and integer parameters over
  // 8 bytes, need a byte string or an array.
  if (p.datatype == VX_DTYPE_REAL32 && size == 4) return element_bytes(v, path, p.datatype, sink);
  if (size > 8 || p.datatype == VX_DTYPE_REAL32) {
    sink.fail(path, "a number fills one value; give the " + std::to_string(size) +
                        " bytes as a hex string or an array of byte values");
    return std::nullopt;
  }
  const auto number = read_number(v, path, sink);
  if (!number) return std::nullopt;
  Bytes bytes(size);
  // Encodes with the data type's signedness into all bitlength/8 bytes. A 24-bit INT8 parameter
  // therefore takes one number in -8388608..8388607.
  if (std::string why = encode_integer(*number, dtype_signed(p.datatype), bytes); !why.empty()) {
    sink.fail(path, why);
    return std::nullopt;
  }
  return bytes;
}

struct ParamRead {
  vx_param_t param;
  std::optional<uint16_t> offset;
};

ParamRead read_param(const Json& j, const std::string& path, ErrorSink& sink) {
  ParamRead r;
  Fields f(j, path, sink);
  r.param.name = f.required_string("name");
  r.param.tag = f.u16("tag");
  const auto datatype = read_datatype(f);
  if (!datatype) return r;
  r.param.datatype = *datatype;
  r.param.bitlength = read_bitlength(f, *datatype);
  r.offset = read_offset(f);
  const uint32_t flags = f.u32("flags");
  if (!sink.failed() && (flags & VX_PARAM_FLAG_WRITTEN)) {
    sink.fail(f.path_of("flags"), "bit 0x80 is the core's written flag");
  }
  r.param.flags = flags;
  r.param.aux_word = f.u32("aux_word");
  if (const Json* v = f.get("default_value")) {
    const std::string dv_path = f.path_of("default_value");
    std::optional<Bytes> bytes = (v->is_string() || v->is_array()) ? read_byte_string(*v, dv_path, sink)
                                                                    : param_number_bytes(*v, dv_path, r.param, sink);
    const size_t size = r.param.bitlength / 8u;
    // Whatever form default_value takes, its byte count must equal bitlength/8. A mismatch records
    // a failure, which makes the whole parse fail.
    if (bytes && bytes->size() != size) {
      sink.fail(dv_path, std::to_string(bytes->size()) + " bytes, the parameter takes " + std::to_string(size));
    }
    if (bytes) r.param.default_value = std::move(*bytes);
  }
  r.param.aux_value1 = f.bytes_or_empty("aux_value1");
  r.param.aux_value2 = f.bytes_or_empty("aux_value2");
  f.finish();
  return r;
}

void read_device(Fields& top, Description& d) {
  const Json* v = top.require("device");
  if (!v) return;
  Fields f(*v, "device", top.sink());
  d.device.name = f.required_string("name");
  // An unsigned integer serial number becomes its decimal text; any other form goes through
  // string_or.
  if (const Json* serial = f.get("serial_number"); serial && serial->is_number_unsigned()) {
    d.device.serial_number = std::to_string(serial->get<uint64_t>());
  } else {
    d.device.serial_number = f.string_or("serial_number");
  }
  d.device.webserver_enabled = f.boolean("webserver_enabled");
  f.finish();
}

void read_slot(const Json& j, const std::string& path, SlotDescription& slot, SlotHints& hints, ErrorSink& sink) {
  Fields f(j, path, sink);
  slot.cfg.name = f.required_string("name");
  // Bit lengths go into the hints only when given, so absent ones keep the hint's default.
  if (f.has("input_bitlength")) hints.input_bitlength = f.u16("input_bitlength");
  if (f.has("output_bitlength")) hints.output_bitlength = f.u16("output_bitlength");
  if (const Json* inputs = f.array("inputs")) {
    // Each loop stops after the first failing record but keeps what it has read, and the n_*
    // counts below come from the vectors, so they always match them.
    for (size_t k = 0; k < inputs->size() && !sink.failed(); ++k) {
      SignalRead r = read_signal((*inputs)[k], index_path(f.path_of("inputs"), k), true, sink);
      slot.inputs.push_back(std::move(r.signal));
      slot.input_values.push_back(std::move(r.value));
      hints.input_offsets.push_back(r.offset);
    }
  }
  if (const Json* outputs = f.array("outputs")) {
    for (size_t k = 0; k < outputs->size() && !sink.failed(); ++k) {
      SignalRead r = read_signal((*outputs)[k], index_path(f.path_of("outputs"), k), false, sink);
      slot.outputs.push_back(std::move(r.signal));
      hints.output_offsets.push_back(r.offset);
    }
  }
  if (const Json* params = f.array("params")) {
    for (size_t k = 0; k < params->size() && !sink.failed(); ++k) {
      ParamRead r = read_param((*params)[k], index_path(f.path_of("params"), k), sink);
      slot.params.push_back(std::move(r.param));
      hints.param_offsets.push_back(r.offset);
    }
  }
  slot.cfg.n_inputs = static_cast<uint16_t>(slot.inputs.size());
  slot.cfg.n_outputs = static_cast<uint16_t>(slot.outputs.size());
  slot.cfg.n_params = static_cast<uint16_t>(slot.params.size());
  f.finish();
}

// Every record must fit the arguments of its call.
std::optional<DescriptionError> check_call_sizes(const Description& d) {
  auto too_big = [](size_t size) {
    return "takes " + std::to_string(size) + " bytes in its call, more than the " + std::to_string(kMaxCallArgs) +
           " one call can carry";
  };
  // Returns at the first record that is too large, checked in order: device, then each slot's
  // config, inputs, outputs and params, then bus. The path locates it, as in "slots[1].params[2]".
  if (const size_t n = device_args_size(d.device); n > kMaxCallArgs) return DescriptionError{"device", too_big(n)};
  for (size_t s = 0; s < d.slots.size(); ++s) {
    const std::string slot_path = index_path("slots", s);
    const SlotDescription& slot = d.slots[s];
    if (const size_t n = slot_args_size(slot.cfg); n > kMaxCallArgs) return DescriptionError{slot_path, too_big(n)};
    for (size_t k = 0; k < slot.inputs.size(); ++k) {
      if (const size_t n = signal_args_size(slot.inputs[k]); n > kMaxCallArgs) {
        return DescriptionError{index_path(member_path(slot_path, "inputs"), k), too_big(n)};
      }
    }
    for (size_t k = 0; k < slot.outputs.size(); ++k) {
      if (const size_t n = signal_args_size(slot.outputs[k]); n > kMaxCallArgs) {
        return DescriptionError{index_path(member_path(slot_path, "outputs"), k), too_big(n)};
      }
    }
    for (size_t k = 0; k < slot.params.size(); ++k) {
      if (const size_t n = param_args_size(slot.params[k]); n > kMaxCallArgs) {
        return DescriptionError{index_path(member_path(slot_path, "params"), k), too_big(n)};
      }
    }
  }
  if (d.bus) {
    if (const size_t n = bus_args_size(*d.bus); n > kMaxCallArgs) return DescriptionError{"bus", too_big(n)};
  }
  return std::nullopt;
}

ParseResult fail(DescriptionError error) { return ParseResult{std::nullopt, std::move(error)}; }

// "line L, column C" of a byte position in `text`.
std::string position_text(std::string_view text, size_t byte) {
  // Lines and columns count from 1, and columns count bytes, so a multibyte UTF-8 character
  // advances the column by its byte count.
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

ParseResult parse_document(const Json& doc) {
  ErrorSink sink;
  Description d;
  std::vector<SlotHints> hints;
  Fields top(doc, "", sink);
  read_device(top, d);
  if (const Json* slots = top.array("slots")) {
    // All slots are sized up front, so each read fills d.slots[s] and hints[s] in place; slots
    // after a failure stay default.
    d.slots.resize(slots->size());
    hints.resize(slots->size());
    for (size_t s = 0; s < slots->size() && !sink.failed(); ++s) {
      read_slot((*slots)[s], index_path("slots", s), d.slots[s], hints[s], sink);
    }
  } else if (!sink.failed()) {
    // A missing slots array is reported only when nothing failed before it, so an earlier device
    // error is kept.
    sink.fail("slots", "missing");
  }
  d.device.n_slots = static_cast<uint16_t>(d.slots.size());
  // The bus is read after the slots, and parse_bus receives the Description built so far.
  if (const Json* bus = top.get("bus"); bus && !sink.failed()) d.bus = parse_bus(*bus, d, sink);
  top.finish();
  if (sink.failed()) return fail(*sink.error());
  // The layout is applied only to a description read without errors, and call sizes are checked
  // only once the layout has been applied.
  if (auto error = apply_layout(d, hints)) return fail(std::move(*error));
  if (auto error = check_call_sizes(d)) return fail(std::move(*error));
  return ParseResult{std::move(d), {}};
}

}  // namespace

ParseResult parse_description(std::string_view json_text) {
  // The JSON library reports syntax errors by exception; they end here.
  Json doc;
  try {
    doc = Json::parse(json_text);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    if (const auto colon = what.find(": "); colon != std::string::npos) {
      what.erase(0, colon + 2);  // drop the library's "[json.exception...] parse error at ..." prefix
    }
    return fail({"", position_text(json_text, e.byte > 0 ? e.byte - 1 : 0) + ": " + what});
  } catch (const std::exception& e) {
    return fail({"", std::string("not a JSON document: ") + e.what()});
  }
  // Any std::exception thrown while reading fields becomes an error without a path instead of
  // escaping the parser.
  try {
    return parse_document(doc);
  } catch (const std::exception& e) {
    return fail({"", std::string("cannot read the description: ") + e.what()});
  }
}

ParseResult load_description(const std::string& file) {
  // Binary mode keeps the bytes exactly as in the file, so the line and column of a parse error
  // count every byte, \r included.
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail({"", "cannot open the file"});
  std::ostringstream text;
  text << in.rdbuf();
  // Only a read error stops here; an empty file goes on to the parser, which reports it as a
  // syntax error.
  if (in.bad()) return fail({"", "cannot read the file"});
  return parse_description(text.str());
}

}  // namespace vexa::tool
