// vexa-enip-scanner's decoders (tools/enip-scanner): arbitrary bytes as
// what a device sends back, read as every reply the scanner accepts: a TCP
// stream cut into encapsulation frames, each frame's data as ListIdentity,
// ListServices, ListInterfaces and SendRRData replies (with the Message
// Router reply inside as Forward_Open and Forward_Close replies), and the
// whole input as a class-1 datagram. What decodes must encode and decode
// back to the same values.

#include <cstddef>
#include <cstdint>
#include <span>

#include "eips_frames.h"

using namespace vexa::eips;

namespace {

void check_io(std::span<const uint8_t> in, bool header) {
  auto d = decode_io(in, header);
  if (!d) return;
  auto again = decode_io(encode_io(*d), header);
  if (!again || again->connection_id != d->connection_id || again->encap_sequence != d->encap_sequence ||
      again->cip_sequence != d->cip_sequence || again->run_idle != d->run_idle || again->data != d->data)
    __builtin_trap();
}

void check_mr(std::span<const uint8_t> in) {
  auto mr = decode_mr_reply(in);
  if (!mr) return;
  (void)decode_forward_open_reply(*mr);
  (void)decode_forward_close_reply(*mr);
  MrReply as_open = *mr;
  as_open.service = 0xD4;
  (void)decode_forward_open_reply(as_open);
  as_open.service = 0xDB;
  (void)decode_forward_open_reply(as_open);
  as_open.service = 0xCE;
  (void)decode_forward_close_reply(as_open);
}

void check_frame_data(std::span<const uint8_t> data) {
  if (auto ids = decode_list_identity(data)) {
    for (const Identity& id : *ids) {
      auto again = decode_identity_item(encode_identity_item(id));
      if (!again || !(*again == id)) __builtin_trap();
    }
  }
  (void)decode_list_services(data);
  (void)decode_list_interfaces(data);
  if (auto rr = decode_send_rr_data(data)) {
    for (const CpfItem& i : rr->items)
      if (i.type == kItemSockaddrO2T || i.type == kItemSockaddrT2O) (void)decode_sockaddr(i.data);
  }
  check_mr(data);
  (void)decode_forward_open_data(data, false);
  (void)decode_forward_open_data(data, true);
  if (auto items = decode_cpf(data)) {
    auto again = decode_cpf(encode_cpf(*items));
    if (!again || *again != *items) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  // The input as a TCP stream of frames.
  std::span<const uint8_t> rest = in;
  for (int frames = 0; frames < 64; ++frames) {
    const size_t n = encap_frame_size(rest);
    if (n == 0 || n > rest.size()) break;
    auto f = decode_encap(rest.first(n));
    if (!f) __builtin_trap();  // a whole frame always decodes
    check_frame_data(f->data);
    rest = rest.subspan(n);
  }
  check_frame_data(in);
  check_io(in, false);
  check_io(in, true);
  return 0;
}
