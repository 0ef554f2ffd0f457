// The EtherNet/IP adapter without I/O: identity, assemblies and connection
// points, the stack's hooks, and the non-volatile QoS and TCP/IP values.
#include "adapters/ethernetip/ethernetip_adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/plat.h"
#include "services/net_settings.h"

namespace vx::ethernetip {

namespace {

// Extended device status values of the Identity.
constexpr uint8_t kExtStatusRun = 6;
constexpr uint8_t kExtStatusIdle = 7;
constexpr uint16_t kInitialInactivityTimeout = 120;
// Bit 7 of a set's attribute flags marks a non-volatile attribute. Only such sets are written to
// the QoS file or to the network settings.
constexpr uint8_t kNonVolatileFlag = 0x80;
constexpr uint32_t kConfigControlDhcp = 2;
// The low four bits of the TCP/IP configuration control value select the method. A method value of
// 2 maps to and from the settings' DHCP flag.
constexpr uint32_t kConfigControlMethodMask = 0x0F;

// Holds the eight QoS values in stack order. nv_load rejects a file whose values fail this check,
// and the stack's values then stay unchanged.
bool qos_values_valid(const std::array<uint8_t, 8>& values) {
  if (values[0] > 1) return false;  // 802.1Q tag enable is a BOOL
  return std::all_of(values.begin() + 1, values.end(), [](uint8_t dscp) { return dscp <= 63; });
}

// Reads exactly `n` bytes, or fewer at the end of the file; -1 on an error.
ssize_t read_up_to(int fd, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buffer + got, n - got);
    // Reads interrupted by a signal are retried. A zero read ends the loop, so a count below `n`
    // means the file ended.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as failure, so the loop cannot spin forever without progress.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

std::string dotted(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

// Host order (192.168.0.1 == 0xC0A80001) to the settings' network order.
uint32_t to_settings_address(uint32_t ip) {
  return net_settings_ipv4(static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                           static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip));
}

// The settings' network order to host order.
uint32_t from_settings_address(uint32_t ip) {
  // Takes the bytes in memory order, so the first stored byte becomes the top byte. This reverses
  // to_settings_address.
  const auto* octets = reinterpret_cast<const uint8_t*>(&ip);
  return uint32_t{octets[0]} << 24 | uint32_t{octets[1]} << 16 | uint32_t{octets[2]} << 8 | octets[3];
}

}  // namespace

// Skips leading spaces and \t..\r, then one optional '+', then reads decimal digits up to the
// first non-digit. The result saturates at UINT32_MAX. Examples: " +0042x" gives 42, "4294967296"
// gives UINT32_MAX, and "-5" or "" gives 0.
uint32_t serial_number_of(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checking after every digit keeps the value below 10 * 2^32, far from overflowing uint64_t.
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

Adapter::Adapter(const vx_device_t& device, const vx_ethernetip_config_t& config, CorePort& port, StackOps& stack,
                 ImageLayout layout, std::string qos_file)
    : device_(device),
      port_(port),
      stack_(stack),
      layout_(layout),
      qos_file_(std::move(qos_file)),
      ids_(assembly_ids_of(config)),
      configured_ids_{config.input_assembly_id, config.output_assembly_id, config.config_assembly_id,
                      config.input_only_assembly_id, config.listen_only_assembly_id} {
  // The output image cannot be shorter than its data area.
  layout_.output_whole = std::max(layout_.output_whole, layout_.output_data);
  port_.with_param_image([&](std::span<uint8_t> image) {
    // param_data_ is the parameter image length without its two size bytes, capped at UINT16_MAX,
    // or 0 for an image of 2 bytes or fewer. It is taken once, here.
    param_data_ = image.size() > 2 ? static_cast<uint16_t>(std::min<size_t>(image.size() - 2, UINT16_MAX)) : 0;
  });

  identity_.vendor_id = config.vendor_id;
  identity_.device_type = config.device_type;
  identity_.product_code = config.product_code;
  identity_.major_revision = config.major_revision;
  identity_.minor_revision = config.minor_revision;
  identity_.product_name = device.name;
  identity_.serial_number = serial_number_of(device.serial_number);
  // This also covers text with no digits, which parses to 0.
  if (identity_.serial_number == 0) {
    vx_log(LOG_TYPE_INFO, "\"0\" is not a valid serial number, \"1\" will be used.\n");
    identity_.serial_number = 1;
  }
}

std::vector<AssemblyPlan> Adapter::assemblies() const { return plan_assemblies(ids_, layout_, param_data_); }

std::vector<enip::ConnectionPoint> Adapter::connection_points() const {
  return plan_connection_points(ids_, layout_);
}

bool Adapter::assembly_ids_valid() const {
  static constexpr const char* kNames[] = {"input", "output", "configuration", "input-only heartbeat",
                                           "listen-only heartbeat"};
  // kNames and configured_ids_ are indexed by the same position as this list, so plan_assemblies
  // must return the assemblies in that order with at most five entries.
  const std::vector<AssemblyPlan> list = assemblies();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].instance == 0) {
      vx_log(LOG_TYPE_ERROR, "EtherNet/IP: the %s assembly id %u is instance 0 in 8 bits, which is the class itself\n",
             kNames[i], unsigned{configured_ids_[i]});
      return false;
    }
    // Each assembly is compared only with the earlier ones. The first clash stops the check, and
    // the log names the earlier assembly first.
    for (size_t j = 0; j < i; ++j) {
      if (list[i].instance == list[j].instance) {
        vx_log(LOG_TYPE_ERROR,
               "EtherNet/IP: the %s assembly id %u and the %s assembly id %u are both instance %u in 8 bits\n",
               kNames[j], unsigned{configured_ids_[j]}, kNames[i], unsigned{configured_ids_[i]},
               unsigned{list[i].instance});
        return false;
      }
    }
  }
  return true;
}

bool Adapter::read_assembly(uint16_t instance, const std::function<void(std::span<const uint8_t>)>& access) {
  if (instance == ids_.input) {
    // Only the input assembly is served from the input image, cut to input_data. Every other
    // instance goes through write_assembly's views, so reads and writes of output, configuration
    // and heartbeats see the same bytes.
    port_.with_input_image([&](std::span<const uint8_t> image) {
      access(image.first(std::min<size_t>(layout_.input_data, image.size())));
    });
    return true;
  }
  return write_assembly(instance, [&](std::span<uint8_t> bytes) { access(bytes); });
}

bool Adapter::write_assembly(uint16_t instance, const std::function<void(std::span<uint8_t>)>& access) {
  // The same order of comparison as the hooks: input (which only the host
  // writes), output, configuration, heartbeats.
  if (instance == ids_.input) return false;
  if (instance == ids_.output) {
    port_.with_output_image([&](std::span<uint8_t> image) {
      access(image.first(std::min<size_t>(layout_.output_data, image.size())));
    });
    return true;
  }
  if (instance == ids_.config) {
    port_.with_param_image([&](std::span<uint8_t> image) {
      // The configuration assembly is the parameter image after its two size bytes, limited to
      // param_data_. The min keeps the view inside an image that may be smaller than it was at
      // construction.
      access(image.size() > 2 ? image.subspan(2, std::min<size_t>(param_data_, image.size() - 2))
                              : std::span<uint8_t>{});
    });
    return true;
  }
  // The heartbeat points exist only when there is input data. They carry no bytes; otherwise the
  // instance is unknown and the call returns false.
  if (layout_.input_data > 0 && (instance == ids_.input_only || instance == ids_.listen_only)) {
    access({});
    return true;
  }
  return false;
}

// Only sets flags and returns 0 for an accepted instance. The host is told later, when
// raise_events runs after the pass has sent its replies.
int Adapter::after_assembly_data_received(uint16_t instance) {
  if (instance == ids_.output) {
    new_outputs_pending_ = true;
    return 0;
  }
  if (instance == ids_.config) {
    params_pending_ = true;
    return 0;
  }
  if (instance == ids_.input_only || instance == ids_.listen_only) return 0;
  vx_log(LOG_TYPE_WARN, "%s %d unhandled assembly id %hu\n", "AfterAssemblyDataReceived", 334, instance);
  return -1;
}

// Always allows the send. Sending the input assembly asks the host for fresh inputs at the next
// raise_events.
bool Adapter::before_send(uint16_t instance) {
  if (instance == ids_.input) inputs_wanted_pending_ = true;
  return true;
}

void Adapter::raise_events() {
  // Each flag is read and cleared in one exchange, so each event is raised at most once per call,
  // in this order: parameters, outputs, inputs.
  if (std::exchange(params_pending_, false)) {
    // Bit length 0 and no data: the value is already in the parameter image
    // (the assembly is its data part); each parameter is only marked written.
    // The host hears of it once, however many parameters there are.
    const size_t slots = std::min<size_t>(device_.n_slots, device_.slots.size());
    for (size_t s = 0; s < slots; ++s) {
      const vx_slot_t& slot = device_.slots[s];
      const size_t params = std::min<size_t>(slot.n_params, slot.params.size());
      for (size_t p = 0; p < params; ++p) {
        port_.param_write(static_cast<uint16_t>(s), static_cast<uint16_t>(p), 0, nullptr);
      }
    }
  }
  if (std::exchange(new_outputs_pending_, false)) port_.signal_new_outputs();
  if (std::exchange(inputs_wanted_pending_, false)) port_.request_inputs();
}

// Only the output assembly with a data area, and the configuration assembly with parameter data,
// accept a set.
bool Adapter::assembly_settable(uint16_t instance) const {
  if (instance == ids_.output && layout_.output_data > 0) return true;
  if (instance == ids_.config && param_data_ > 0) return true;
  return false;
}

bool Adapter::known_output_point(uint16_t id) const {
  return id == ids_.output || id == ids_.input_only || id == ids_.listen_only;
}

void Adapter::connection_event(uint16_t output_or_heartbeat, uint16_t input, int event) {
  // Events 0, 1 and 2 are opened, timed out and closed. Mismatched assembly ids are only logged,
  // and handling goes on.
  const char* name = event == 0 ? "OPENED" : event == 1 ? "TIMED OUT" : event == 2 ? "CLOSED" : "UNKNOWN";
  vx_log(LOG_TYPE_INFO, "Connection %s event\n", name);
  if (!known_output_point(output_or_heartbeat)) {
    vx_log(LOG_TYPE_ERROR, "Unexpected output assembly id %hu (%hhu)\n", output_or_heartbeat,
           static_cast<uint8_t>(ids_.output));
  }
  if (input != ids_.input) {
    vx_log(LOG_TYPE_ERROR, "Unexpected input assembly id %hu (%hhu)\n", input, static_cast<uint8_t>(ids_.input));
  }
  if (event == 0) {
    vx_log(LOG_TYPE_INFO, "Peer address: %s\n", dotted(stack_.peer_address()).c_str());
    // On open, RUNNING is set before the status bytes turn to 1.
    port_.set_running(true);
    connected_ = true;
    set_output_status(true);
    return;
  }
  connected_ = false;
  set_output_status(false);
  port_.set_running(false);
  // Any event other than open zeroes the output data and status, and sets new_outputs_pending_ so
  // the host learns of the cleared outputs at the next raise_events.
  new_outputs_pending_ = true;
}

void Adapter::set_output_status(bool connected) {
  // The output image is the data area followed by status bytes up to output_whole. With
  // output_data 4 and output_whole 6, connecting sets bytes 4..5 to 1, while losing the connection
  // zeroes bytes 0..5. Both bounds are clamped to the image size.
  port_.with_output_image([&](std::span<uint8_t> image) {
    const size_t data = std::min<size_t>(layout_.output_data, image.size());
    const size_t whole = std::min<size_t>(layout_.output_whole, image.size());
    if (!connected) std::fill(image.begin(), image.begin() + data, 0);
    std::fill(image.begin() + data, image.begin() + whole, connected ? 1 : 0);
  });
}

void Adapter::run_idle_changed(uint32_t value) {
  // Bit 0 of the run/idle value selects run (6) or idle (7) as the extended device status.
  stack_.set_extended_device_status((value & 1) != 0 ? kExtStatusRun : kExtStatusIdle);
}

int Adapter::reset_device() {
  stack_.close_all_connections();
  stack_.apply_qos();
  // reset_requested_ is not cleared anywhere here, so pass_done reports it on every later pass.
  reset_requested_ = true;
  return 0;
}

int Adapter::reset_to_initial() {
  stack_.set_inactivity_timeout(kInitialInactivityTimeout);
  // Restores the inactivity timeout and default QoS values before resetting. Deleting the file
  // means the next nv_load fails and the stack keeps these defaults.
  stack_.set_qos_values(kQosDefaults);
  qos_delete();  // no file to delete is fine: the defaults are what a missing file means
  return reset_device();
}

int Adapter::nv_load() {
  const int fd = ::open(qos_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::array<uint8_t, 9> buffer{};  // one more than needed: a longer file is not ours
  const ssize_t got = read_up_to(fd, buffer.data(), buffer.size());
  ::close(fd);
  // Only a file of exactly 8 bytes is accepted. A longer file fills the ninth byte and is
  // rejected.
  if (got != 8) return -1;
  std::array<uint8_t, 8> values{};
  std::copy_n(buffer.begin(), values.size(), values.begin());
  if (!qos_values_valid(values)) return -1;
  stack_.set_qos_values(values);
  // Valid values are written back through qos_store, so the result is that of the rewrite.
  return qos_store();
}

int Adapter::qos_store() {
  const std::array<uint8_t, 8> values = stack_.qos_values();
  // A new file beside the old one, renamed over it once complete: a failed
  // or short write leaves the earlier file (or none), never a partial one.
  std::string temp = qos_file_ + ".XXXXXX";
  // mkstemp replaces the X characters in `temp` in place, which is why the string's writable
  // data() is passed.
  const int fd = ::mkstemp(temp.data());  // created with owner read and write only
  if (fd < 0) return -1;
  bool ok = write_all(fd, values.data(), values.size());
  // fsync runs before the rename so the contents reach storage before the name points at them.
  // `ok` accumulates the results, so close still runs after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), qos_file_.c_str()) == 0) return 0;
  ::unlink(temp.c_str());
  return -1;
}

int Adapter::qos_delete() { return ::unlink(qos_file_.c_str()) == 0 ? 0 : -1; }

int Adapter::qos_post_set(uint16_t, uint8_t, uint8_t attribute_flags, uint8_t) {
  if ((attribute_flags & kNonVolatileFlag) == 0) return 0;
  return qos_store();
}

int Adapter::tcpip_post_set(uint16_t, uint8_t, uint8_t attribute_flags, uint8_t service) {
  // Returns 0 without saving when the attribute is not non-volatile or when bit 7 of `service` is
  // set.
  if ((attribute_flags & kNonVolatileFlag) == 0 || (service & 0x80) != 0) return 0;
  const StackOps::TcpIpValues values = stack_.tcpip_values();
  // Bits 0..3 are the configuration method; bit 4 (DNS enable) is not part of it.
  net_settings_set_dhcp((values.config_control & kConfigControlMethodMask) == kConfigControlDhcp);
  net_settings_set_ipaddr(to_settings_address(values.ip));
  net_settings_set_netmask(to_settings_address(values.netmask));
  net_settings_set_gateway(to_settings_address(values.gateway));
  net_settings_set_nameserver(to_settings_address(values.name_server));
  // The host name is cut to NET_SETTINGS_TEXT_MAX characters before it is stored.
  net_settings_set_hostname(std::string_view(values.host_name).substr(0, NET_SETTINGS_TEXT_MAX));
  return net_settings_save();
}

void Adapter::log_network_wait() const { vx_log(LOG_TYPE_INFO, "Wait for network to come up...\n"); }

void Adapter::log_unique_connection_id(uint16_t id) const {
  vx_log(LOG_TYPE_INFO, "Unique connection id %hu\n", id);
}

// This is the reverse of the mapping in tcpip_post_set: DHCP gives method 2, and anything else
// gives 0.
uint32_t Adapter::start_config_control() { return net_settings_get_dhcp() ? kConfigControlDhcp : 0; }

// Converts the stored name server to the host order the TCP/IP object holds.
uint32_t Adapter::start_name_server() { return from_settings_address(net_settings_get_nameserver()); }

int Adapter::load_nv_data() {
  const int result = nv_load();
  // Any failure, including a missing file, gives this same line, and the stack keeps its current
  // QoS values.
  if (result != 0) vx_log(LOG_TYPE_INFO, "Loading of some NV data failed. Maybe the first start?\n");
  return result;
}

void Adapter::log_configuration() const {
  vx_log(LOG_TYPE_INFO, "EtherNet/IP device configuration:\n");
  vx_log(LOG_TYPE_INFO, "  VendorId:    %hu\n", identity_.vendor_id);
  vx_log(LOG_TYPE_INFO, "  ProductCode: %hu\n", identity_.product_code);
  vx_log(LOG_TYPE_INFO, "  Revision:    %hhu.%hhu\n", identity_.major_revision, identity_.minor_revision);
}

void Adapter::log_waiting() const { vx_log(LOG_TYPE_INFO, "EtherNet/IP initialized. Waiting for connection.\n"); }

void Adapter::log_failure(StackFailure failure) {
  switch (failure) {
    case StackFailure::kStackInit:
      vx_log(LOG_TYPE_ERROR, "Eip - CipStackInit() failed");  // no line end, as the line has always been
      break;
    case StackFailure::kNetworkInterface:
      vx_log(LOG_TYPE_ERROR, "Eip - network if configuration failed\n");
      break;
    case StackFailure::kNetworkHandlerInit:
      vx_log(LOG_TYPE_ERROR, "Eip - NetworkHandlerInitialize() failed\n");
      break;
    case StackFailure::kCyclicHandler:
      vx_log(LOG_TYPE_ERROR, "Error in eip cyclic network handler\n");
      break;
  }
}

bool Adapter::pass_done() const {
  // Returns true once a reset was requested. The thread then pauses after the pass.
  if (!reset_requested_) return false;
  vx_log(LOG_TYPE_INFO, "EtherNet/IP initiating system reset\n");
  return true;
}

}  // namespace vx::ethernetip
