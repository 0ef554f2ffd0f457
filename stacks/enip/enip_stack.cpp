#include "stacks/enip/enip_stack.h"

#include <algorithm>

#include "stacks/enip/enip_cip.h"
#include "stacks/enip/enip_cm.h"
#include "stacks/enip/enip_cpf.h"
#include "stacks/enip/enip_epath.h"

namespace enip {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
// An explicit reply never needs more than a frame.
constexpr size_t kReplyCapacity = kEncapMaxFrame;
constexpr size_t kMrCapacity = kEncapMaxData - 64;  // room for the CPF around it

}  // namespace

// ---- the connection layer's hooks --------------------------------------------------

std::optional<std::span<uint8_t>> Stack::ConnectionBridge::assembly(uint16_t instance) {
  for (Assembly& a : stack_.assemblies_) {
    if (a.instance == instance) return a.data;
  }
  return std::nullopt;
}

void Stack::ConnectionBridge::access_assembly(uint16_t instance, FunctionRef<void()> access) {
  stack_.hooks_.access_assembly(instance, access);
}

void Stack::ConnectionBridge::data_received(uint16_t instance) {
  (void)stack_.hooks_.after_assembly_data_received(instance);
}

bool Stack::ConnectionBridge::before_send(uint16_t instance) { return stack_.hooks_.before_send(instance); }

void Stack::ConnectionBridge::connection_event(uint16_t output, uint16_t input, ConnectionEvent event) {
  stack_.hooks_.connection_event(output, input, event);
  // With the last I/O connection gone the Identity says so again.
  if (event != ConnectionEvent::kOpened && stack_.connections_.open_count() == 0) {
    set_extended_device_status(stack_.objects_.identity, kExtStatusNoIoConnection);
  }
}

void Stack::ConnectionBridge::run_idle_changed(uint32_t header) { stack_.hooks_.run_idle_changed(header); }

// ---- set-up --------------------------------------------------------------------------

Stack::Stack(StackHooks& hooks, StackLimits limits)
    : hooks_(hooks), limits_(limits), connections_(bridge_, limits.connections) {
  reply_.resize(kReplyCapacity);
  mr_reply_.resize(kMrCapacity);
  udp_buffer_.resize(kReplyCapacity);
  rr_body_.resize(kReplyCapacity);
  links_.reserve(limits_.max_links);
}

int Stack::init(uint16_t unique_id, uint64_t now_ns) {
  (void)now_ns;
  connections_.set_unique_id(unique_id);
  started_ = true;
  return hooks_.application_init();
}

bool Stack::create_assembly(uint16_t instance, std::span<uint8_t> data) {
  if (instance == 0 || std::any_of(assemblies_.begin(), assemblies_.end(),
                                   [instance](const Assembly& a) { return a.instance == instance; })) {
    return false;
  }
  assemblies_.push_back({instance, data, false});
  objects_.assemblies = assemblies_;
  return true;
}

bool Stack::configure_connection_point(PointKind kind, uint16_t output, uint16_t input, uint16_t config) {
  return connections_.configure({kind, output, input, config});
}

void Stack::register_post_set(uint16_t class_id, PostSetCallback callback, uint8_t flags) {
  post_sets_.push_back({class_id, std::move(callback), flags});
}

void Stack::set_interface(uint32_t ip, uint32_t netmask) {
  interface_ip_ = ip;
  connections_.set_local_address(ip, netmask);
}

void Stack::close_all_connections() { connections_.close_all(); }

size_t Stack::session_count() const {
  return static_cast<size_t>(
      std::count_if(links_.begin(), links_.end(), [](const Link& l) { return l.session != 0 && !l.closing; }));
}

// ---- output ---------------------------------------------------------------------------

void Stack::begin_output() {
  tcp_sends_.clear();
  closes_.clear();
  udp_sends_.clear();
  tcp_buffers_.clear();
}

StackOutput Stack::finish_output(uint64_t now_ns) {
  (void)now_ns;
  // Closed links go now; their last replies are already in tcp_sends_.
  links_.erase(std::remove_if(links_.begin(), links_.end(), [](const Link& l) { return l.closing; }), links_.end());
  for (size_t i = 0; i < tcp_sends_.size(); ++i) tcp_sends_[i].data = tcp_buffers_[i];
  StackOutput out;
  out.tcp = tcp_sends_;
  out.close = closes_;
  out.udp = udp_sends_;
  out.next_deadline_ns = next_deadline_ns();
  return out;
}

void Stack::send_tcp(Link& link, size_t size) {
  if (size == 0) return;
  tcp_buffers_.emplace_back(reply_.begin(), reply_.begin() + static_cast<std::ptrdiff_t>(size));
  // The spans are taken once the call ends (the vector may still grow).
  tcp_sends_.push_back({link.id, {}});
}

void Stack::close_link(Link& link) {
  if (link.closing) return;
  link.closing = true;
  closes_.push_back(link.id);
}

uint64_t Stack::next_deadline_ns() const {
  uint64_t next = connections_.next_deadline_ns();
  const uint64_t timeout_ns = uint64_t{objects_.tcpip.inactivity_timeout_s} * kNsPerSecond;
  if (timeout_ns != 0) {
    for (const Link& l : links_) {
      if (l.session != 0) next = std::min(next, l.last_active_ns + timeout_ns);
    }
  }
  return next;
}

Stack::Link* Stack::find_link(uint32_t id) {
  for (Link& l : links_) {
    if (l.id == id && !l.closing) return &l;
  }
  return nullptr;
}

// ---- TCP --------------------------------------------------------------------------------

StackOutput Stack::tcp_opened(uint32_t link, uint32_t peer_ip, uint64_t now_ns) {
  begin_output();
  if (find_link(link) != nullptr || links_.size() >= limits_.max_links) {
    closes_.push_back(link);
  } else {
    Link l;
    l.id = link;
    l.peer_ip = peer_ip;
    l.last_active_ns = now_ns;
    links_.push_back(std::move(l));
  }
  return finish_output(now_ns);
}

void Stack::tcp_closed(uint32_t link) {
  links_.erase(std::remove_if(links_.begin(), links_.end(), [link](const Link& l) { return l.id == link; }),
               links_.end());
}

StackOutput Stack::tcp_received(uint32_t id, std::span<const uint8_t> bytes, uint64_t now_ns) {
  begin_output();
  Link* link = find_link(id);
  if (link == nullptr) {
    closes_.push_back(id);  // not (or no longer) a link of ours
  } else {
    link->in.insert(link->in.end(), bytes.begin(), bytes.end());
    size_t used = 0;
    while (!link->closing) {
      const std::span<const uint8_t> pending(link->in.data() + used, link->in.size() - used);
      const FrameCheck check = check_tcp_frame(pending);
      if (check.state == FrameState::kNeedMore) break;
      if (check.state == FrameState::kInvalid) {
        // The stream cannot be followed any further.
        EncapHeader header;
        parse_encap_header(pending, &header);
        send_tcp(*link, build_encap_error(reply_, header, kEncapInvalidLength));
        close_link(*link);
        break;
      }
      handle_frame(*link, pending.first(check.size), now_ns);
      // handle_frame may have added links' sends but never adds links, so
      // `link` stays valid.
      used += check.size;
    }
    if (!link->closing) link->in.erase(link->in.begin(), link->in.begin() + static_cast<std::ptrdiff_t>(used));
  }
  return finish_output(now_ns);
}

void Stack::handle_frame(Link& link, std::span<const uint8_t> bytes, uint64_t now_ns) {
  EncapFrame frame;
  if (parse_encap_frame(bytes, &frame) != kEncapSuccess) return;  // framing guarantees the length
  if (frame.header.options != 0) return;                           // to be discarded, unanswered
  link.last_active_ns = now_ns;
  current_peer_ = link.peer_ip;
  const EncapHeader& h = frame.header;
  switch (h.command) {
    case kCmdNop:
      break;
    case kCmdListIdentity:
      send_tcp(link, build_list_identity_reply(reply_, h, list_identity()));
      break;
    case kCmdListServices:
      send_tcp(link, build_list_services_reply(reply_, h));
      break;
    case kCmdListInterfaces:
      send_tcp(link, build_list_interfaces_reply(reply_, h));
      break;
    case kCmdRegisterSession:
      handle_register(link, frame, now_ns);
      break;
    case kCmdUnRegisterSession:
      if (h.session != 0 && h.session == link.session) {
        close_link(link);
      } else {
        send_tcp(link, build_encap_error(reply_, h, kEncapInvalidSession));
      }
      break;
    case kCmdSendRRData:
      if (h.session == 0 || h.session != link.session) {
        send_tcp(link, build_encap_error(reply_, h, kEncapInvalidSession));
      } else {
        handle_rr_data(link, frame, now_ns);
      }
      break;
    case kCmdSendUnitData:
      // Connected explicit messages: no class-3 connection is ever opened,
      // so there is nothing such a message could belong to.
      if (h.session == 0 || h.session != link.session) {
        send_tcp(link, build_encap_error(reply_, h, kEncapInvalidSession));
      }
      break;
    default:
      send_tcp(link, build_encap_error(reply_, h, kEncapInvalidCommand));
      break;
  }
  current_peer_ = 0;
}

void Stack::handle_register(Link& link, const EncapFrame& frame, uint64_t now_ns) {
  RegisterSessionRequest request;
  const uint32_t status = parse_register_session(frame.data, &request);
  if (status != kEncapSuccess) {
    send_tcp(link, build_register_session_reply(reply_, frame.header, 0, status));
    return;
  }
  if (link.session != 0) {  // one session per connection
    send_tcp(link, build_encap_error(reply_, frame.header, kEncapInvalidCommand));
    return;
  }
  if (session_count() >= limits_.max_sessions) {
    // Room is made by dropping the session idle for longest.
    Link* oldest = nullptr;
    for (Link& l : links_) {
      if (&l == &link || l.session == 0 || l.closing) continue;
      if (oldest == nullptr || l.last_active_ns < oldest->last_active_ns) oldest = &l;
    }
    if (oldest == nullptr) {
      send_tcp(link, build_register_session_reply(reply_, frame.header, 0, kEncapInsufficientMemory));
      return;
    }
    oldest->session = 0;
    close_link(*oldest);
  }
  do {
    ++next_session_;
  } while (next_session_ == 0 || std::any_of(links_.begin(), links_.end(), [this](const Link& l) {
             return l.session == next_session_;
           }));
  link.session = next_session_;
  link.last_active_ns = now_ns;
  send_tcp(link, build_register_session_reply(reply_, frame.header, link.session));
}

void Stack::handle_rr_data(Link& link, const EncapFrame& frame, uint64_t now_ns) {
  RRData rr;
  uint32_t status = parse_rr_data(frame.data, &rr);
  const CpfItem* data = rr.cpf.find(kItemUnconnectedData);
  if (status == kEncapSuccess && (data == nullptr || rr.cpf.count < 2 || rr.cpf.items[0].type != kItemNullAddress)) {
    status = kEncapIncorrectData;
  }
  if (status != kEncapSuccess) {
    send_tcp(link, build_encap_error(reply_, frame.header, status));
    return;
  }
  uint16_t to_port = IoSend::kIoPortDefault;
  if (const CpfItem* item = rr.cpf.find(kItemSockaddrTO)) {
    Sockaddr address;
    if (parse_sockaddr(item->data, &address) && address.port != 0) to_port = address.port;
  }
  std::optional<uint32_t> group;
  const size_t mr_size = dispatch(data->data, link, to_port, now_ns, mr_reply_, &group);

  uint8_t sockaddr[kSockaddrSize];
  CpfItem items[3] = {{kItemNullAddress, {}}, {kItemUnconnectedData, std::span<const uint8_t>(mr_reply_.data(), mr_size)}};
  size_t count = 2;
  if (group) {
    put_sockaddr(sockaddr, Sockaddr{2, IoSend::kIoPortDefault, *group});
    items[count++] = {kItemSockaddrTO, std::span<const uint8_t>(sockaddr)};
  }
  const size_t body_size = build_rr_data(rr_body_, std::span<const CpfItem>(items, count));
  send_tcp(link,
           build_encap_reply(reply_, frame.header, link.session, std::span<const uint8_t>(rr_body_.data(), body_size)));
}

size_t Stack::dispatch(std::span<const uint8_t> request, const Link& link, uint16_t to_port, uint64_t now_ns,
                       std::span<uint8_t> reply, std::optional<uint32_t>* multicast_group, int depth) {
  MrRequest mr;
  const uint8_t parse_status = parse_mr_request(request, &mr);
  if (parse_status != kCipSuccess) {
    return build_mr_response(reply, request.empty() ? 0 : request[0], parse_status);
  }
  Epath path;
  const uint8_t path_status = parse_epath(mr.path, &path);
  if (path_status != kCipSuccess) return build_mr_response(reply, mr.service, path_status);

  const bool connection_service = mr.service == kSvcForwardOpen || mr.service == kSvcLargeForwardOpen ||
                                  mr.service == kSvcForwardClose || mr.service == kSvcUnconnectedSend;
  if (path.class_id == kClassConnectionManager && connection_service) {
    // The connection services belong to instance 1; attribute services on
    // the class and its instance go to the object as for any other class.
    if (path.instance != 1u) return build_mr_response(reply, mr.service, kCipObjectDoesNotExist);
    switch (mr.service) {
      case kSvcForwardOpen:
      case kSvcLargeForwardOpen: {
        ForwardOpen q;
        const CipStatus status = parse_forward_open(mr.data, mr.service == kSvcLargeForwardOpen, &q);
        if (!status.ok()) return build_forward_open_failure(reply, q, status);
        // Keys are checked against the Identity as the application set it.
        const IdentityObject& id = objects_.identity;
        connections_.set_identity({id.vendor_id, id.device_type, id.product_code, id.major_revision,
                                   id.minor_revision});
        const Connections::OpenResult r = connections_.forward_open(q, link.peer_ip, to_port, now_ns, reply);
        *multicast_group = r.multicast_group;
        return r.size;
      }
      case kSvcForwardClose: {
        ForwardClose q;
        const CipStatus status = parse_forward_close(mr.data, &q);
        if (!status.ok()) return build_forward_close_failure(reply, q, status);
        return connections_.forward_close(q, link.peer_ip, reply);
      }
      case kSvcUnconnectedSend: {
        UnconnectedSend send;
        const uint8_t status = parse_unconnected_send(mr.data, &send);
        // The embedded request is answered as if it had come on its own; an
        // Unconnected_Send inside one is not taken.
        if (status != kCipSuccess || depth > 0) {
          return build_mr_response(reply, mr.service, status != kCipSuccess ? status : kCipPathDestinationUnknown);
        }
        return dispatch(send.request, link, to_port, now_ns, reply, multicast_group, depth + 1);
      }
      default:
        break;
    }
  }
  return object_request(mr.service, path, mr.data, reply);
}

size_t Stack::object_request(uint8_t service, const Epath& path, std::span<const uint8_t> data,
                             std::span<uint8_t> reply) {
  const bool assembly = path.class_id == kClassAssembly && path.instance && *path.instance != 0;
  const uint16_t instance = static_cast<uint16_t>(path.instance.value_or(0));
  if (assembly && service == kSvcSetAttributeSingle) {
    for (Assembly& a : assemblies_) {
      if (a.instance == *path.instance) a.settable = hooks_.assembly_settable(a.instance);
    }
  }
  // The data goes behind the response header (4 bytes, no additional status).
  constexpr size_t kHeader = 4;
  if (reply.size() < kHeader) return 0;
  const std::span<uint8_t> data_out = reply.subspan(kHeader);
  ObjectResult result;
  if (assembly) {
    hooks_.access_assembly(instance, [&] { result = execute_object_request(objects_, service, path, data, data_out); });
  } else {
    result = execute_object_request(objects_, service, path, data, data_out);
  }
  uint8_t status = result.status;
  if (result.written && path.class_id && path.attribute) {
    const uint16_t class_id = static_cast<uint16_t>(*path.class_id);
    const uint8_t attribute = static_cast<uint8_t>(*path.attribute);
    if (class_id == kClassAssembly && hooks_.after_assembly_data_received(instance) != 0) {
      status = kCipInvalidAttributeValue;
    }
    const uint8_t flags = attribute_flags(class_id, attribute);
    for (const PostSet& p : post_sets_) {
      if (p.class_id == class_id && (p.flags == 0 || (flags & p.flags) != 0)) {
        (void)p.callback(instance, attribute, flags, service);
      }
    }
  }
  if (result.reset) {
    if (*result.reset == 0) {
      (void)hooks_.reset_device();
    } else {
      (void)hooks_.reset_to_initial();
    }
  }
  reply[0] = static_cast<uint8_t>(service | kSvcReplyFlag);
  reply[1] = 0;
  reply[2] = status;
  reply[3] = 0;
  return kHeader + (status == kCipSuccess ? result.size : 0);
}

uint8_t Stack::attribute_flags(uint16_t class_id, uint8_t attribute) const {
  // Values kept across restarts: every QoS value; the TCP/IP Interface's
  // configuration control, interface configuration, host name and
  // encapsulation inactivity time-out.
  if (class_id == kClassQos && attribute >= 1 && attribute <= 8) return kAttrNonVolatile;
  if (class_id == kClassTcpIp && (attribute == 3 || attribute == 5 || attribute == 6 || attribute == 13)) {
    return kAttrNonVolatile;
  }
  return 0;
}

Identity Stack::list_identity() const {
  Identity id;
  const IdentityObject& o = objects_.identity;
  id.ip = interface_ip_ != 0 ? interface_ip_ : objects_.tcpip.ip;
  id.vendor_id = o.vendor_id;
  id.device_type = o.device_type;
  id.product_code = o.product_code;
  id.major_revision = o.major_revision;
  id.minor_revision = o.minor_revision;
  id.status = o.status;
  id.serial_number = o.serial_number;
  id.product_name = o.product_name;
  id.state = o.state;
  return id;
}

// ---- UDP and time -----------------------------------------------------------------------

StackOutput Stack::udp_received(uint16_t port, std::span<const uint8_t> datagram, uint32_t source_ip,
                                uint16_t source_port, uint64_t now_ns) {
  begin_output();
  if (port == IoSend::kIoPortDefault) {
    connections_.receive(datagram, source_ip, now_ns);
  } else if (port == kEncapPort) {
    // Only the discovery commands are answered on UDP; anything else
    // (broadcasts included) goes unanswered rather than risk a storm.
    EncapFrame frame;
    if (parse_encap_frame(datagram, &frame) == kEncapSuccess && frame.header.options == 0) {
      size_t size = 0;
      if (frame.header.command == kCmdListIdentity) {
        size = build_list_identity_reply(udp_buffer_, frame.header, list_identity());
      } else if (frame.header.command == kCmdListServices) {
        size = build_list_services_reply(udp_buffer_, frame.header);
      } else if (frame.header.command == kCmdListInterfaces) {
        size = build_list_interfaces_reply(udp_buffer_, frame.header);
      }
      if (size > 0) udp_sends_.push_back({kEncapPort, source_ip, source_port, std::span<const uint8_t>(udp_buffer_.data(), size)});
    }
  }
  return finish_output(now_ns);
}

StackOutput Stack::service(uint64_t now_ns) {
  begin_output();
  hooks_.handle_application();
  // Sessions silent for longer than the encapsulation inactivity time-out
  // are dropped with their connection.
  const uint64_t timeout_ns = uint64_t{objects_.tcpip.inactivity_timeout_s} * kNsPerSecond;
  if (timeout_ns != 0) {
    for (Link& l : links_) {
      if (l.session != 0 && now_ns >= l.last_active_ns && now_ns - l.last_active_ns >= timeout_ns) close_link(l);
    }
  }
  for (const IoSend& s : connections_.service(now_ns)) {
    udp_sends_.push_back({IoSend::kIoPortDefault, s.ip, s.port, s.data});
  }
  return finish_output(now_ns);
}

}  // namespace enip
