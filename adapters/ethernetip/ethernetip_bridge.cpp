/*
 * Implements StackOps by reading and writing the stack's objects directly, and StackHooks by
 * forwarding each hook to the adapter. application_init builds the stack's assemblies from the
 * adapter's plans over the bytes `bytes_` returns, configures the adapter's connection points and
 * registers post-set callbacks that call straight into the adapter. access_assembly sends every
 * stack access to assembly bytes through the adapter's per-image locks. Stack and adapter must
 * both be set before the stack calls any of these.
 */
#include "adapters/ethernetip/ethernetip_bridge.h"

namespace vx::ethernetip {

void Bridge::close_all_connections() { stack_->close_all_connections(); }

std::array<uint8_t, 8> Bridge::qos_values() const { return stack_->objects().qos.values; }

void Bridge::set_qos_values(const std::array<uint8_t, 8>& values) { stack_->objects().qos.values = values; }

void Bridge::apply_qos() {
  // DSCP explicit for the encapsulation, DSCP scheduled for class-1 I/O.
  const std::array<uint8_t, 8>& values = stack_->objects().qos.values;
  // Attribute n sits at index n-1, so index 7 is explicit and index 4 is scheduled; without a DSCP
  // target set, nothing is applied.
  if (set_dscp_) set_dscp_(values[7], values[4]);
}

void Bridge::set_extended_device_status(uint8_t value) {
  enip::set_extended_device_status(stack_->objects().identity, value);
}

void Bridge::set_inactivity_timeout(uint16_t seconds) { stack_->objects().tcpip.inactivity_timeout_s = seconds; }

uint32_t Bridge::peer_address() const { return stack_->current_peer(); }

StackOps::TcpIpValues Bridge::tcpip_values() const {
  const enip::TcpIpObject& t = stack_->objects().tcpip;
  TcpIpValues v;
  v.config_control = t.config_control;
  v.ip = t.ip;
  v.netmask = t.netmask;
  v.gateway = t.gateway;
  v.name_server = t.name_server;
  v.host_name = t.host_name;
  return v;
}

int Bridge::application_init() {
  for (const AssemblyPlan& plan : adapter_->assemblies()) {
    // Without an AssemblyBytes function every assembly, heartbeat or not, is created over an empty
    // span.
    stack_->create_assembly(plan.instance, bytes_ ? bytes_(plan) : std::span<uint8_t>());
  }
  for (const enip::ConnectionPoint& point : adapter_->connection_points()) {
    stack_->configure_connection_point(point.kind, point.output, point.input, point.config);
  }
  // The callbacks capture the adapter pointer, not the bridge, so the adapter must stay alive for
  // as long as the stack may call them.
  Adapter* adapter = adapter_;
  stack_->register_post_set(
      enip::kClassQos,
      [adapter](uint16_t instance, uint8_t attribute, uint8_t flags, uint8_t service) {
        return adapter->qos_post_set(instance, attribute, flags, service);
      },
      enip::kAttrNonVolatile);
  stack_->register_post_set(
      enip::kClassTcpIp,
      [adapter](uint16_t instance, uint8_t attribute, uint8_t flags, uint8_t service) {
        return adapter->tcpip_post_set(instance, attribute, flags, service);
      },
      enip::kAttrNonVolatile);
  return 0;
}

int Bridge::after_assembly_data_received(uint16_t instance) { return adapter_->after_assembly_data_received(instance); }

bool Bridge::before_send(uint16_t instance) { return adapter_->before_send(instance); }

bool Bridge::assembly_settable(uint16_t instance) { return adapter_->assembly_settable(instance); }

void Bridge::connection_event(uint16_t output, uint16_t input, enip::ConnectionEvent event) {
  // The adapter takes the enum's underlying value as 0 opened, 1 timed out, and anything else
  // closed.
  adapter_->connection_event(output, input, static_cast<int>(event));
}

void Bridge::run_idle_changed(uint32_t value) { adapter_->run_idle_changed(value); }

int Bridge::reset_device() { return adapter_->reset_device(); }

int Bridge::reset_to_initial() { return adapter_->reset_to_initial(); }

void Bridge::access_assembly(uint16_t instance, enip::FunctionRef<void()> access) {
  // Under the lock of the image behind the assembly; the stack already
  // holds the bytes' place, so the span handed over is not needed here.
  bool ran = false;
  // A generic lambda, so the same body fits both the read callback's const span and the write
  // callback's mutable span.
  auto run = [&](auto) {
    ran = true;
    access();
  };
  // Only the input assembly goes through read_assembly, since write_assembly refuses it; every
  // other id may be changed by the stack.
  if (instance == adapter_->input_id()) {
    adapter_->read_assembly(instance, run);
  } else {
    adapter_->write_assembly(instance, run);
  }
  // The adapter returns without calling `run` for an id it does not have, so the stack's access
  // still happens, only without any lock.
  if (!ran) access();  // no image behind it
}

}  // namespace vx::ethernetip
