// vexa-cclink-master's decoders: arbitrary bytes as a datagram from a
// device, read as every frame kind the master accepts. What decodes must
// encode back to the same bytes where the layout keeps every byte.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ccm_frames.h"

using namespace vexa::ccm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto q = decode_cyclic_request(in)) {
    if (encode_cyclic_request(*q) != Bytes(in.begin(), in.end())) __builtin_trap();
  }
  if (auto p = decode_cyclic_response(in)) {
    if (p->rwr.size() != kRwrBytes * p->stations || p->rx.size() != kRxBytes * p->stations) __builtin_trap();
    for (size_t s = 0; s < p->stations; ++s) (void)area_word(p->rwr, s, 31);
  }
  (void)decode_slmp_request(in);
  if (auto n = decode_node_search_answer(in)) {
    if (encode_node_search_answer(*n) != Bytes(in.begin(), in.end())) __builtin_trap();
  }
  (void)decode_set_ip_answer(in);
  if (auto a = decode_slmp_answer(in)) {
    (void)decode_param_read_answer(*a);
    (void)decode_device_info_compare_answer(*a);
    (void)decode_comm_settings_answer(*a);
  }
  // The data part alone as a parameter read answer (counts and sizes at
  // every position).
  SlmpAnswer raw;
  raw.data.assign(in.begin(), in.end());
  (void)decode_param_read_answer(raw);
  return 0;
}
