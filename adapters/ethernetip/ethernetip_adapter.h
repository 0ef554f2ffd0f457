// The EtherNet/IP adapter without I/O: the device and its
// vx_ethernetip_config_t become the stack's identity, its assemblies and its
// connection points; the stack's hooks (data received, before send,
// settable, connection events, run/idle, Identity resets) and its
// non-volatile data (the QoS file, the TCP/IP values in the network
// settings) are answered here, reaching the core through a vx::CorePort and
// the stack through StackOps.
//
// Assemblies and locks: the assemblies are the images themselves (input
// assembly = the input image's data area, output assembly = the output
// image's data area, configuration assembly = the parameter image after its
// two size bytes), used in place, never copied or converted. The host copies
// whole images under one lock per image, so every access of the stack to an
// assembly's bytes goes through read_assembly / write_assembly, which run it
// under the lock of the image behind the assembly (CorePort::with_*_image).
// Heartbeat assemblies have no data and take no lock.
//
// Telling the host: the hooks only leave the core's events pending (new
// outputs, inputs requested, parameters marked written); raise_events()
// raises them, and the thread that drives the stack calls it once what the
// stack returned (replies, productions) has been sent, so that the bus
// never waits on the host link.
//
// Everything here runs on the thread that drives the stack.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "adapters/core_port.h"
#include "devfiles/ethernetip_plan.h"
#include "model/vx_model.h"
#include "stacks/enip/enip_connections.h"
#include "stacks/enip/enip_objects.h"

namespace vx::ethernetip {

// What the adapter asks of the stack; the stack's engine implements it.
struct StackOps {
  virtual ~StackOps() = default;
  // Closes every I/O connection (each reports its CLOSED event).
  virtual void close_all_connections() = 0;
  // QoS attributes 1..8: 802.1Q tag enable, DSCP PTP event, PTP general,
  // urgent, scheduled, high, low, explicit.
  virtual std::array<uint8_t, 8> qos_values() const = 0;
  virtual void set_qos_values(const std::array<uint8_t, 8>&) = 0;
  // The sockets take the current DSCP values.
  virtual void apply_qos() = 0;
  // Identity extended device status (bits 4..7 of the status word).
  virtual void set_extended_device_status(uint8_t value) = 0;
  // TCP/IP Interface encapsulation inactivity timeout.
  virtual void set_inactivity_timeout(uint16_t seconds) = 0;
  // IPv4 address of the current request's TCP peer, host order; 0 if unknown.
  virtual uint32_t peer_address() const = 0;
  struct TcpIpValues {
    uint32_t config_control = 0;  // bits 0..3: 0 static, 1 BOOTP, 2 DHCP
    uint32_t ip = 0, netmask = 0, gateway = 0, name_server = 0;  // host order (192.168.0.1 == 0xC0A80001)
    std::string host_name;
  };
  virtual TcpIpValues tcpip_values() const = 0;
};

// Failures of the stack's start and of its cyclic pass, for their log lines.
enum class StackFailure : uint8_t { kStackInit, kNetworkInterface, kNetworkHandlerInit, kCyclicHandler };

// The QoS values a stack starts with and goes back to on a reset to the
// initial configuration.
inline constexpr std::array<uint8_t, 8> kQosDefaults = enip::QosObject::kDefaults;
inline constexpr const char* kDefaultQosFile = "./enip_qos.cfg";

class Adapter {
 public:
  // `device` outlives the adapter. The parameter image's size is taken from
  // the port. `qos_file`: where the QoS values are kept (VEXA_QOS_FILE).
  Adapter(const vx_device_t& device, const vx_ethernetip_config_t& config, CorePort& port, StackOps& stack,
          ImageLayout layout, std::string qos_file = kDefaultQosFile);
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Identity: vendor id, device type, product code and revision from the
  // configuration, the device name as product name, the serial number read
  // from the device's text (a 0 is logged and replaced by 1).
  const enip::IdentityObject& identity() const { return identity_; }

  // The assembly ids as used (low 8 bits of the configured ones).
  uint16_t input_id() const { return ids_.input; }
  uint16_t output_id() const { return ids_.output; }
  uint16_t config_id() const { return ids_.config; }
  uint16_t input_only_id() const { return ids_.input_only; }
  uint16_t listen_only_id() const { return ids_.listen_only; }

  // The assemblies to create, in order: input, output, configuration, then
  // the input-only and listen-only heartbeats (only with input data).
  std::vector<AssemblyPlan> assemblies() const;
  // The connection points to configure (index 0 each), in order: exclusive
  // owner (only with output data), then input only and listen only (only
  // with input data).
  std::vector<enip::ConnectionPoint> connection_points() const;

  // False (after an ERROR line naming the configured ids) when two of the
  // assemblies to create share an instance id after the cut to 8 bits, or
  // one has instance 0 (the class itself): the stack could not tell them
  // apart. The start refuses such a configuration.
  bool assembly_ids_valid() const;

  // Runs `access` on the assembly's bytes under the lock of the image they
  // belong to (an empty span for a heartbeat); false, without running it,
  // when the adapter has no such assembly, or (write) when it is the input
  // assembly, which only the host writes. `access` must stay short and must
  // not call back into the adapter or the port.
  bool read_assembly(uint16_t instance, const std::function<void(std::span<const uint8_t>)>& access);
  bool write_assembly(uint16_t instance, const std::function<void(std::span<uint8_t>)>& access);

  // ---- the stack's hooks -------------------------------------------------------
  // New data in an assembly: 0, or -1 (after a WARN line) for an assembly
  // that takes none. The output assembly leaves new outputs pending, the
  // configuration assembly every parameter's mark.
  int after_assembly_data_received(uint16_t instance);
  // About to produce an assembly: leaves inputs requested pending when it
  // is the input assembly. Always true.
  bool before_send(uint16_t instance);
  // An explicit Set of attribute 3 may write the assembly.
  bool assembly_settable(uint16_t instance) const;
  // A connection of the point (output or heartbeat id, input id) opened (0),
  // timed out (1) or closed (2; any other value is handled as closed; the
  // cleared outputs are left pending as new outputs).
  void connection_event(uint16_t output_or_heartbeat, uint16_t input, int event);
  // The O->T run/idle header changed (bit 0: run).
  void run_idle_changed(uint32_t value);
  // Identity Reset type 0 and type 1; both 0.
  int reset_device();
  int reset_to_initial();

  // The core calls the hooks left pending, in this order: every parameter
  // marked written (through param_write with no data: the value is already
  // in the parameter image; the host hears of it once), new outputs, inputs
  // requested. Each once, however often the hooks asked.
  void raise_events();
  bool reset_requested() const { return reset_requested_; }
  bool connected() const { return connected_; }

  // ---- non-volatile data --------------------------------------------------------
  // Reads the QoS file (exactly 8 bytes of valid values) into the stack and
  // writes it back; -1 (stack values untouched) when it cannot be read or is
  // not valid, or when the write-back fails.
  int nv_load();
  // Writes the stack's 8 QoS values to the file (a new file renamed over
  // the old one, owner read and write): 0, or -1 when not all were written.
  int qos_store();
  // Deletes the QoS file: 0, or -1.
  int qos_delete();
  // Post-set callbacks of the QoS (0x48) and TCP/IP Interface (0xF5)
  // classes; `attribute_flags` carries 0x80 for non-volatile attributes.
  int qos_post_set(uint16_t instance, uint8_t attribute, uint8_t attribute_flags, uint8_t service);
  int tcpip_post_set(uint16_t instance, uint8_t attribute, uint8_t attribute_flags, uint8_t service);

  // ---- the thread's start, step by step -----------------------------------------
  // "Wait for network to come up...".
  void log_network_wait() const;
  void log_unique_connection_id(uint16_t id) const;
  // The TCP/IP configuration control the stack starts with: 2 (DHCP) when
  // the network settings say dhcp, else 0.
  static uint32_t start_config_control();
  // The TCP/IP name server the stack starts with: the network settings'
  // (kept in network order), in the stack's host order.
  static uint32_t start_name_server();
  // nv_load, logging the INFO line when it fails; its result.
  int load_nv_data();
  // "EtherNet/IP device configuration:" with vendor id, product code, revision.
  void log_configuration() const;
  // "EtherNet/IP initialized. Waiting for connection.".
  void log_waiting() const;
  // The ERROR line of a failed start step or cyclic pass.
  static void log_failure(StackFailure failure);
  // After each cyclic pass: true (after the reset line) when a reset was
  // requested, so that the thread pauses 50 ms.
  bool pass_done() const;

 private:
  void set_output_status(bool connected);
  bool known_output_point(uint16_t id) const;

  const vx_device_t& device_;
  CorePort& port_;
  StackOps& stack_;
  ImageLayout layout_;
  uint16_t param_data_ = 0;  // parameter image data part (0: none)
  std::string qos_file_;
  enip::IdentityObject identity_;
  AssemblyIds ids_;
  std::array<uint16_t, 5> configured_ids_;  // as configured, in the order of assemblies()
  bool connected_ = false;
  bool reset_requested_ = false;
  bool params_pending_ = false;
  bool new_outputs_pending_ = false;
  bool inputs_wanted_pending_ = false;
};

// The device's serial number text as the Identity takes it: leading white
// space and a '+' skipped, then the leading decimal digits (saturating at
// 0xFFFFFFFF); 0 when there are none.
uint32_t serial_number_of(const std::string& text);

}  // namespace vx::ethernetip
