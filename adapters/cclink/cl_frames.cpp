/*
 * Parses and builds the fixed-layout frames of CC-Link IE Field Basic: the master's cyclic
 * request, the slave's cyclic response, and SLMP request headers and answers. Each parser rejects
 * a datagram at the first field that differs from its fixed value and writes its output struct
 * only after every check has passed, so on false `out` is left untouched. Builders write fields
 * with put16/put32 at offsets from the req, rsp and slmp namespaces. A cyclic response is built in
 * two steps: init_cyclic_response once per frame buffer, then set_cyclic_response_fields for each
 * response sent.
 */
#include "adapters/cclink/cl_frames.h"

#include <cstring>

namespace cl {

bool parse_cyclic_request(std::span<const uint8_t> d, CyclicRequest* out) {
  using namespace req;
  // Anything shorter cannot even hold the station count; the exact length is checked once n is
  // known.
  if (d.size() < kStationTable) return false;
  const uint8_t* f = d.data();
  if (f[kSubheader] != 0x50 || f[kSubheader + 1] != 0x00) return false;
  if (f[kNetwork] != 0 || f[kStation] != 0xFF || get16(f + kModuleIo) != 0x03FF || f[kMultidrop] != 0) return false;
  // The data length counts every byte after the first 9: a 100-byte datagram must carry 91.
  if (get16(f + kDataLength) != d.size() - 9) return false;
  if (get16(f + kTimer) != 0 || get16(f + kCommand) != kCommandCyclic || get16(f + kSubcommand) != 0) return false;
  const uint16_t version = get16(f + kProtocolVersion);
  if (version != 1 && version != 2) return false;
  if (get16(f + kReserved1) != 0 || get16(f + kOffset) != kOffsetValue) return false;
  if (!all_zero(f + kReserved2, 14) || get16(f + kReserved3) != 0 || f[kReserved4] != 0 ||
      get16(f + kReserved5) != 0) {
    return false;
  }
  const uint16_t bits = get16(f + kNotification);
  // Version 1 allows only bit 0, version 2 bits 0 and 1: bits 0x0002 under version 1 are rejected.
  if ((bits & ~(version == 1 ? 0x0001u : 0x0003u)) != 0) return false;
  const uint32_t master_ip = get32(f + kMasterIp);
  if (master_ip == 0) return false;
  const uint8_t group = f[kGroup];
  if (group < 1 || group > 64) return false;
  const uint16_t n = get16(f + kTotalStations);
  if (n < 1 || n > kMaxMasterStations) return false;
  // The size is fully fixed by n, so station table, RWw and RY areas that don't match the station
  // count are rejected.
  if (d.size() != frame_size(n)) return false;

  out->protocol_version = version;
  out->notification_bits = bits;
  // master_clock and frame point into the datagram, so the result is valid only while the datagram
  // is.
  out->master_clock = f + kMasterClock;
  out->master_ip = master_ip;
  out->group = group;
  out->sequence = get16(f + kSequence);
  out->timeout_value = get16(f + kTimeoutValue);
  out->timeout_count = get16(f + kTimeoutCount);
  out->parameter_id = get16(f + kParameterId);
  out->total_stations = n;
  out->cyclic_state = get16(f + kCyclicState);
  out->frame = f;
  return true;
}

void init_cyclic_response(uint8_t* f, unsigned stations, uint16_t vendor_code, uint32_t model_code,
                          uint16_t equipment_ver) {
  using namespace rsp;
  // The whole frame is zeroed first, so every field not written here, data areas included, starts
  // at 0.
  const size_t size = frame_size(stations);
  std::memset(f, 0, size);
  f[kSubheader] = 0xD0;
  f[kStation] = 0xFF;
  put16(f + kModuleIo, 0x03FF);
  // Same 9-byte rule as in the request.
  put16(f + kDataLength, static_cast<uint16_t>(size - 9));
  // Responses always carry version 2, whatever the request's version.
  put16(f + kProtocolVersion, 2);
  put16(f + kOffset, kOffsetValue);
  put16(f + kVendorCode, vendor_code);
  put32(f + kModelCode, model_code);
  put16(f + kEquipmentVer, equipment_ver);
}

// Writes only these fields; data areas and the fields set by init_cyclic_response keep their
// contents.
void set_cyclic_response_fields(uint8_t* f, const ResponseFields& v) {
  using namespace rsp;
  put16(f + kCyclicEndCode, v.cyclic_end_code);
  put16(f + kAppStatus, v.app_status);
  put16(f + kErrorCode, v.error_code);
  put32(f + kLocalInfo, v.local_info);
  put32(f + kSlaveIp, v.slave_ip);
  f[kGroup] = v.group;
  put16(f + kSequence, v.sequence);
}

bool parse_slmp_request(std::span<const uint8_t> d, SlmpRequest* out) {
  using namespace slmp;
  if (d.size() < kRequestHeader || d.size() > kMaxDatagram) return false;
  const uint8_t* f = d.data();
  // 0x54 0x00 marks a request; answers use 0xD4 0x00.
  if (f[0] != 0x54 || f[1] != 0x00) return false;
  if (get16(f + kReserved) != 0 || f[kNetwork] != 0 || f[kStation] != 0xFF || get16(f + kModuleIo) != 0x03FF ||
      f[kMultidrop] != 0) {
    return false;
  }
  // SLMP's data length counts bytes after the first 13: a 30-byte request must carry 17.
  if (get16(f + kDataLength) != d.size() - 13 || get16(f + kTimer) != 0) return false;
  out->serial = get16(f + kSerial);
  out->command = get16(f + kCommand);
  out->subcommand = get16(f + kSubcommand);
  // The whole datagram is kept so command handlers can read the request body.
  out->frame = d;
  return true;
}

// Writes the same routing values the request parser demands, with a data length derived from
// `total`: the 24-byte error answer gets 11. Returns where the answer body starts.
size_t put_slmp_answer_header(uint8_t* out, uint16_t serial, uint16_t end_code, size_t total) {
  out[0] = 0xD4;
  out[1] = 0x00;
  put16(out + 2, serial);
  put16(out + 4, 0);
  out[6] = 0;
  out[7] = 0xFF;
  put16(out + 8, 0x03FF);
  out[10] = 0;
  put16(out + 11, static_cast<uint16_t>(total - 13));
  put16(out + slmp::kEndCode, end_code);
  return slmp::kAnswerHeader;
}

size_t put_slmp_error_answer(uint8_t* out, uint16_t serial, uint16_t end_code, uint16_t command,
                             uint16_t subcommand) {
  // The error body repeats the routing fields, then the failed request's command and subcommand;
  // the data length comes from the fixed kErrorAnswer size.
  size_t pos = put_slmp_answer_header(out, serial, end_code, slmp::kErrorAnswer);
  out[pos++] = 0;
  out[pos++] = 0xFF;
  put16(out + pos, 0x03FF);
  pos += 2;
  out[pos++] = 0;
  put16(out + pos, command);
  put16(out + pos + 2, subcommand);
  return slmp::kErrorAnswer;
}

}  // namespace cl
