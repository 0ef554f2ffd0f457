// The EtherNet/IP stack's engine: encapsulation sessions on TCP 44818,
// ListIdentity / ListServices on UDP 44818, explicit messaging through the
// Message Router to the CIP objects and the Connection Manager, and class-1
// I/O on UDP 2222 (enip_connections.h). No sockets, threads or clock: the
// shell hands over what arrived with the time and sends what comes back.
//
// TCP connections are "links", numbered by the shell. Each may hold one
// session. Sessions are limited; when a RegisterSession finds none free, the
// session idle for longest is dropped (its link closed) to make room.
//
// The application configures the stack the way it would configure any
// EtherNet/IP stack: init() with the unique connection id runs its
// application_init hook, which creates the assemblies (used in place) and
// the connection points and registers post-set callbacks; it sets the
// identity and the TCP/IP values through objects().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "stacks/enip/enip_connections.h"
#include "stacks/enip/enip_encap.h"
#include "stacks/enip/enip_function_ref.h"
#include "stacks/enip/enip_objects.h"

namespace enip {

// The application's hooks, all called on the thread that drives the stack.
class StackHooks {
 public:
  virtual ~StackHooks() = default;
  // Inside init(): create assemblies, configure connection points, register
  // post-set callbacks. Non-zero fails init().
  virtual int application_init() = 0;
  // New data landed in an assembly (explicit Set, O->T data, configuration
  // data of a Forward_Open). -1 answers an explicit Set with 0x09.
  virtual int after_assembly_data_received(uint16_t instance) = 0;
  // The assembly is about to be produced; false skips this production.
  virtual bool before_send(uint16_t instance) = 0;
  // Whether an explicit Set of attribute 3 may write the assembly.
  virtual bool assembly_settable(uint16_t instance) = 0;
  virtual void connection_event(uint16_t output, uint16_t input, ConnectionEvent event) = 0;
  virtual void run_idle_changed(uint32_t value) = 0;
  // Identity Reset type 0 and type 1.
  virtual int reset_device() = 0;
  virtual int reset_to_initial() = 0;
  // Once per pass of the stack (every service()).
  virtual void handle_application() {}
  // Runs `access`, which touches the assembly's data, while no other thread
  // may (the images are shared with the host link); `access` calls no hook.
  virtual void access_assembly(uint16_t instance, FunctionRef<void()> access) {
    (void)instance;
    access();
  }
};

// Called after a Set_Attribute_Single took effect on an attribute of the
// class it was registered for: (instance, attribute, the attribute's flags,
// service code). Its result is not looked at.
using PostSetCallback = std::function<int(uint16_t instance, uint8_t attribute, uint8_t flags, uint8_t service)>;
// The flag of attributes whose values are kept across restarts.
constexpr uint8_t kAttrNonVolatile = 0x80;

struct StackLimits {
  size_t max_sessions = 16;
  size_t max_links = 32;  // TCP connections the shell may hand over
  ConnectionLimits connections;
};

struct TcpSend {
  uint32_t link = 0;
  std::span<const uint8_t> data;
};
struct UdpSend {
  uint16_t from_port = kEncapPort;  // the socket to send from: 44818 or 2222
  uint32_t ip = 0;
  uint16_t port = 0;
  std::span<const uint8_t> data;
};
// What a call produced; valid until the next call.
struct StackOutput {
  std::span<const TcpSend> tcp;
  std::span<const uint32_t> close;  // links to close (their sends go first)
  std::span<const UdpSend> udp;
  uint64_t next_deadline_ns = UINT64_MAX;  // when service() must run at the latest
};

class Stack {
 public:
  explicit Stack(StackHooks& hooks, StackLimits limits = {});

  // Starts the stack with its unique connection id; runs application_init.
  // 0 on success.
  int init(uint16_t unique_id, uint64_t now_ns);

  // Where the connection ids the target chooses come from (see
  // enip_connections.h); without one they follow the unique id.
  void set_id_source(Connections::IdSource source) { connections_.set_id_source(std::move(source)); }

  // The CIP objects: identity, QoS, TCP/IP and Ethernet Link values.
  Objects& objects() { return objects_; }
  // An assembly over a buffer that stays the application's.
  bool create_assembly(uint16_t instance, std::span<uint8_t> data);
  bool configure_connection_point(PointKind kind, uint16_t output, uint16_t input, uint16_t config);
  void register_post_set(uint16_t class_id, PostSetCallback callback, uint8_t flags);
  // The interface's address and netmask (host order): ListIdentity's
  // address and the multicast groups.
  void set_interface(uint32_t ip, uint32_t netmask);

  void close_all_connections();
  // IPv4 address of the TCP peer of the request being handled (0 outside one).
  uint32_t current_peer() const { return current_peer_; }
  size_t session_count() const;
  size_t connection_count() const { return connections_.open_count(); }

  StackOutput tcp_opened(uint32_t link, uint32_t peer_ip, uint64_t now_ns);
  StackOutput tcp_received(uint32_t link, std::span<const uint8_t> bytes, uint64_t now_ns);
  // The link is gone (closed by the peer or by the shell); its session ends.
  void tcp_closed(uint32_t link);
  // A datagram on port 44818 or 2222.
  StackOutput udp_received(uint16_t port, std::span<const uint8_t> datagram, uint32_t source_ip, uint16_t source_port,
                           uint64_t now_ns);
  // Productions, time-outs, idle sessions; handle_application.
  StackOutput service(uint64_t now_ns);

 private:
  struct Link {
    uint32_t id = 0;
    uint32_t peer_ip = 0;
    uint32_t session = 0;  // 0: none
    uint64_t last_active_ns = 0;
    std::vector<uint8_t> in;  // bytes of a frame not complete yet
    bool closing = false;
  };
  struct PostSet {
    uint16_t class_id = 0;
    PostSetCallback callback;
    uint8_t flags = 0;
  };
  class ConnectionBridge : public ConnectionHooks {
   public:
    explicit ConnectionBridge(Stack& stack) : stack_(stack) {}
    std::optional<std::span<uint8_t>> assembly(uint16_t instance) override;
    void access_assembly(uint16_t instance, FunctionRef<void()> access) override;
    void data_received(uint16_t instance) override;
    bool before_send(uint16_t instance) override;
    void connection_event(uint16_t output, uint16_t input, ConnectionEvent event) override;
    void run_idle_changed(uint32_t header) override;

   private:
    Stack& stack_;
  };

  Link* find_link(uint32_t id);
  void begin_output();
  StackOutput finish_output(uint64_t now_ns);
  void send_tcp(Link& link, size_t size);
  void close_link(Link& link);
  void handle_frame(Link& link, std::span<const uint8_t> frame, uint64_t now_ns);
  void handle_register(Link& link, const EncapFrame& frame, uint64_t now_ns);
  void handle_rr_data(Link& link, const EncapFrame& frame, uint64_t now_ns);
  // A Message Router request; writes the response to `reply` and returns
  // its size. `depth` guards Unconnected_Send within Unconnected_Send.
  size_t dispatch(std::span<const uint8_t> request, const Link& link, uint16_t to_port, uint64_t now_ns,
                  std::span<uint8_t> reply, std::optional<uint32_t>* multicast_group, int depth = 0);
  size_t object_request(uint8_t service, const Epath& path, std::span<const uint8_t> data, std::span<uint8_t> reply);
  uint8_t attribute_flags(uint16_t class_id, uint8_t attribute) const;
  Identity list_identity() const;
  uint64_t next_deadline_ns() const;

  StackHooks& hooks_;
  StackLimits limits_;
  ConnectionBridge bridge_{*this};
  Connections connections_;
  Objects objects_;
  std::vector<Assembly> assemblies_;
  std::vector<PostSet> post_sets_;
  std::vector<Link> links_;
  uint32_t next_session_ = 0;
  uint32_t current_peer_ = 0;
  uint32_t interface_ip_ = 0;
  bool started_ = false;

  // Output of the current call.
  std::vector<std::vector<uint8_t>> tcp_buffers_;
  std::vector<TcpSend> tcp_sends_;
  std::vector<uint32_t> closes_;
  std::vector<uint8_t> udp_buffer_;
  std::vector<UdpSend> udp_sends_;
  std::vector<uint8_t> reply_;     // a frame being built
  std::vector<uint8_t> mr_reply_;  // a Message Router response being built
  std::vector<uint8_t> rr_body_;   // the common packet format around it
};

}  // namespace enip
