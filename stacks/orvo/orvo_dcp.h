// DCP, the discovery and basic configuration protocol of PROFINET, on raw
// Ethernet frames (EtherType 0x8892): the frame and block codec, and the
// engine that answers Identify, Get and Set for one device and builds its
// Hello. Everything here works on bytes only: no socket, clock or thread.
//
// Frame: destination MAC, source MAC, [802.1Q tag,] EtherType 0x8892,
// FrameID (2), then the DCP header: ServiceID (1), ServiceType (1), Xid (4),
// ResponseDelay (2; reserved outside Identify requests), DCPDataLength (2),
// and DCPDataLength bytes of blocks. A block is Option (1), Suboption (1),
// DCPBlockLength (2) and that many bytes (in answers starting with a 2-byte
// BlockInfo, in Set requests with a 2-byte BlockQualifier), followed by one
// padding byte when its length is odd and another block follows. Get
// requests list bare Option/Suboption pairs. All fields big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stacks/orvo/orvo.h"

namespace orvo::dcp {

using Mac = std::array<uint8_t, 6>;

inline constexpr uint16_t kEtherType = 0x8892;
inline constexpr uint16_t kVlanEtherType = 0x8100;
inline constexpr Mac kIdentifyMulticast{0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};
inline constexpr Mac kHelloMulticast{0x01, 0x0E, 0xCF, 0x00, 0x00, 0x01};

inline constexpr uint16_t kFrameIdHello = 0xFEFC;
inline constexpr uint16_t kFrameIdGetSet = 0xFEFD;
inline constexpr uint16_t kFrameIdIdentifyRequest = 0xFEFE;
inline constexpr uint16_t kFrameIdIdentifyResponse = 0xFEFF;

inline constexpr uint8_t kServiceGet = 0x03;
inline constexpr uint8_t kServiceSet = 0x04;
inline constexpr uint8_t kServiceIdentify = 0x05;
inline constexpr uint8_t kServiceHello = 0x06;

inline constexpr uint8_t kTypeRequest = 0x00;
inline constexpr uint8_t kTypeResponseSuccess = 0x01;
inline constexpr uint8_t kTypeResponseUnsupported = 0x05;

// Options and suboptions.
inline constexpr uint8_t kOptIp = 0x01;
inline constexpr uint8_t kSubIpMac = 0x01;
inline constexpr uint8_t kSubIpParameter = 0x02;
inline constexpr uint8_t kOptDevice = 0x02;
inline constexpr uint8_t kSubDeviceVendor = 0x01;  // type of station
inline constexpr uint8_t kSubDeviceNameOfStation = 0x02;
inline constexpr uint8_t kSubDeviceId = 0x03;
inline constexpr uint8_t kSubDeviceRole = 0x04;
inline constexpr uint8_t kSubDeviceOptions = 0x05;
inline constexpr uint8_t kSubDeviceAlias = 0x06;
inline constexpr uint8_t kOptDhcp = 0x03;
inline constexpr uint8_t kOptControl = 0x05;
inline constexpr uint8_t kSubControlStart = 0x01;
inline constexpr uint8_t kSubControlStop = 0x02;
inline constexpr uint8_t kSubControlSignal = 0x03;
inline constexpr uint8_t kSubControlResponse = 0x04;
inline constexpr uint8_t kSubControlFactoryReset = 0x05;  // reset factory settings
inline constexpr uint8_t kSubControlResetToFactory = 0x06;
inline constexpr uint8_t kOptDeviceInitiative = 0x06;
inline constexpr uint8_t kSubDeviceInitiative = 0x01;
inline constexpr uint8_t kOptAll = 0xFF;
inline constexpr uint8_t kSubAll = 0xFF;

// BlockError of a Control/Response block.
inline constexpr uint8_t kErrNone = 0x00;
inline constexpr uint8_t kErrOption = 0x01;      // option not supported
inline constexpr uint8_t kErrSuboption = 0x02;   // suboption not supported or no data
inline constexpr uint8_t kErrNotSet = 0x03;      // suboption not set
inline constexpr uint8_t kErrResource = 0x04;
inline constexpr uint8_t kErrLocal = 0x05;       // set not possible by local reasons

// BlockInfo of the IP parameter block.
inline constexpr uint16_t kIpInfoSet = 0x0001;
inline constexpr uint16_t kIpInfoDhcp = 0x0002;
inline constexpr uint16_t kIpInfoConflict = 0x0080;

// The signal value that asks for a flash of the signal LED.
inline constexpr uint16_t kSignalFlashOnce = 0x0100;

inline constexpr size_t kHeaderOffset = 16;    // FrameID ends at 16 (untagged)
inline constexpr size_t kMaxFrame = 1514;      // without FCS

struct Block {
  uint8_t option = 0;
  uint8_t suboption = 0;
  std::span<const uint8_t> data;  // DCPBlockLength bytes
};

// A received DCP frame; the spans point into the caller's bytes.
struct Frame {
  Mac destination{};
  Mac source{};
  uint16_t frame_id = 0;
  uint8_t service_id = 0;
  uint8_t service_type = 0;
  uint32_t xid = 0;
  uint16_t response_delay = 0;
  std::span<const uint8_t> data;  // DCPDataLength bytes of blocks
};

// nullopt unless the bytes hold an Ethernet frame of EtherType 0x8892 (with
// or without one 802.1Q tag) with a whole DCP header and DCPDataLength bytes
// of data (bytes after them, the Ethernet padding, are ignored).
std::optional<Frame> parse_frame(std::span<const uint8_t> bytes);

// The blocks of a frame's data; nullopt when a block's length runs past the
// data or bytes are left that cannot form a block. The padding byte after an
// odd block may be missing after the last one.
std::optional<std::vector<Block>> parse_blocks(std::span<const uint8_t> data);

// Builds one DCP frame (untagged); the DCPDataLength is filled in by finish().
class FrameWriter {
 public:
  FrameWriter(const Mac& destination, const Mac& source, uint16_t frame_id, uint8_t service_id,
              uint8_t service_type, uint32_t xid, uint16_t response_delay);
  // A block with `data` (BlockInfo/BlockQualifier included), padded to even.
  void block(uint8_t option, uint8_t suboption, std::span<const uint8_t> data);
  // Ethernet frames are padded to 60 bytes.
  std::vector<uint8_t> finish();

 private:
  std::vector<uint8_t> bytes_;
};

// A frame to send, `delay_ms` after the request came (the Identify response
// delay; 0 for everything else).
struct Reply {
  std::vector<uint8_t> frame;
  uint32_t delay_ms = 0;
};

// Answers one received frame for the device with MAC `our_mac`: an Identify
// that matches gets an Identify response, a Get or Set addressed to us gets
// its response (Set blocks reach the stack's dcp_* operations). Frames that
// are not for us, not requests, or malformed get no answer. Names and IP
// suites that orvo_names.h does not accept are refused before the stack.
std::optional<Reply> handle(std::span<const uint8_t> frame, const Mac& our_mac, Stack& stack);

// The device's Hello request (to the Hello multicast address).
std::vector<uint8_t> hello(const Mac& our_mac, Stack& stack, uint32_t xid);

}  // namespace orvo::dcp
