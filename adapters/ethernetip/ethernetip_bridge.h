// The glue between the stack and the adapter: the stack as the adapter sees
// it (StackOps) and the adapter as the stack's hooks (StackHooks). The
// process's thread and the adapter's fuzz target drive the same glue; what
// differs between them (the bytes behind each assembly, the sockets' DSCP)
// comes in as functions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "adapters/ethernetip/ethernetip_adapter.h"
#include "stacks/enip/enip_stack.h"

namespace vx::ethernetip {

class Bridge final : public StackOps, public enip::StackHooks {
 public:
  // The bytes an assembly is (empty for a heartbeat or an empty image).
  using AssemblyBytes = std::function<std::span<uint8_t>(const AssemblyPlan&)>;
  // The sockets take these DSCP values (explicit messages, class-1 I/O).
  using SetDscp = std::function<void(uint8_t explicit_dscp, uint8_t io_dscp)>;

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Both before the stack's init(); the stack's constructor takes the
  // bridge as its hooks, the adapter's as its StackOps.
  void set_stack(enip::Stack* stack) { stack_ = stack; }
  void set_adapter(Adapter* adapter, AssemblyBytes bytes) {
    adapter_ = adapter;
    bytes_ = std::move(bytes);
  }
  // Once the sockets are open; apply_qos() does nothing before.
  void set_dscp_target(SetDscp set_dscp) { set_dscp_ = std::move(set_dscp); }

  // StackOps
  void close_all_connections() override;
  std::array<uint8_t, 8> qos_values() const override;
  void set_qos_values(const std::array<uint8_t, 8>& values) override;
  void apply_qos() override;
  void set_extended_device_status(uint8_t value) override;
  void set_inactivity_timeout(uint16_t seconds) override;
  uint32_t peer_address() const override;
  TcpIpValues tcpip_values() const override;

  // StackHooks. application_init creates the adapter's assemblies over the
  // bytes AssemblyBytes names, configures its connection points and
  // registers the QoS and TCP/IP post-set callbacks.
  int application_init() override;
  int after_assembly_data_received(uint16_t instance) override;
  bool before_send(uint16_t instance) override;
  bool assembly_settable(uint16_t instance) override;
  void connection_event(uint16_t output, uint16_t input, enip::ConnectionEvent event) override;
  void run_idle_changed(uint32_t value) override;
  int reset_device() override;
  int reset_to_initial() override;
  void access_assembly(uint16_t instance, enip::FunctionRef<void()> access) override;

 private:
  enip::Stack* stack_ = nullptr;
  Adapter* adapter_ = nullptr;
  AssemblyBytes bytes_;
  SetDscp set_dscp_;
};

}  // namespace vx::ethernetip
