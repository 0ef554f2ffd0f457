// Frames of a CC-Link IE Field Basic master: the cyclic request it sends and
// the cyclic response a slave returns (UDP port 61450), and the SLMP
// management commands (node search, IP address setting, device information
// compare, parameter read/write with the write window, communication
// settings read) with their answers (UDP ports 61451 and 45237).
//
// Pure encoders and decoders: no sockets, no clock. Every number on the wire
// is little-endian; IPv4 addresses are u32 values whose most significant
// byte is the first dotted component (192.0.2.10 == 0xC000020A). MAC
// addresses are held in the usual order here; SLMP carries them last octet
// first and the codec turns them around.
//
// Decoders never read outside the given bytes; a frame that does not match
// its layout yields an error naming the field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vexa::ccm {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr uint16_t kCyclicPort = 61450;
inline constexpr uint16_t kSlmpPort = 61451;
inline constexpr uint16_t kSlmpAltPort = 45237;

inline constexpr size_t kRxBytes = 8;    // per station
inline constexpr size_t kRyBytes = 8;    // per station
inline constexpr size_t kRwrBytes = 64;  // per station, 32 words
inline constexpr size_t kRwwBytes = 64;  // per station, 32 words
inline constexpr uint16_t kMaxStations = 16;
inline constexpr uint32_t kStationContinued = 0xFFFFFFFF;  // station table: "same slave as before"

// Cyclic end codes.
inline constexpr uint16_t kCyclicOk = 0x0000;
inline constexpr uint16_t kCyclicOtherMaster = 0xCFE0;
inline constexpr uint16_t kCyclicWrongStationCount = 0xCFE1;

// A decoder's result: the value, or the reason the bytes were refused.
template <typename T>
struct Decoded {
  std::optional<T> value;
  std::string error;  // empty when value is set
  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
};

// ---- cyclic exchange -----------------------------------------------------------

struct CyclicRequest {
  uint16_t protocol_version = 2;
  uint16_t notification = 0x0001;  // bit 0 application running, bit 1 stopped by an error
  uint64_t master_clock = 0;
  uint32_t master_ip = 0;
  uint8_t group = 1;
  uint16_t sequence = 0;
  uint16_t timeout_ms = 500;
  uint16_t timeout_count = 3;
  uint16_t parameter_id = 0;
  uint16_t cyclic_state = 0;         // bit s-1: station s is in data exchange
  std::vector<uint32_t> stations;    // n entries, the table of slave addresses
  Bytes rww;                         // 64 * n bytes (zero-filled/truncated on encode)
  Bytes ry;                          // 8 * n bytes (likewise)
};

constexpr size_t cyclic_request_size(size_t n) { return 67 + 76 * n; }
constexpr size_t cyclic_response_size(size_t m) { return 59 + 72 * m; }

// n = stations.size() must be 1..16; otherwise an empty result.
Bytes encode_cyclic_request(const CyclicRequest& request);
// Checks every fixed field of the request layout.
Decoded<CyclicRequest> decode_cyclic_request(std::span<const uint8_t> frame);

struct CyclicResponse {
  uint16_t end_code = 0;
  uint16_t protocol_version = 2;
  uint16_t cyclic_end_code = 0;
  uint16_t vendor_code = 0;
  uint32_t model_code = 0;
  uint16_t equipment_ver = 0;
  uint16_t app_status = 0;
  uint16_t error_code = 0;
  uint32_t local_info = 0;
  uint32_t slave_ip = 0;
  uint8_t group = 0;
  uint16_t sequence = 0;
  uint16_t stations = 0;  // m, from the frame length
  Bytes rwr;              // 64 * m
  Bytes rx;               // 8 * m
};

// `stations` must be 1..16; rwr/rx are zero-filled or cut to size.
Bytes encode_cyclic_response(const CyclicResponse& response);
Decoded<CyclicResponse> decode_cyclic_response(std::span<const uint8_t> frame);

// Word w (0..31) of station s (0-based) in an RWr/RWw area, low byte first.
uint16_t area_word(std::span<const uint8_t> area, size_t station, size_t word);
void set_area_word(std::span<uint8_t> area, size_t station, size_t word, uint16_t value);

// ---- SLMP ----------------------------------------------------------------------

namespace slmp {
inline constexpr uint16_t kNodeSearch = 0x0E30;
inline constexpr uint16_t kSetIp = 0x0E31;
inline constexpr uint16_t kDeviceInfoCompare = 0x0E32;
inline constexpr uint16_t kParamRead = 0x0E33;
inline constexpr uint16_t kParamWrite = 0x0E34;
inline constexpr uint16_t kParamWriteStart = 0x0E35;
inline constexpr uint16_t kParamWriteEnd = 0x0E36;
inline constexpr uint16_t kParamWriteEndFlag = 0x0E3A;
inline constexpr uint16_t kCommSettingsRead = 0x0E45;

inline constexpr size_t kRequestHeader = 19;
inline constexpr size_t kAnswerHeader = 15;
inline constexpr size_t kErrorAnswer = 24;
inline constexpr size_t kNodeSearchAnswer = 66;
inline constexpr size_t kSetIpAnswer = 21;
}  // namespace slmp

// A whole request: header with `serial`, `command`, `subcommand`, then `data`.
Bytes encode_slmp_request(uint16_t serial, uint16_t command, uint16_t subcommand, std::span<const uint8_t> data);

struct SlmpRequest {
  uint16_t serial = 0;
  uint16_t command = 0;
  uint16_t subcommand = 0;
  Bytes data;  // after the 19-byte header
};
Decoded<SlmpRequest> decode_slmp_request(std::span<const uint8_t> frame);

// Any answer: header fields and the data after it. For an error answer (end
// code not 0, 24 bytes) the echoed command and subcommand are filled.
struct SlmpAnswer {
  uint16_t serial = 0;
  uint16_t end_code = 0;
  Bytes data;  // after the 15-byte header
  std::optional<uint16_t> error_command;
  std::optional<uint16_t> error_subcommand;
};
Bytes encode_slmp_answer(uint16_t serial, uint16_t end_code, std::span<const uint8_t> data);
Bytes encode_slmp_error(uint16_t serial, uint16_t end_code, uint16_t command, uint16_t subcommand);
Decoded<SlmpAnswer> decode_slmp_answer(std::span<const uint8_t> frame);

// Node search (0x0E30) and its broadcast answer.
Bytes encode_node_search(uint16_t serial, const Mac& requester_mac, uint32_t requester_ip);

struct NodeInfo {
  uint16_t serial = 0;
  Mac requester_mac{};
  uint32_t requester_ip = 0;
  Mac mac{};
  uint32_t ip = 0;
  uint32_t netmask = 0;
  uint32_t gateway = 0;
  uint16_t vendor_code = 0;
  uint32_t model_code = 0;
  uint16_t equipment_ver = 0;
  uint32_t target_ip = 0;
  uint16_t target_port = 0;
  uint16_t status = 0;
  uint16_t port = 0;
  uint8_t protocol = 0;
};
Bytes encode_node_search_answer(const NodeInfo& info);
Decoded<NodeInfo> decode_node_search_answer(std::span<const uint8_t> frame);

// IP address setting (0x0E31): the device with `target_mac` takes
// `new_ip`/`new_netmask`.
struct SetIpRequest {
  uint16_t serial = 0;
  Mac requester_mac{};
  uint32_t requester_ip = 0;
  Mac target_mac{};
  uint32_t new_ip = 0;
  uint32_t new_netmask = 0;
};
Bytes encode_set_ip(const SetIpRequest& request);

// The answer: done (end code 0, the device's MAC) or refused (error answer).
struct SetIpAnswer {
  uint16_t serial = 0;
  uint16_t end_code = 0;
  Mac mac{};  // when end_code == 0
};
Decoded<SetIpAnswer> decode_set_ip_answer(std::span<const uint8_t> frame);

// Device information compare (0x0E32).
struct DeviceInfoCompare {
  uint16_t flags = 0;  // bit 0 vendor, bit 1 model, bit 2 version
  uint16_t vendor_code = 0;
  uint32_t model_code = 0;
  uint16_t equipment_ver = 0;
};
Bytes encode_device_info_compare(uint16_t serial, const DeviceInfoCompare& compare);
struct CompareResult {
  uint16_t flags = 0;
  uint16_t result = 0;
};
Decoded<CompareResult> decode_device_info_compare_answer(const SlmpAnswer& answer);

// Parameter read (0x0E33): 1..3 ids (not checked, so a tool can send other
// counts on purpose).
Bytes encode_param_read(uint16_t serial, std::span<const uint16_t> ids);
struct ParamValue {
  uint16_t id = 0;
  Bytes value;
  bool operator==(const ParamValue&) const = default;
};
Decoded<std::vector<ParamValue>> decode_param_read_answer(const SlmpAnswer& answer);

// Parameter write (0x0E34) and the write window (0x0E35 start, 0x0E36 end,
// 0x0E3A end with the flag set).
Bytes encode_param_write(uint16_t serial, std::span<const ParamValue> entries);
Bytes encode_param_write_start(uint16_t serial);
Bytes encode_param_write_end(uint16_t serial, bool flag);

// Communication settings read (0x0E45).
Bytes encode_comm_settings_read(uint16_t serial, uint16_t flags);
struct CommSettings {
  uint16_t flags = 0;
  uint16_t value_a = 0;
  uint32_t value_b = 0;
};
Decoded<CommSettings> decode_comm_settings_answer(const SlmpAnswer& answer);

// Names for the messages of the tool.
std::string end_code_text(uint16_t code);  // "0xC05C (request content wrong)"
std::string mac_text(const Mac& mac);      // "02:00:00:00:00:01"
std::optional<Mac> mac_parse(std::string_view text);
std::string ip_text(uint32_t ip);
std::optional<uint32_t> ip_parse(std::string_view text);

}  // namespace vexa::ccm
