// Orvo: our PROFINET IO device stack. The device side offers the operations
// and indications the Profinet utility layer (adapters/profinet/pul.h) works
// with; the controller side (orvo_sim.h) plays the PROFINET IO controller:
// connect, expected modules, parameterisation, application ready, cyclic
// data, records, alarms, data status, release and abort, signal LED, reset
// and name/IP assignment. DCP on the wire (orvo_dcp.h) feeds the same
// station-name and IP-suite path as the simulator's assignments.
//
// Threads and locking: every public operation, on either side, takes the
// stack's one recursive lock. Indications are called with that lock held, on
// the thread of the controller call (or DCP frame) that caused them; a
// handler may call the stack's operations again. Handlers must not wait for
// another thread that might itself be waiting for the stack.
//
// The engine keeps no clock, thread or socket of its own: `periodic(now_us)`
// is its time, the persistence of the permanent station name and IP suite
// goes through `Persistence`, and the network interfaces are read through
// `SystemPort` (process implementations: adapters/profinet/profinet_persistence.h,
// stacks/orvo/orvo_platform.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvo {

inline constexpr uint16_t kMaxSlots = 5;          // slot 0 (DAP) to 4
inline constexpr uint16_t kMaxSubslots = 4;       // plugged submodules per slot
inline constexpr uint16_t kMaxPhysicalPorts = 2;
inline constexpr size_t kMaxStationName = 240;
inline constexpr size_t kMaxImRecord = 54;  // data of the longest I&M record, after its block header
inline constexpr uint8_t kIoxsGood = 0x80;
inline constexpr uint8_t kIoxsBad = 0x00;

enum class Direction : uint32_t { kNoIo = 0, kInput = 1, kOutput = 2, kInputOutput = 3 };
enum class Event : uint32_t { kAbort = 0, kStartup = 1, kPrmEnd = 2, kApplRdy = 3, kData = 4 };
enum class ControlCommand : uint32_t { kPrmBegin = 0, kPrmEnd = 1, kAppRdy = 2, kRelease = 3 };

// Error code, error decode, error code 1, error code 2.
using Result = std::array<uint8_t, 4>;

// Data status bits of a controller's cyclic frames.
inline constexpr uint8_t kDataStatusPrimary = 0x01;
inline constexpr uint8_t kDataStatusValid = 0x04;
inline constexpr uint8_t kDataStatusRun = 0x10;
inline constexpr uint8_t kDataStatusNormal = 0x20;
inline constexpr uint8_t kDataStatusIgnore = 0x80;

struct AlarmArgument {  // as handed to the alarm indication and back to the ack (16 bytes)
  uint32_t api = 0;
  uint16_t slot = 0;
  uint16_t subslot = 0;
  uint16_t type = 0;
  uint16_t sequence = 0;
  uint8_t reserved[4] = {};
};
static_assert(sizeof(AlarmArgument) == 16);

struct DiagSource {
  uint32_t api = 0;
  uint16_t slot = 0;
  uint16_t subslot = 0;
  uint16_t channel = 0x8000;  // the whole submodule
  uint8_t io_direction = 0;
  uint8_t usi_type = 0;
};

// The fifteen indications. Each receives `arg` from the configuration first.
// Returning non-zero from connect, read, write, the controls, reset and LED
// refuses; the handler then fills `result`.
struct Indications {
  int (*state)(void* arg, uint32_t arep, Event event) = nullptr;
  int (*connect)(void* arg, uint32_t arep, Result* result) = nullptr;
  int (*release)(void* arg, uint32_t arep, Result* result) = nullptr;
  int (*dcontrol)(void* arg, uint32_t arep, ControlCommand command, Result* result) = nullptr;
  int (*ccontrol_cnf)(void* arg, uint32_t arep, Result* result) = nullptr;
  // Read and write see every record index but those of I&M0 to I&M4
  // (0xAFF0 to 0xAFF4), which the stack serves itself from the
  // configuration (I&M1 to I&M4 as written last, through Persistence).
  // `*data` may be pointed at the handler's own buffer; `*length` holds the
  // controller's maximum on entry and the answer's length on return.
  int (*read)(void* arg, uint32_t arep, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t index,
              uint16_t sequence, uint8_t** data, uint16_t* length, Result* result) = nullptr;
  int (*write)(void* arg, uint32_t arep, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t index,
               uint16_t sequence, uint16_t length, const uint8_t* data, Result* result) = nullptr;
  int (*exp_module)(void* arg, uint32_t api, uint16_t slot, uint32_t module_id) = nullptr;
  int (*exp_submodule)(void* arg, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t module_id,
                       uint32_t submodule_id, Direction direction, uint16_t input_length,
                       uint16_t output_length) = nullptr;
  int (*new_data_status)(void* arg, uint32_t arep, uint32_t crep, uint8_t changes, uint8_t status) = nullptr;
  int (*alarm_ind)(void* arg, uint32_t arep, const AlarmArgument* alarm, uint16_t length, uint16_t usi,
                   const uint8_t* data) = nullptr;
  int (*alarm_cnf)(void* arg, uint32_t arep, const Result* status) = nullptr;
  int (*alarm_ack_cnf)(void* arg, uint32_t arep, int result) = nullptr;
  int (*reset)(void* arg, bool application_reset_mandatory, uint16_t reset_mode) = nullptr;
  int (*signal_led)(void* arg, bool state) = nullptr;
  void* arg = nullptr;
};

struct Im0 {
  uint8_t vendor_id_hi = 0;
  uint8_t vendor_id_lo = 0;
  std::string order_id;       // at most 20 characters
  std::string serial_number;  // at most 16
  uint16_t hw_revision = 0;
  char sw_revision_prefix = 'V';
  uint8_t sw_revision_functional_enhancement = 0;
  uint8_t sw_revision_bug_fix = 0;
  uint8_t sw_revision_internal_change = 0;
  uint16_t revision_counter = 0;
  uint16_t profile_id = 0;
  uint16_t profile_specific_type = 0;
  uint8_t version_major = 1;
  uint8_t version_minor = 1;
  uint16_t supported = 0;  // I&M1..4 bits; only bits of 0x001E are allowed
};

struct PortConfig {
  std::string netif_name;
  uint16_t default_mau_type = 0x0010;
};

// The stack's configuration. The stack refuses (init returns nullptr) a tick
// interval of 0, an empty main interface name, a port count other than 1
// or 2, a minimum device interval outside 1..4096 and I&M bits outside 0x001E.
struct Config {
  uint32_t tick_us = 1000;
  Indications indications;
  Im0 im0;
  std::string im1_function_tag;   // at most 32
  std::string im1_location_tag;   // at most 22
  std::string im2_date;           // "YYYY-MM-DD HH:MM"
  std::string im3_descriptor;     // at most 54
  std::string im4_signature;      // at most 54
  std::array<uint8_t, 4> device_id{};      // vendor hi, vendor lo, device hi, device lo
  std::array<uint8_t, 4> oem_device_id{};
  std::string station_name;  // the default station name, at most 240
  std::string product_name;  // at most 25
  uint16_t min_device_interval = 32;  // in 31.25 us
  bool send_hello = true;
  uint8_t num_physical_ports = 1;
  std::string main_netif_name;
  std::array<PortConfig, kMaxPhysicalPorts> ports{};
  // Host byte order (most significant byte is the first octet).
  uint32_t ip_addr = 0;
  uint32_t ip_mask = 0;
  uint32_t ip_gateway = 0;
  uint32_t worker_priority = 2;
  size_t worker_stack_size = 4096;
};

// Where the permanent station name and IP suite live (the network settings
// file in the process). Addresses in host byte order.
struct IpSuite {
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint32_t gateway = 0;
  bool operator==(const IpSuite&) const = default;
};
class Persistence {
 public:
  virtual ~Persistence() = default;
  // At init: the permanent suite and name (nullopt: none stored).
  virtual std::optional<IpSuite> load_ip() = 0;
  virtual std::optional<std::string> load_station_name() = 0;
  // A permanent assignment: store and write out (may be deferred to a
  // worker). nullopt: the stack has no permanent value of that kind (only
  // the other one was assigned permanently); what is stored for it stays.
  virtual void store(const std::optional<IpSuite>& ip, const std::optional<std::string>& station_name) = 0;
  // Reset to factory: back to defaults, not written out.
  virtual void reset_to_factory() = 0;
  // I&M1 to I&M4 (`number` 1..4) as a controller last wrote them: the
  // record's data after its block header (nullopt: none kept; the stack
  // then answers with the configured values). This persistence keeps none.
  virtual std::optional<std::vector<uint8_t>> load_im(int /*number*/) { return std::nullopt; }
  virtual void store_im(int /*number*/, const std::vector<uint8_t>& /*data*/) {}
};

// What the stack's system port answers about the host.
struct NetifInfo {
  uint32_t address = 0;  // host byte order
  uint32_t netmask = 0;
  uint32_t gateway = 0;
  std::array<uint8_t, 6> mac{};
};
class SystemPort {
 public:
  virtual ~SystemPort() = default;
  virtual std::optional<NetifInfo> netif(const std::string& name) = 0;
  virtual std::optional<std::string> hostname() = 0;
  // Moves interface `name` to `ip` (its address and netmask, and a default
  // route via its gateway when not 0): 0 once the interface carries it,
  // non-zero when it cannot (an address no interface can carry, or the OS
  // refused; the interface then keeps its old address). Blocks for the
  // time the OS takes; the stack never calls it under its lock. This port
  // has no interface to move.
  virtual int set_ipv4(const std::string& /*name*/, const IpSuite& /*ip*/) { return 0; }
};

// The identity DCP answers with, a snapshot.
struct DcpIdentity {
  std::string station_name;
  IpSuite ip;
  bool ip_permanent = false;  // the suite was assigned permanently (or loaded)
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  std::string product_name;  // "type of station"
  uint8_t device_role = 0x01;  // IO device
  std::array<uint8_t, 6> mac{};
};

class Controller;  // orvo_sim.h

class Stack {
 public:
  // nullptr when the configuration is refused. `persistence` and
  // `system_port` must outlive the stack.
  static std::unique_ptr<Stack> init(const Config& config, Persistence& persistence, SystemPort& system_port);
  virtual ~Stack() = default;

  // ---- device side (the PUL) ---------------------------------------------
  // Each returns 0 on success, non-zero on failure.
  virtual int pull_module(uint32_t api, uint16_t slot) = 0;
  virtual int plug_module(uint32_t api, uint16_t slot, uint32_t module_id) = 0;
  virtual int pull_submodule(uint32_t api, uint16_t slot, uint16_t subslot) = 0;
  virtual int plug_submodule(uint32_t api, uint16_t slot, uint16_t subslot, uint32_t module_id,
                             uint32_t submodule_id, Direction direction, uint16_t input_length,
                             uint16_t output_length) = 0;
  // Once per tick.
  virtual int periodic(uint64_t now_us) = 0;
  virtual int set_provider_state(bool run) = 0;
  virtual int input_set_data_and_iops(uint32_t api, uint16_t slot, uint16_t subslot, const uint8_t* data,
                                      uint16_t length, uint8_t iops) = 0;
  virtual int input_get_iocs(uint32_t api, uint16_t slot, uint16_t subslot, uint8_t* iocs) = 0;
  // `*length` holds the buffer's size on entry and the received length on
  // return; `new_flag` tells whether the controller sent data since the
  // last call.
  virtual int output_get_data_and_iops(uint32_t api, uint16_t slot, uint16_t subslot, bool* new_flag,
                                       uint8_t* data, uint16_t* length, uint8_t* iops) = 0;
  virtual int output_set_iocs(uint32_t api, uint16_t slot, uint16_t subslot, uint8_t iocs) = 0;
  virtual int application_ready(uint32_t arep) = 0;
  virtual int alarm_send_ack(uint32_t arep, const AlarmArgument& alarm) = 0;
  virtual int ar_abort(uint32_t arep) = 0;
  virtual int get_ar_error_codes(uint32_t arep, uint16_t* error_class, uint16_t* error_code) = 0;
  virtual int diag_std_add(const DiagSource& source, uint16_t channel_bits, uint16_t severity,
                           uint16_t channel_error_type, uint16_t ext_channel_error_type, uint32_t ext_channel_add_value,
                           uint32_t qualifier) = 0;
  virtual int diag_std_remove(const DiagSource& source, uint16_t channel_error_type,
                              uint16_t ext_channel_error_type) = 0;

  // ---- the system port ------------------------------------------------------
  virtual SystemPort& system_port() = 0;

  // ---- DCP (orvo_dcp.h) and the simulator's assignments ---------------------
  virtual DcpIdentity dcp_identity() = 0;
  // Each returns 0, or non-zero when the value is refused. A new IP suite
  // is first carried out on the main interface (SystemPort::set_ipv4); one
  // the interface cannot take is refused, so the suite the stack answers
  // with is the one in use. Not to be called from an indication.
  virtual int dcp_set_station_name(const std::string& name, bool permanent) = 0;
  virtual int dcp_set_ip(const IpSuite& ip, bool permanent) = 0;
  virtual int dcp_signal() = 0;  // flash: signal LED indications
  virtual int dcp_reset_to_factory(uint16_t reset_mode) = 0;

  // ---- the controller's side (orvo_sim.h) -------------------------------------
  virtual Controller& controller() = 0;
};

}  // namespace orvo
