// The EtherNet/IP codec: arbitrary bytes through every parser (as a TCP
// stream of encapsulation frames, as a UDP datagram, as a Message Router
// request and its services' data, as an EPATH and as a class-1 I/O
// datagram). Where a parse succeeds, the reply built from it must fit a
// buffer of the size the stack uses, and what is re-encoded must parse back
// to the same fields. Message Router requests also run on a fresh set of CIP
// objects.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "stacks/enip/enip_cip.h"
#include "stacks/enip/enip_cm.h"
#include "stacks/enip/enip_cpf.h"
#include "stacks/enip/enip_encap.h"
#include "stacks/enip/enip_epath.h"
#include "stacks/enip/enip_io.h"
#include "stacks/enip/enip_objects.h"

using namespace enip;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::array<uint8_t, kEncapMaxFrame> reply;

void connection_manager(uint8_t service, std::span<const uint8_t> data) {
  if (service == kSvcForwardOpen || service == kSvcLargeForwardOpen) {
    ForwardOpen q;
    const CipStatus status = parse_forward_open(data, service == kSvcLargeForwardOpen, &q);
    if (status.ok()) {
      check(q.path.point_count <= kMaxConnectionPoints);
      check(build_forward_open_success(reply, q, 1, 2, q.ot_rpi_us, q.to_rpi_us) == 30);
      check(encode_network_params(q.ot, q.large) ==
            (q.ot_params_raw & (q.large ? 0xEE00FFFFu : 0xEFFFu)));
      (void)connection_timeout_us(q.ot_rpi_us, q.timeout_multiplier);
    }
    check(build_forward_open_failure(reply, q, status.ok() ? CipStatus{kCipConnectionFailure, kExtNotConfigured}
                                                           : status) > 0);
  } else if (service == kSvcForwardClose) {
    ForwardClose q;
    const CipStatus status = parse_forward_close(data, &q);
    if (status.ok()) check(build_forward_close_success(reply, q) == 14);
    check(build_forward_close_failure(reply, q, status) > 0);
  }
}

// One Message Router request, and the Unconnected_Send inside it once.
void message_router(std::span<const uint8_t> request, int depth) {
  MrRequest q;
  if (parse_mr_request(request, &q) != kCipSuccess) return;
  Epath path;
  const uint8_t path_status = parse_epath(q.path, &path);
  check(build_mr_response(reply, q.service, path_status, {}, q.data.first(q.data.size() % 512)) > 0);
  if (path_status != kCipSuccess) return;
  connection_manager(q.service, q.data);

  // The objects, fresh for every request: a reply fits the buffer it is
  // given or is refused, and a refused request changes nothing.
  std::array<uint8_t, 8> in{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, 4> out{};
  std::array<Assembly, 3> assemblies{{{100, in, false}, {150, out, true}, {151, {}, false}}};
  Objects objects;
  objects.identity.product_name = "vexa";
  objects.assemblies = assemblies;
  const QosObject qos_before = objects.qos;
  const size_t room = q.data.size() % 64;  // small buffers too
  const ObjectResult r = execute_object_request(objects, q.service, path, q.data, std::span<uint8_t>(reply).first(room));
  check(r.size <= room);
  if (r.status != kCipSuccess) {
    check(r.size == 0 && !r.written && !r.reset);
    check(objects.qos.values == qos_before.values && out == std::array<uint8_t, 4>{});
  }
  if (q.service == kSvcUnconnectedSend && depth == 0) {
    UnconnectedSend u;
    if (parse_unconnected_send(q.data, &u) == kCipSuccess) message_router(u.request, depth + 1);
  }
}

void encapsulation(const EncapFrame& f) {
  const EncapHeader& h = f.header;
  check(build_encap_error(reply, h, kEncapInvalidCommand) == kEncapHeaderSize);
  switch (h.command) {
    case kCmdRegisterSession: {
      RegisterSessionRequest q;
      const uint32_t status = parse_register_session(f.data, &q);
      check(build_register_session_reply(reply, h, 0x1234, status) == 28);
      break;
    }
    case kCmdListIdentity: {
      Identity id;
      id.product_name = {reinterpret_cast<const char*>(f.data.data()), f.data.size()};
      const size_t n = build_list_identity_reply(reply, h, id);
      check(n > 0 && n <= kEncapHeaderSize + 6 + 33 + kMaxProductName + 1);
      break;
    }
    case kCmdListServices:
      check(build_list_services_reply(reply, h) == 50);
      break;
    case kCmdListInterfaces:
      check(build_list_interfaces_reply(reply, h) == 26);
      break;
    case kCmdSendRRData:
    case kCmdSendUnitData: {
      RRData rr;
      if (parse_rr_data(f.data, &rr) != kEncapSuccess) break;
      check(rr.cpf.count <= kMaxCpfItems);
      for (size_t i = 0; i < rr.cpf.count; ++i) {
        if (rr.cpf.items[i].type == kItemUnconnectedData) message_router(rr.cpf.items[i].data, 0);
        if (rr.cpf.items[i].type == kItemConnectedData && rr.cpf.items[i].data.size() >= 2) {
          message_router(rr.cpf.items[i].data.subspan(2), 0);
        }
        Sockaddr a;
        (void)parse_sockaddr(rr.cpf.items[i].data, &a);
      }
      // Echo the items back: the same bytes fit where they came from.
      const size_t n = build_rr_data(std::span<uint8_t>(reply).subspan(kEncapHeaderSize),
                                     std::span<const CpfItem>(rr.cpf.items.data(), rr.cpf.count),
                                     rr.interface_handle, rr.timeout);
      check(n == f.data.size());
      check(build_encap_reply(reply, h, h.session, f.data) == kEncapHeaderSize + f.data.size());
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  // A TCP stream: frames one after the other until one is cut or invalid.
  std::span<const uint8_t> stream = in;
  for (int frames = 0; frames < 64; ++frames) {
    const FrameCheck c = check_tcp_frame(stream);
    if (c.state != FrameState::kFrame) break;
    check(c.size >= kEncapHeaderSize && c.size <= stream.size() && c.size <= kEncapMaxFrame);
    EncapFrame f;
    check(parse_encap_frame(stream.first(c.size), &f) == kEncapSuccess);
    encapsulation(f);
    stream = stream.subspan(c.size);
  }

  // The whole input as one datagram on UDP 44818.
  EncapFrame f;
  if (parse_encap_frame(in, &f) == kEncapSuccess) encapsulation(f);

  // As a Message Router request, and its data as each service's.
  message_router(in, 0);
  connection_manager(kSvcForwardOpen, in);
  connection_manager(kSvcLargeForwardOpen, in);
  connection_manager(kSvcForwardClose, in);
  UnconnectedSend u;
  (void)parse_unconnected_send(in, &u);

  // As a class-1 datagram: what decodes encodes back and decodes the same.
  IoDatagram io;
  if (parse_io_datagram(in, &io)) {
    const size_t n = build_io_datagram(reply, io.connection_id, io.encap_sequence, io.cip_sequence, io.payload);
    check(n > 0);
    IoDatagram again;
    check(parse_io_datagram(std::span<const uint8_t>(reply.data(), n), &again));
    check(again.connection_id == io.connection_id && again.encap_sequence == io.encap_sequence &&
          again.cip_sequence == io.cip_sequence && again.payload.size() == io.payload.size());
    uint32_t header;
    std::span<const uint8_t> rest;
    if (split_run_idle(io.payload, &header, &rest)) check(rest.size() + kRunIdleSize == io.payload.size());
  }
  return 0;
}
