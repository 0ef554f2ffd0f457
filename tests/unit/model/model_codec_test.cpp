// Wire encoding of the device-model records: every record and every bus
// configuration member against byte vectors built here from the field tables
// (never from the encoder), truncated messages, list counts that promise more
// than the message holds, narrow count fields, and records the wire cannot
// carry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "core/vx_core.h"
#include "model/vx_model.h"
#include "rpc/codec.h"
#include "model/model_codec.h"
#include "tests/support/bytes.h"

// ---- allocation counting -------------------------------------------------------
// Counts the calls of operator new while counting is switched on, so a test
// can show that a refused list count allocated nothing. (GCC cannot see that
// the replaced operator new below pairs with the replaced delete.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
// Switched on only around the single read_record call measured in ListCount.
std::atomic<bool> g_counting{false};
// Number of allocation calls made while counting is on.
std::atomic<size_t> g_allocations{0};
// Sum of requested sizes while counting is on, whether or not the blocks are later freed.
std::atomic<size_t> g_allocated_bytes{0};
}  // namespace

// Every unaligned form is replaced, so that each allocation and its release
// meet in malloc and free.
namespace {
// Counts first, then allocates with malloc. A zero-byte request is raised to one byte, so a null
// that malloc may return for size 0 is not taken for a failure.
void* counted_malloc(std::size_t size) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  return std::malloc(size ? size : 1);
}
}  // namespace

// The throwing forms turn a null from malloc into std::bad_alloc.
void* operator new(std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
// The non-throwing forms pass a null result through.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
// Every delete form releases with free, matching the malloc in counted_malloc; the sized forms
// ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// ---- record equality (test side) ----------------------------------------------------
// Field by field, narrow count fields included.
bool operator==(const vx_device_cfg_t& a, const vx_device_cfg_t& b) {
  // n_slots is compared as its own field, so a decoder that gets the strings right but the count
  // wrong still fails equality.
  return std::tie(a.name, a.serial_number, a.webserver_enabled, a.n_slots) ==
         std::tie(b.name, b.serial_number, b.webserver_enabled, b.n_slots);
}
bool operator==(const vx_slot_cfg_t& a, const vx_slot_cfg_t& b) {
  return std::tie(a.name, a.input_bitlength, a.output_bitlength, a.n_inputs, a.n_outputs, a.n_params) ==
         std::tie(b.name, b.input_bitlength, b.output_bitlength, b.n_inputs, b.n_outputs, b.n_params);
}
bool operator==(const vx_signal_t& a, const vx_signal_t& b) {
  return std::tie(a.name, a.tag, a.datatype, a.bitlength, a.frame_offset, a.flags, a.default_value, a.aux_value1,
                  a.aux_value2) == std::tie(b.name, b.tag, b.datatype, b.bitlength, b.frame_offset, b.flags,
                                            b.default_value, b.aux_value1, b.aux_value2);
}
bool operator==(const vx_param_t& a, const vx_param_t& b) {
  // flags is read through load(), so it is compared apart from the tied fields.
  return a.flags.load() == b.flags.load() &&
         std::tie(a.name, a.tag, a.datatype, a.bitlength, a.frame_offset, a.aux_word, a.default_value, a.aux_value1,
                  a.aux_value2) == std::tie(b.name, b.tag, b.datatype, b.bitlength, b.frame_offset, b.aux_word,
                                            b.default_value, b.aux_value1, b.aux_value2);
}
bool operator==(const vx_alarm_t& a, const vx_alarm_t& b) { return a.type == b.type && a.code == b.code; }
bool operator==(const vx_message_t& a, const vx_message_t& b) { return a.id == b.id && a.error == b.error; }
bool operator==(const vx_mock_config_t& a, const vx_mock_config_t& b) { return a.placeholder == b.placeholder; }
bool operator==(const vx_profinet_module_t& a, const vx_profinet_module_t& b) {
  // Both the count field and the vector are compared, so a decoder that sets one but not the other
  // is caught.
  return std::tie(a.module_id, a.submodule_id, a.n_param_indices, a.param_indices) ==
         std::tie(b.module_id, b.submodule_id, b.n_param_indices, b.param_indices);
}
bool operator==(const vx_profinet_config_t& a, const vx_profinet_config_t& b) {
  return std::tie(a.vendor_id, a.device_id, a.dap_module_id, a.dap_identity_submodule_id,
                  a.dap_interface_submodule_id, a.dap_port_1_submodule_id, a.dap_port_2_submodule_id, a.profile_id,
                  a.profile_specific_type, a.min_device_interval, a.default_station_name, a.order_id, a.hw_revision,
                  a.sw_revision_prefix, a.sw_revision_functional_enhancement, a.sw_revision_bug_fix,
                  a.sw_revision_internal_change, a.revision_counter, a.n_modules, a.modules, a.n_slot_modules,
                  a.slot_modules) ==
         std::tie(b.vendor_id, b.device_id, b.dap_module_id, b.dap_identity_submodule_id,
                  b.dap_interface_submodule_id, b.dap_port_1_submodule_id, b.dap_port_2_submodule_id, b.profile_id,
                  b.profile_specific_type, b.min_device_interval, b.default_station_name, b.order_id, b.hw_revision,
                  b.sw_revision_prefix, b.sw_revision_functional_enhancement, b.sw_revision_bug_fix,
                  b.sw_revision_internal_change, b.revision_counter, b.n_modules, b.modules, b.n_slot_modules,
                  b.slot_modules);
}
bool operator==(const vx_ethercat_item_t& a, const vx_ethercat_item_t& b) {
  return std::tie(a.word, a.byte, a.flag, a.word2) == std::tie(b.word, b.byte, b.flag, b.word2);
}
bool operator==(const vx_ethercat_list_t& a, const vx_ethercat_list_t& b) {
  return std::tie(a.name, a.number, a.n_items, a.items) == std::tie(b.name, b.number, b.n_items, b.items);
}
bool operator==(const vx_ethercat_group_t& a, const vx_ethercat_group_t& b) {
  return std::tie(a.id, a.n_first, a.first, a.n_second, a.second, a.n_items, a.items) ==
         std::tie(b.id, b.n_first, b.first, b.n_second, b.second, b.n_items, b.items);
}
bool operator==(const vx_ethercat_config_t& a, const vx_ethercat_config_t& b) {
  return std::tie(a.value1, a.value2, a.value3, a.value4, a.value5, a.text1, a.text2, a.number1, a.number2,
                  a.n_groups, a.groups, a.n_octets, a.octets) ==
         std::tie(b.value1, b.value2, b.value3, b.value4, b.value5, b.text1, b.text2, b.number1, b.number2,
                  b.n_groups, b.groups, b.n_octets, b.octets);
}
bool operator==(const vx_ethernetip_config_t& a, const vx_ethernetip_config_t& b) {
  return std::tie(a.vendor_id, a.device_type, a.product_code, a.major_revision, a.minor_revision, a.min_interval,
                  a.default_interval, a.input_assembly_id, a.output_assembly_id, a.config_assembly_id,
                  a.input_only_assembly_id, a.listen_only_assembly_id) ==
         std::tie(b.vendor_id, b.device_type, b.product_code, b.major_revision, b.minor_revision, b.min_interval,
                  b.default_interval, b.input_assembly_id, b.output_assembly_id, b.config_assembly_id,
                  b.input_only_assembly_id, b.listen_only_assembly_id);
}
bool operator==(const vx_modbus_config_t& a, const vx_modbus_config_t& b) {
  return a.unit_id == b.unit_id && a.port == b.port;
}
bool operator==(const vx_cclink_map_entry_t& a, const vx_cclink_map_entry_t& b) {
  return a.offset == b.offset && a.bit_device == b.bit_device;
}
bool operator==(const vx_cclink_slot_map_t& a, const vx_cclink_slot_map_t& b) {
  return std::tie(a.n_inputs, a.inputs, a.n_outputs, a.outputs) == std::tie(b.n_inputs, b.inputs, b.n_outputs, b.outputs);
}
bool operator==(const vx_cclink_config_t& a, const vx_cclink_config_t& b) {
  return std::tie(a.vendor_code, a.model_code, a.equipment_ver, a.n_slot_maps, a.slot_maps, a.n_slot_map_ix,
                  a.slot_map_ix) == std::tie(b.vendor_code, b.model_code, b.equipment_ver, b.n_slot_maps,
                                             b.slot_maps, b.n_slot_map_ix, b.slot_map_ix);
}
// member is compared as a variant: the active alternative must match, then its value through the
// operators above.
bool operator==(const vx_busconf_t& a, const vx_busconf_t& b) { return a.bustype == b.bustype && a.member == b.member; }

namespace vexa::rpc_model_test {
namespace {

using vx::rpc::BasicCodec;
using vx::rpc::MessageBuffer;
using vx::rpc::Status;
using vx::rpc::kBufferOverrun;
using vx::rpc::kInvalidArgument;
using vx::rpc::kSuccess;

// Bytes and the test side's own encoder of wire values (u8 ... u64, str, bin).
using namespace vexa::test;

// ---- codec helpers ---------------------------------------------------------------

template <class T>
std::pair<Status, Bytes> encode(const T& record) {
  // Returns the codec's status together with whatever bytes were written, so refused encodings can
  // be inspected too.
  MessageBuffer buffer;
  BasicCodec codec(&buffer);
  vx::rpc::write_record(codec, record);
  return {codec.status(), Bytes(buffer.bytes().begin(), buffer.bytes().end())};
}

template <class T>
struct Decoded {
  // Stays kSuccess only if every read fit the message.
  Status status = kSuccess;
  // Codec position after reading, which is the number of bytes consumed; it is recorded even when
  // reading failed.
  size_t consumed = 0;
  T value{};
};

template <class T>
Decoded<T> decode(const Bytes& wire) {
  auto buffer = std::make_unique<MessageBuffer>();
  // A wire that does not fit a MessageBuffer fails the test here, but the read still runs
  // afterwards.
  EXPECT_TRUE(buffer->assign(wire));
  BasicCodec codec(buffer.get());
  // Reads into a value-initialized record, so any field not on the wire keeps its default.
  Decoded<T> out;
  vx::rpc::read_record(codec, out.value);
  out.status = codec.status();
  out.consumed = codec.position();
  return out;
}

// ---- the records -------------------------------------------------------------------

vx_signal_t sample_signal() {
  // Values are chosen so that each field's bytes differ or are extreme, which makes a wrong width
  // or byte order visible in the wire comparison.
  vx_signal_t s;
  s.name = "ai";
  s.tag = 0x0102;
  s.datatype = VX_DTYPE_UINT16;
  s.bitlength = 16;
  s.frame_offset = 4;
  s.flags = 0x80000001;
  s.default_value = 0x1122334455667788ull;
  s.aux_value1 = 1;
  s.aux_value2 = ~0ull;
  return s;
}

// The three byte fields cover a four-byte value, an empty one and a single byte. name is set
// because a missing name is refused when encoding (see kInvalid).
vx_param_t sample_param() {
  vx_param_t p;
  p.name = "gain";
  p.tag = 7;
  p.datatype = VX_DTYPE_REAL32;
  p.bitlength = 32;
  p.frame_offset = 0x0210;
  p.flags.store(0x80);
  p.aux_word = 0xCAFEBABE;
  p.default_value = {0x00, 0x00, 0x80, 0x3F};
  p.aux_value1 = {};
  p.aux_value2 = {0xEE};
  return p;
}

// Sets only the discriminator and leaves member default, which the decode tests expect to be
// std::monostate for unknown types.
vx_busconf_t busconf(int32_t bustype) {
  vx_busconf_t b;
  b.bustype = bustype;
  return b;
}

// Pairs any discriminator with any member, so mismatched combinations can be built for the refusal
// tests.
vx_busconf_t with_member(int32_t bustype, decltype(vx_busconf_t::member) member) {
  vx_busconf_t b = busconf(bustype);
  b.member = std::move(member);
  return b;
}

vx_busconf_t profinet_conf() {
  vx_profinet_config_t m;
  m.vendor_id = 0x0493;
  m.device_id = 0x0002;
  m.dap_module_id = 0x00000001;
  m.dap_identity_submodule_id = 0x00000001;
  m.dap_interface_submodule_id = 0x00008000;
  m.dap_port_1_submodule_id = 0x00008001;
  m.dap_port_2_submodule_id = 0x00008002;
  m.profile_id = 0x1234;
  m.profile_specific_type = 0x5678;
  m.min_device_interval = 32;
  m.default_station_name = "vexa-dev";
  m.order_id = "";
  m.hw_revision = 3;
  m.sw_revision_prefix = 'V';
  m.sw_revision_functional_enhancement = 1;
  m.sw_revision_bug_fix = 2;
  m.sw_revision_internal_change = 9;
  m.revision_counter = 0xBEEF;
  m.n_modules = 2;
  // Module 0 carries three parameter indices, the last, 0x10000, needing more than 16 bits, which
  // shows the indices are 32-bit on the wire; module 1 has none.
  m.modules = {{0x30, 0x31, 3, {100, 101, 0x10000}}, {0x40, 0x41, 0, {}}};
  m.n_slot_modules = 3;
  m.slot_modules = {1, 0, 1};
  vx_busconf_t b = busconf(VX_BUSTYPE_PROFINET);
  b.member = m;
  return b;
}

Bytes profinet_wire() {
  // Discriminator 1, then the fixed fields, the two strings and the revision bytes. Each module
  // follows as id, submodule id, index count and indices, all 32-bit, and finally the slot modules
  // as a 32-bit count with 16-bit entries.
  return cat({i32(1), u16(0x0493), u16(0x0002), u32(1), u32(1), u32(0x8000), u32(0x8001), u32(0x8002),
              u16(0x1234), u16(0x5678), u16(32), str("vexa-dev"), str(""), u16(3), u8('V'), u8(1), u8(2), u8(9),
              u16(0xBEEF),
              // modules
              u32(2), u32(0x30), u32(0x31), u32(3), u32(100), u32(101), u32(0x10000), u32(0x40), u32(0x41), u32(0),
              // slot_modules
              u32(3), u16(1), u16(0), u16(1)});
}

vx_busconf_t ethercat_conf() {
  // Each item is a 16-bit word, an 8-bit byte, a one-byte flag and a 16-bit word2.
  const vx_ethercat_item_t a{0x1111, 0x22, true, 0x3333};
  const vx_ethercat_item_t b{0x0001, 0x00, false, 0xFFFF};
  vx_ethercat_config_t m;
  m.value1 = 1;
  m.value2 = 2;
  m.value3 = 3;
  m.value4 = 4;
  m.value5 = 0xFFFFFFFF;
  m.text1 = "t1";
  m.text2 = "";
  m.number1 = 0x0A0B;
  m.number2 = 0x0C0D;
  vx_ethercat_group_t g1;
  g1.id = 0x99;
  g1.n_first = 2;
  // The second list in first has an empty name and no items; each count field matches its vector.
  g1.first = {{"L1", 5, 1, {a}}, {"", 6, 0, {}}};
  g1.n_second = 1;
  g1.second = {{"L3", 7, 2, {b, a}}};
  g1.n_items = 1;
  g1.items = {b};
  // Only id is set, so all three lists are empty and encode as three zero counts.
  vx_ethercat_group_t g2;  // all lists empty
  g2.id = 0x42;
  m.n_groups = 2;
  m.groups = {g1, g2};
  m.n_octets = 3;
  m.octets = {0xDE, 0xAD, 0x00};
  vx_busconf_t conf = busconf(VX_BUSTYPE_ETHERCAT);
  conf.member = m;
  return conf;
}

Bytes ethercat_wire() {
  // Six bytes per item; true goes out as 1 and false as 0.
  const Bytes a = cat({u16(0x1111), u8(0x22), u8(1), u16(0x3333)});
  const Bytes b = cat({u16(0x0001), u8(0x00), u8(0), u16(0xFFFF)});
  // A group is its 32-bit id followed by three lists (first, second, items), each behind a 32-bit
  // count.
  const Bytes group1 = cat({u32(0x99),
                            // first: two lists
                            u32(2), str("L1"), u16(5), u32(1), a, str(""), u16(6), u32(0),
                            // second: one list
                            u32(1), str("L3"), u16(7), u32(2), b, a,
                            // items
                            u32(1), b});
  const Bytes group2 = cat({u32(0x42), u32(0), u32(0), u32(0)});
  // The octets come after the groups, as a 32-bit count and raw bytes.
  return cat({i32(2), u32(1), u32(2), u32(3), u32(4), u32(0xFFFFFFFF), str("t1"), str(""), u16(0x0A0B),
              u16(0x0C0D), u32(2), group1, group2, u32(3), u8(0xDE), u8(0xAD), u8(0x00)});
}

vx_busconf_t ethernetip_conf() {
  // Aggregate in field order: three 16-bit ids, two 8-bit revisions, two 32-bit intervals and five
  // 16-bit assembly ids, matching the wire below.
  vx_ethernetip_config_t m{0x0001, 0x000C, 0x0203, 4, 5, 1000, 20000, 100, 150, 151, 152, 153};
  vx_busconf_t b = busconf(VX_BUSTYPE_ETHERNETIP);
  b.member = m;
  return b;
}

Bytes ethernetip_wire() {
  return cat({i32(3), u16(0x0001), u16(0x000C), u16(0x0203), u8(4), u8(5), u32(1000), u32(20000), u16(100), u16(150),
              u16(151), u16(152), u16(153)});
}

vx_busconf_t modbus_conf() {
  vx_busconf_t b = busconf(VX_BUSTYPE_MODBUS);
  // unit_id goes out as one byte and port as 16 bits.
  b.member = vx_modbus_config_t{0xF7, 1502};
  return b;
}

vx_busconf_t cclink_conf() {
  vx_cclink_config_t m;
  m.vendor_code = 0x1067;
  m.model_code = 0x00ABCDEF;
  m.equipment_ver = 2;
  m.n_slot_maps = 2;
  // The first map has two inputs and one output and the second is empty; each entry is an offset
  // and a bit_device flag.
  m.slot_maps = {{2, {{0, true}, {16, false}}, 1, {{3, true}}}, {0, {}, 0, {}}};
  m.n_slot_map_ix = 3;
  m.slot_map_ix = {0, 1, 0};
  vx_busconf_t b = busconf(VX_BUSTYPE_CCLINK);
  b.member = m;
  return b;
}

Bytes cclink_wire() {
  // Each map is written as inputs then outputs, each a 32-bit count followed by a 16-bit offset
  // and a one-byte bit_device per entry. The index list is a 32-bit count followed by bytes.
  return cat({i32(5), u16(0x1067), u32(0x00ABCDEF), u16(2),
              // slot maps: inputs then outputs of each
              u32(2), u32(2), u16(0), u8(1), u16(16), u8(0), u32(1), u16(3), u8(1), u32(0), u32(0),
              // slot map index
              u32(3), u8(0), u8(1), u8(0)});
}

// ---- the table -----------------------------------------------------------------------

struct RecordCase {
  const char* name;
  Bytes wire;  // built here from the field tables
  // Encodes the case's record through write_record.
  std::function<std::pair<Status, Bytes>()> encode;
  // Decodes `bytes`; status, bytes consumed, and whether the value equals the
  // case's record.
  std::function<std::tuple<Status, size_t, bool>(const Bytes&)> decode;
};

// Lets gtest print a case by its name instead of dumping its fields.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

template <class T>
RecordCase record_case(const char* name, T record, Bytes wire) {
  // Both closures share one heap copy of the record, which the decode closure compares against.
  auto shared = std::make_shared<T>(record);
  return RecordCase{name, std::move(wire), [shared] { return encode(*shared); },
                    [shared](const Bytes& bytes) {
                      const auto d = decode<T>(bytes);
                      return std::make_tuple(d.status, d.consumed, d.value == *shared);
                    }};
}

std::vector<RecordCase> record_cases() {
  std::vector<RecordCase> cases;
  // Strings are a little-endian 32-bit length followed by their characters; the bool is one byte
  // and n_slots is 16 bits.
  cases.push_back(record_case("DeviceCfg", vx_device_cfg_t{"gw-1", "SN42", true, 3},
                              // name "gw-1", serial "SN42", webserver true, 3 slots
                              Bytes{0x04, 0x00, 0x00, 0x00, 'g', 'w', '-', '1', 0x04, 0x00, 0x00, 0x00, 'S', 'N',
                                    '4', '2', 0x01, 0x03, 0x00}));
  // Two zero lengths, false and a zero count: 11 bytes.
  cases.push_back(record_case("DeviceCfgEmptyStrings", vx_device_cfg_t{"", "", false, 0},
                              Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00}));
  cases.push_back(record_case("SlotCfg", vx_slot_cfg_t{"slot A", 12, 0x0100, 2, 0, 0xFFFF},
                              cat({str("slot A"), u16(12), u16(0x0100), u16(2), u16(0), u16(0xFFFF)})));
  cases.push_back(record_case("Signal", sample_signal(),
                              Bytes{0x02, 0x00, 0x00, 0x00, 'a', 'i',                  // name
                                    0x02, 0x01,                                        // tag
                                    0x03, 0x00, 0x00, 0x00,                            // datatype UINT16
                                    0x10, 0x00,                                        // bitlength 16
                                    0x04, 0x00,                                        // frame_offset 4
                                    0x01, 0x00, 0x00, 0x80,                            // flags
                                    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,    // default_value
                                    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    // aux_value1
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));  // aux_value2
  vx_signal_t unnamed = sample_signal();
  unnamed.name = "";
  unnamed.datatype = -1;
  // The -1 datatype is written by i32 as a signed 32-bit value.
  cases.push_back(record_case("SignalEmptyNameNegativeType", unnamed,
                              cat({str(""), u16(0x0102), i32(-1), u16(16), u16(4), u32(0x80000001),
                                   u64(0x1122334455667788ull), u64(1), u64(~0ull)})));
  // Each byte list is its own bin value, the empty aux_value1 included.
  cases.push_back(record_case("Param", sample_param(),
                              cat({str("gain"), u16(7), i32(VX_DTYPE_REAL32), u16(32), u16(0x0210), u32(0x80),
                                   u32(0xCAFEBABE), bin({0x00, 0x00, 0x80, 0x3F}), bin({}), bin({0xEE})})));
  // The alarm type is a signed 32-bit value and the code is 16 bits.
  cases.push_back(record_case("Alarm", vx_alarm_t{-2, 0x0203}, cat({i32(-2), u16(0x0203)})));
  // VX_MESSAGE_ID_ERROR, which is 1 on the wire, is followed by a 32-bit error word.
  cases.push_back(record_case("MessageError", vx_message_t{VX_MESSAGE_ID_ERROR, 0x01020304},
                              cat({i32(1), u32(0x01020304)})));
  // Other ids, here the signal-LED id (2), carry a single byte.
  cases.push_back(record_case("MessageSignalLed", vx_message_t{VX_MESSAGE_ID_PROFINET_SIGNAL_LED, 0},
                              cat({i32(2), u8(0)})));
  // An id with no named constant still takes the one-byte form.
  cases.push_back(record_case("MessageUnknownId", vx_message_t{0x7F, 0x33}, cat({i32(0x7F), u8(0x33)})));

  vx_busconf_t mock = busconf(VX_BUSTYPE_MOCK);
  mock.member = vx_mock_config_t{0x5A};
  // Mock is discriminator 0 followed by one byte.
  cases.push_back(record_case("BusMock", mock, cat({i32(0), u8(0x5A)})));
  cases.push_back(record_case("BusProfinet", profinet_conf(), profinet_wire()));
  cases.push_back(record_case("BusEthercat", ethercat_conf(), ethercat_wire()));
  vx_busconf_t ethercat_empty = busconf(VX_BUSTYPE_ETHERCAT);
  ethercat_empty.member = vx_ethercat_config_t{};
  // Five zero words, two empty strings, two zero 16-bit numbers and zero counts for the groups and
  // the octets.
  cases.push_back(record_case("BusEthercatEmpty", ethercat_empty,
                              cat({i32(2), u32(0), u32(0), u32(0), u32(0), u32(0), str(""), str(""), u16(0), u16(0),
                                   u32(0), u32(0)})));
  cases.push_back(record_case("BusEthernetIp", ethernetip_conf(), ethernetip_wire()));
  cases.push_back(record_case("BusModbus", modbus_conf(), cat({i32(4), u8(0xF7), u16(1502)})));
  cases.push_back(record_case("BusCclink", cclink_conf(), cclink_wire()));
  // Unknown or negative discriminators encode as the discriminator alone.
  cases.push_back(record_case("BusUnknownType7", busconf(7), i32(7)));
  cases.push_back(record_case("BusNegativeType", busconf(-1), i32(-1)));
  return cases;
}

class RecordWire : public testing::TestWithParam<RecordCase> {};

// The encoder must reproduce the hand-built bytes exactly.
TEST_P(RecordWire, EncodesToTheFieldTableBytes) {
  const auto [status, bytes] = GetParam().encode();
  ASSERT_EQ(status, kSuccess);
  EXPECT_EQ(bytes, GetParam().wire);
}

TEST_P(RecordWire, DecodesTheFieldTableBytesToTheRecord) {
  const auto [status, consumed, equal] = GetParam().decode(GetParam().wire);
  ASSERT_EQ(status, kSuccess);
  EXPECT_EQ(consumed, GetParam().wire.size()) << "the record must consume exactly its encoding";
  EXPECT_TRUE(equal);
}

// Every prefix, from empty up to one byte short, must fail with kBufferOverrun, and the position
// must never pass the cut, so no read goes beyond the bytes given.
TEST_P(RecordWire, EveryTruncationOverrunsWithoutReadingPastTheMessage) {
  const Bytes& wire = GetParam().wire;
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    // The cast gives the iterator offset a signed type.
    const Bytes prefix(wire.begin(), wire.begin() + static_cast<long>(cut));
    const auto [status, consumed, equal] = GetParam().decode(prefix);
    EXPECT_EQ(status, kBufferOverrun) << "cut at " << cut << " of " << wire.size();
    EXPECT_LE(consumed, cut);
  }
}

// Two extra bytes must neither fail the decode nor be consumed.
TEST_P(RecordWire, TrailingBytesAreLeftUnread) {
  Bytes wire = GetParam().wire;
  wire.insert(wire.end(), {0xAB, 0xCD});
  const auto [status, consumed, equal] = GetParam().decode(wire);
  ASSERT_EQ(status, kSuccess);
  EXPECT_EQ(consumed, GetParam().wire.size());
  EXPECT_TRUE(equal);
}

// Test names come from each case's name, so the names must be unique and use only characters gtest
// accepts.
INSTANTIATE_TEST_SUITE_P(ModelCodec, RecordWire, testing::ValuesIn(record_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- decoding details -------------------------------------------------------------

TEST(ModelDecode, EmptyNamesArePresentAndEmpty) {
  // The 38 zero bytes are the signal's fixed fields after the name: 2+4+2+2+4 bytes plus three
  // 8-byte values.
  const auto signal = decode<vx_signal_t>(cat({str(""), Bytes(38, 0)}));
  ASSERT_EQ(signal.status, kSuccess);
  // name is optional, and an empty string on the wire decodes as present rather than absent.
  ASSERT_TRUE(signal.value.name.has_value());
  EXPECT_EQ(*signal.value.name, "");

  // The 18 zero bytes are tag, datatype, bitlength, frame_offset, flags and aux_word
  // (2+4+2+2+4+4), followed by three empty byte lists.
  const auto param = decode<vx_param_t>(cat({str(""), Bytes(18, 0), bin({}), bin({}), bin({})}));
  ASSERT_EQ(param.status, kSuccess);
  ASSERT_TRUE(param.value.name.has_value());
  EXPECT_EQ(*param.value.name, "");
  EXPECT_TRUE(param.value.default_value.empty());
}

TEST(ModelDecode, DecodingOverwritesEveryFieldOfAReusedRecord) {
  auto buffer = std::make_unique<MessageBuffer>();
  // Starts from a filled PROFINET record and decodes a Modbus one over it; the whole record must
  // then equal a fresh Modbus record.
  vx_busconf_t conf = profinet_conf();
  ASSERT_TRUE(buffer->assign(cat({i32(4), u8(1), u16(502)})));
  BasicCodec codec(buffer.get());
  vx::rpc::read_record(codec, conf);
  ASSERT_EQ(codec.status(), kSuccess);
  EXPECT_TRUE(conf == with_member(VX_BUSTYPE_MODBUS, vx_modbus_config_t{1, 502}));

  // A list decoded into a vector that held more elements keeps only the new ones.
  vx_busconf_t cclink = cclink_conf();
  // A CC-Link config with no slot maps and one index byte, 7, decoded over cclink_conf's two maps
  // and three index bytes.
  ASSERT_TRUE(buffer->assign(cat({i32(5), u16(0), u32(0), u16(0), u32(0), u32(1), u8(7)})));
  // Rebinds the codec to the buffer whose contents were just replaced.
  codec.set_buffer(buffer.get());
  vx::rpc::read_record(codec, cclink);
  ASSERT_EQ(codec.status(), kSuccess);
  const auto& m = std::get<vx_cclink_config_t>(cclink.member);
  EXPECT_TRUE(m.slot_maps.empty());
  EXPECT_EQ(m.n_slot_maps, 0);
  EXPECT_EQ(m.slot_map_ix, Bytes{7});
}

TEST(ModelDecode, UnknownBusTypeReadsNothingAfterTheDiscriminator) {
  // Types 6, 7, INT32_MAX and -1 have no member, so the five bytes after the discriminator stay
  // unread and member stays std::monostate.
  for (int32_t type : {6, 7, 0x7FFFFFFF, -1}) {
    const Bytes wire = cat({i32(type), {0x01, 0x02, 0x03, 0x04, 0x05}});
    const auto d = decode<vx_busconf_t>(wire);
    EXPECT_EQ(d.status, kSuccess) << type;
    EXPECT_EQ(d.consumed, 4u) << type;
    EXPECT_EQ(d.value.bustype, type);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.value.member)) << type;
  }
}

TEST(ModelDecode, AnyNonZeroBoolByteIsTrue) {
  // A byte of 2 in the bool position decodes as true.
  const auto device = decode<vx_device_cfg_t>(cat({str("d"), str("s"), u8(2), u16(1)}));
  ASSERT_EQ(device.status, kSuccess);
  EXPECT_TRUE(device.value.webserver_enabled);

  // One map with one input at offset 9 whose bit_device byte is 0x80, no outputs and an empty
  // index list.
  const auto conf = decode<vx_busconf_t>(cat({i32(5), u16(0), u32(0), u16(0), u32(1), u32(1), u16(9), u8(0x80),
                                              u32(0), u32(0)}));
  ASSERT_EQ(conf.status, kSuccess);
  EXPECT_TRUE(std::get<vx_cclink_config_t>(conf.value.member).slot_maps.at(0).inputs.at(0).bit_device);
}

TEST(ModelDecode, MessageErrorCarriesAWordOtherIdsOneByte) {
  // Same bytes, read as an error message (id 1) and as a signal-LED message.
  const Bytes tail = {0x05, 0x06, 0x07, 0x08};
  const auto error = decode<vx_message_t>(cat({i32(1), tail}));
  ASSERT_EQ(error.status, kSuccess);
  // For id 1 the four tail bytes form the little-endian word 0x08070605, and 8 bytes are consumed.
  EXPECT_EQ(error.value.error, 0x08070605u);
  EXPECT_EQ(error.consumed, 8u);
  const auto led = decode<vx_message_t>(cat({i32(2), tail}));
  ASSERT_EQ(led.status, kSuccess);
  // For id 2 only 0x05 is read, so 5 bytes are consumed.
  EXPECT_EQ(led.value.error, 0x05u);
  EXPECT_EQ(led.consumed, 5u);
}

// Narrow count fields keep the low bits of the wire count; the vector keeps
// every element.
TEST(ModelDecode, NarrowCountFieldsKeepTheLowBitsAndEveryElement) {
  // EtherCAT octets (8-bit count) and CC-Link slot map index (8-bit count).
  Bytes octets(300);
  // i*7 truncated to a byte makes the 300 elements vary, so a dropped or reordered element shows.
  for (size_t i = 0; i < octets.size(); ++i) octets[i] = static_cast<uint8_t>(i * 7);
  // The twenty zero bytes are the five 32-bit values; zero groups follow, then 300 octets.
  const auto ethercat = decode<vx_busconf_t>(cat({i32(2), Bytes(20, 0), str(""), str(""), u16(0), u16(0), u32(0),
                                                  u32(300), octets}));
  ASSERT_EQ(ethercat.status, kSuccess);
  const auto& e = std::get<vx_ethercat_config_t>(ethercat.value.member);
  // The 8-bit count keeps 300 & 0xFF = 44, while all 300 elements are kept.
  EXPECT_EQ(e.n_octets, 300 & 0xFF);
  EXPECT_EQ(e.octets, octets);

  const auto cclink = decode<vx_busconf_t>(cat({i32(5), u16(0), u32(0), u16(0), u32(0), u32(257), Bytes(257, 3)}));
  ASSERT_EQ(cclink.status, kSuccess);
  const auto& c = std::get<vx_cclink_config_t>(cclink.value.member);
  // With 257 entries, the 8-bit count keeps 257 & 0xFF = 1.
  EXPECT_EQ(c.n_slot_map_ix, 1);
  EXPECT_EQ(c.slot_map_ix.size(), 257u);
}

// ---- list counts that promise more than the message holds ----------------------------

struct CountCase {
  const char* name;
  Bytes wire;
  // Status expected after decoding.
  Status status;
  size_t max_allocations;  // operator new calls allowed while decoding
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class ListCount : public testing::TestWithParam<CountCase> {};

// Decodes with allocation counting on. A refused count must stay within its allowed allocations
// and under 4096 bytes in total, so no vector was sized from the count.
TEST_P(ListCount, IsRefusedBeforeAnythingIsAllocatedForIt) {
  const CountCase& c = GetParam();
  // The buffer and the record are allocated before counting starts, so only the decoder's own
  // allocations are counted.
  auto buffer = std::make_unique<MessageBuffer>();
  ASSERT_TRUE(buffer->assign(c.wire));
  BasicCodec codec(buffer.get());
  auto conf = std::make_unique<vx_busconf_t>();

  g_allocations = 0;
  g_allocated_bytes = 0;
  g_counting = true;
  vx::rpc::read_record(codec, *conf);
  // Counting stops before any expectation runs, so gtest's own allocations are not counted.
  g_counting = false;

  EXPECT_EQ(codec.status(), c.status);
  EXPECT_LE(g_allocations.load(), c.max_allocations);
  EXPECT_LT(g_allocated_bytes.load(), 4096u);
}

// The fixed part of each member, with empty strings (no allocation).
Bytes profinet_head() {
  // Discriminator 1, vendor and device ids, five zero 32-bit submodule ids, profile id, profile
  // type, interval, two empty strings, hw_revision, four revision bytes and revision_counter.
  return cat({i32(1), u16(0), u16(0), Bytes(20, 0), u16(0), u16(0), u16(0), str(""), str(""), u16(0), Bytes(4, 0),
              u16(0)});
}
// Discriminator 2, five 32-bit values, two empty strings and the two 16-bit numbers.
Bytes ethercat_head() { return cat({i32(2), Bytes(20, 0), str(""), str(""), u16(0), u16(0)}); }
// Discriminator 5, vendor_code, model_code and equipment_ver.
Bytes cclink_head() { return cat({i32(5), u16(0), u32(0), u16(0)}); }

// An empty PROFINET module takes 12 bytes, so two modules overrun with 16 bytes left and fit in
// 24. An empty EtherCAT group takes 16, so two cannot fit in 20. A CC-Link entry takes 3 bytes, so
// two outputs cannot fit in 3, and two slot modules need 4 bytes, not 3. A nonzero max_allocations
// allows only the enclosing vectors read before the huge nested count, such as the modules or
// groups list.
const CountCase kCounts[] = {
    {"ProfinetModulesHuge", cat({profinet_head(), u32(0xFFFFFFFF), Bytes(16, 0)}), kBufferOverrun, 0},
    {"ProfinetModulesOneTooMany", cat({profinet_head(), u32(2), Bytes(12, 0), u32(0)}), kBufferOverrun, 0},
    {"ProfinetModulesExactlyFit", cat({profinet_head(), u32(2), Bytes(24, 0), u32(0)}), kSuccess, 1},
    {"ProfinetSlotModulesHuge", cat({profinet_head(), u32(0), u32(0x80000000), u16(1)}), kBufferOverrun, 0},
    {"ProfinetSlotModulesOddBytes", cat({profinet_head(), u32(0), u32(2), u16(1), u8(0)}), kBufferOverrun, 0},
    {"ProfinetParamIndicesHuge", cat({profinet_head(), u32(1), u32(1), u32(2), u32(0x40000000), u32(0)}),
     kBufferOverrun, 1},
    {"EthercatGroupsHuge", cat({ethercat_head(), u32(0xFFFFFFFF), u32(0)}), kBufferOverrun, 0},
    {"EthercatGroupsOneTooMany", cat({ethercat_head(), u32(2), u32(0), u32(0), u32(0), u32(0), u32(0)}),
     kBufferOverrun, 0},
    {"EthercatNestedFirstHuge", cat({ethercat_head(), u32(1), u32(9), u32(0xFFFFFFFF), u32(0), u32(0), u32(0)}),
     kBufferOverrun, 1},
    {"EthercatNestedListItemsHuge",
     cat({ethercat_head(), u32(1), u32(9), u32(1), str(""), u16(0), u32(0x10000000), u32(0), u32(0), u32(0)}),
     kBufferOverrun, 2},
    {"EthercatGroupItemsHuge", cat({ethercat_head(), u32(1), u32(9), u32(0), u32(0), u32(0xFFFFFFF0), u32(0)}),
     kBufferOverrun, 1},
    {"EthercatOctetsHuge", cat({ethercat_head(), u32(0), u32(0xFFFFFFFF), u8(1)}), kBufferOverrun, 0},
    {"EthercatOctetsExactlyFit", cat({ethercat_head(), u32(0), u32(3), u8(1), u8(2), u8(3)}), kSuccess, 1},
    {"CclinkSlotMapsHuge", cat({cclink_head(), u32(0xFFFFFFFF), u32(0)}), kBufferOverrun, 0},
    {"CclinkNestedInputsHuge", cat({cclink_head(), u32(1), u32(0xFFFFFFFF), u32(0), u32(0)}), kBufferOverrun, 1},
    {"CclinkNestedOutputsOneTooMany", cat({cclink_head(), u32(1), u32(0), u32(2), u16(0), u8(0)}), kBufferOverrun, 1},
    {"CclinkSlotMapIxHuge", cat({cclink_head(), u32(0), u32(0xFFFFFFFF)}), kBufferOverrun, 0},
};

INSTANTIATE_TEST_SUITE_P(ModelCodec, ListCount, testing::ValuesIn(kCounts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- encoding details ------------------------------------------------------------

TEST(ModelEncode, ListsGoWithTheirOwnSizeNotTheCountField) {
  // cclink_conf with its count fields made wrong; the wire must still equal cclink_wire, since the
  // counts come from the vector sizes.
  vx_busconf_t conf = cclink_conf();
  auto& m = std::get<vx_cclink_config_t>(conf.member);
  m.n_slot_maps = 0;   // stale count fields are not consulted
  m.n_slot_map_ix = 200;
  const auto [status, bytes] = encode(conf);
  ASSERT_EQ(status, kSuccess);
  EXPECT_EQ(bytes, cclink_wire());
}

TEST(ModelEncode, ListsLongerThanTheNarrowCountKeepTheirFullCountOnTheWire) {
  vx_busconf_t conf = busconf(VX_BUSTYPE_ETHERCAT);
  vx_ethercat_config_t m;
  m.octets.assign(260, 0x11);
  // 260 truncates to 4 in the 8-bit field, but the wire carries 260.
  m.n_octets = static_cast<uint8_t>(260);
  conf.member = m;
  const auto [status, bytes] = encode(conf);
  ASSERT_EQ(status, kSuccess);
  EXPECT_EQ(bytes, cat({i32(2), Bytes(20, 0), str(""), str(""), u16(0), u16(0), u32(0), u32(260), Bytes(260, 0x11)}));
}

struct InvalidCase {
  const char* name;
  std::function<std::pair<Status, Bytes>()> encode;
  Status status;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class EncodeRefused : public testing::TestWithParam<InvalidCase> {};

TEST_P(EncodeRefused, SetsTheStatusAndWritesNothingUsable) {
  // Only the status is checked; any bytes written before the refusal are not.
  const auto [status, bytes] = GetParam().encode();
  EXPECT_EQ(status, GetParam().status);
}

// A missing name is refused, and so is a discriminator paired with the wrong member, a known type
// without its member, or an unknown type with one. Records whose encoding exceeds one
// MessageBuffer fail with kBufferOverrun instead.
const InvalidCase kInvalid[] = {
    {"SignalWithoutName", [] {
       vx_signal_t s = sample_signal();
       s.name.reset();
       return encode(s);
     }, kInvalidArgument},
    {"ParamWithoutName", [] {
       vx_param_t p = sample_param();
       p.name.reset();
       return encode(p);
     }, kInvalidArgument},
    {"ProfinetTypeWithModbusMember", [] { return encode(with_member(1, vx_modbus_config_t{})); }, kInvalidArgument},
    {"MockTypeWithoutMember", [] { return encode(busconf(VX_BUSTYPE_MOCK)); }, kInvalidArgument},
    {"UnknownTypeWithMember", [] { return encode(with_member(7, vx_mock_config_t{})); }, kInvalidArgument},
    {"ParamLargerThanAMessage", [] {
       vx_param_t p = sample_param();
       // 1100 bytes in this one byte list are more than one message holds.
       p.aux_value1.assign(1100, 0);
       return encode(p);
     }, kBufferOverrun},
    {"ProfinetLargerThanAMessage", [] {
       vx_busconf_t conf = profinet_conf();
       // 600 16-bit entries add 1200 bytes.
       std::get<vx_profinet_config_t>(conf.member).slot_modules.assign(600, 1);
       return encode(conf);
     }, kBufferOverrun},
};

INSTANTIATE_TEST_SUITE_P(ModelCodec, EncodeRefused, testing::ValuesIn(kInvalid),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelEncode, AMismatchedBusConfigurationWritesNoDiscriminator) {
  MessageBuffer buffer;
  BasicCodec codec(&buffer);
  // A CC-Link discriminator paired with a Modbus member.
  vx::rpc::write_record(codec, with_member(VX_BUSTYPE_CCLINK, vx_modbus_config_t{}));
  EXPECT_EQ(codec.status(), kInvalidArgument);
  // Position 0 shows the refusal comes before even the discriminator is written.
  EXPECT_EQ(codec.position(), 0u);
}

}  // namespace
}  // namespace vexa::rpc_model_test
