// Byte-level helpers and the fixed numbers of CC-Link IE Field Basic frames
// (cyclic data and SLMP). Every multi-byte field is little-endian; an IPv4
// address is a 32-bit value whose most significant byte is the first dotted
// component, so 192.168.0.10 travels as 0A 00 A8 C0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/plat_bytes.h"

namespace cl {

using vexa::plat::le::get16;
using vexa::plat::le::get32;
using vexa::plat::le::put16;
using vexa::plat::le::put32;
inline bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

constexpr size_t kMaxDatagram = 1500;

// Link devices of one station.
constexpr size_t kRxBytes = 8;    // RX, slave to master (64 bits)
constexpr size_t kRyBytes = 8;    // RY, master to slave
constexpr size_t kRwrBytes = 64;  // RWr, slave to master (32 words)
constexpr size_t kRwwBytes = 64;  // RWw, master to slave
constexpr size_t kStationBytes = kRwrBytes + kRxBytes;  // 72
constexpr unsigned kMaxOccupied = 4;
constexpr unsigned kMaxMasterStations = 16;

// ---- cyclic request (master to slave) ------------------------------------------
namespace req {
constexpr size_t kHeaderSize = 15;  // shorter datagrams are not even looked at
constexpr size_t kSubheader = 0, kNetwork = 2, kStation = 3, kModuleIo = 4, kMultidrop = 6, kDataLength = 7,
                 kTimer = 9, kCommand = 11, kSubcommand = 13, kProtocolVersion = 15, kReserved1 = 17,
                 kOffset = 19, kReserved2 = 21, kNotification = 35, kReserved3 = 37, kMasterClock = 39,
                 kMasterIp = 47, kGroup = 51, kReserved4 = 52, kSequence = 53, kTimeoutValue = 55,
                 kTimeoutCount = 57, kParameterId = 59, kTotalStations = 61, kCyclicState = 63, kReserved5 = 65,
                 kStationTable = 67;
constexpr uint16_t kCommandCyclic = 0x0E70;
constexpr uint16_t kOffsetValue = 0x0024;
constexpr size_t frame_size(unsigned stations) { return kStationTable + 76 * stations; }
}  // namespace req

// ---- cyclic response (slave to master) -----------------------------------------
namespace rsp {
constexpr size_t kSubheader = 0, kNetwork = 2, kStation = 3, kModuleIo = 4, kMultidrop = 6, kDataLength = 7,
                 kEndCode = 9, kProtocolVersion = 11, kCyclicEndCode = 13, kOffset = 15, kVendorCode = 31,
                 kModelCode = 35, kEquipmentVer = 39, kAppStatus = 43, kErrorCode = 45, kLocalInfo = 47,
                 kSlaveIp = 51, kGroup = 55, kSequence = 57, kData = 59;
constexpr uint16_t kOffsetValue = 0x0028;
constexpr size_t frame_size(unsigned stations) { return kData + kStationBytes * stations; }
constexpr size_t kMaxFrame = frame_size(kMaxOccupied);
}  // namespace rsp

// Cyclic end codes.
constexpr uint16_t kCyclicOk = 0x0000;
constexpr uint16_t kCyclicOtherMaster = 0xCFE0;
constexpr uint16_t kCyclicWrongStationCount = 0xCFE1;

// ---- SLMP ------------------------------------------------------------------------
namespace slmp {
constexpr size_t kRequestHeader = 19;
constexpr size_t kAnswerHeader = 15;
constexpr size_t kErrorAnswer = 24;
constexpr size_t kSerial = 2, kReserved = 4, kNetwork = 6, kStation = 7, kModuleIo = 8, kMultidrop = 10,
                 kDataLength = 11, kTimer = 13, kCommand = 15, kSubcommand = 17, kData = 19;
constexpr size_t kEndCode = 13;  // in an answer

constexpr uint16_t kNodeSearch = 0x0E30;
constexpr uint16_t kSetIp = 0x0E31;
constexpr uint16_t kDeviceInfoCompare = 0x0E32;
constexpr uint16_t kParamRead = 0x0E33;
constexpr uint16_t kParamWrite = 0x0E34;
constexpr uint16_t kParamWriteStart = 0x0E35;
constexpr uint16_t kParamWriteEnd = 0x0E36;
constexpr uint16_t kParamWriteEndFlag = 0x0E3A;
constexpr uint16_t kCommSettingsRead = 0x0E45;

constexpr uint16_t kEndTooShort = 0xC059;
constexpr uint16_t kEndWrongContent = 0xC05C;
constexpr uint16_t kEndNoAccess = 0xCF30;
constexpr uint16_t kEndWindow = 0xCF31;
constexpr uint16_t kEndBusy = 0xCEE0;  // another request of the kind is still being processed
constexpr uint16_t kEndPastFrame = 0xCEE1;
constexpr uint16_t kEndTooLarge = 0xCEE2;

constexpr size_t kNodeSearchSize = 30;
constexpr size_t kNodeSearchAnswerSize = 66;
constexpr size_t kSetIpSize = 58;
constexpr size_t kSetIpAnswerSize = 21;
constexpr size_t kCompareSize = 29;
constexpr size_t kCommSettingsSize = 21;
}  // namespace slmp

}  // namespace cl
