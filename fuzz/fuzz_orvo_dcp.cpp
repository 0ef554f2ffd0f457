// DCP frames into the engine: the first byte picks the stack's behaviour
// (bit 0: every set refused; bit 1: no name and no address yet), then
// frames follow, each as a 2-byte big-endian length and that many bytes (a
// length past the end takes the rest). Each frame goes to a fresh stack's
// engine for device 02:00:00:12:34:56, whose frames the seeds are addressed
// to. Every answer must be one Ethernet frame whose DCP data parses back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "stacks/orvo/orvo_dcp.h"
#include "tests/unit/stacks/orvo/orvo_dcp_fake_stack.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const orvo::dcp::Mac kOurs{0x02, 0x00, 0x00, 0x12, 0x34, 0x56};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  orvo::test::DcpFakeStack stack;
  stack.refuse = (data[0] & 1) ? -1 : 0;
  if (data[0] & 2) {
    stack.identity.station_name.clear();
    stack.identity.ip = {};
  }
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 2) {
    const size_t n = std::min<size_t>((size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
    const std::span<const uint8_t> frame = rest.subspan(2, n);
    rest = rest.subspan(2 + n);
    (void)orvo::dcp::parse_blocks(frame);
    const auto reply = orvo::dcp::handle(frame, kOurs, stack);
    if (!reply) continue;
    check(reply->frame.size() >= 60 && reply->frame.size() <= orvo::dcp::kMaxFrame);
    const auto parsed = orvo::dcp::parse_frame(reply->frame);
    check(parsed.has_value());
    check(parsed->source == kOurs);
    check(orvo::dcp::parse_blocks(parsed->data).has_value());
    check(reply->delay_ms < 65536u * 10);
  }
  const auto hello = orvo::dcp::hello(kOurs, stack, 1);
  check(hello.size() <= orvo::dcp::kMaxFrame);
  return 0;
}
