// The Orvo stack: one object plays both the device (orvo::Stack) and the
// controller that connects to it (orvo::Controller). There is no wire
// between the two: a controller call runs the device's indications at once
// on the caller's thread, under the stack's one recursive lock.
//
// Indications may call back into the stack (the PUL plugs modules from the
// expected-module indication and sets its initial data from the PRMEND
// state). So every state change happens before the indication that reports
// it, and after an indication the code re-checks that the AR it was working
// on is still the current one.
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "stacks/orvo/orvo.h"
#include "stacks/orvo/orvo_im.h"
#include "stacks/orvo/orvo_names.h"
#include "stacks/orvo/orvo_sim.h"

namespace orvo {
namespace {

// Marks an Ar that has no endpoint yet. next_arep never hands this value out.
constexpr uint32_t kNoAr = 0xFFFFFFFF;
constexpr uint16_t kMaxIoData = 1440;    // bytes of one submodule's cyclic data
constexpr size_t kMaxExpected = 64;      // expected submodules in one connect
constexpr size_t kMaxPendingAlarms = 8;  // controller alarms waiting for the device's ack
constexpr size_t kMaxDeviceAlarms = 64;  // device alarms waiting for the controller
constexpr size_t kMaxDiagnoses = 32;     // standard diagnosis entries kept
constexpr size_t kMaxAlarmData = 1432;
constexpr size_t kErrorHistory = 8;  // ended ARs whose error codes are kept
// Every new Ar starts with these four status bits set, until the controller sends datastatus.
constexpr uint8_t kInitialDataStatus = kDataStatusPrimary | kDataStatusValid | kDataStatusRun | kDataStatusNormal;
constexpr int kSignalFlashes = 3;  // one Set Signal: on/off three times

// Abort reasons (error class 0xFD, real-time acyclic protocol).
constexpr uint16_t kErrorClassRta = 0xFD;
constexpr uint16_t kAbortDeviceRequest = 0x0E;  // the device application aborted the AR
constexpr uint16_t kAbortReleased = 15;
constexpr uint16_t kAbortNameChanged = 31;
constexpr uint16_t kAbortFactoryReset = 32;

// Results the stack gives on its own (not from an indication).
constexpr Result kConnectBusy{0xDB, 0x81, 0x40, 0x04};      // out of AR resources
constexpr Result kConnectTooLarge{0xDB, 0x81, 0x40, 0x02};  // expected list too large
constexpr Result kReadNoAr{0xDE, 0x80, 0xB5, 0x00};         // state conflict
constexpr Result kWriteNoAr{0xDF, 0x80, 0xB5, 0x00};
constexpr Result kWriteTooLarge{0xDF, 0x80, 0xB8, 0x00};  // invalid length
constexpr Result kReadNoIndex{0xDE, 0x80, 0xB0, 0x00};     // invalid index
constexpr Result kReadNoSubslot{0xDE, 0x80, 0xB2, 0x00};   // invalid slot/subslot
constexpr Result kWriteNoIndex{0xDF, 0x80, 0xB0, 0x00};
constexpr Result kWriteNoSubslot{0xDF, 0x80, 0xB2, 0x00};
constexpr Result kWriteDenied{0xDF, 0x80, 0xB6, 0x00};    // access denied: I&M0 is read-only
constexpr Result kWriteBadBlock{0xDF, 0x80, 0xB8, 0x00};  // not one block of the record's type and length

// The states advance only in order: Startup, then PrmEnd through prm_end(), Ready through
// application_ready(), and Data through ccontrol_confirm().
enum class ArState { kStartup, kPrmEnd, kReady, kData };

// number is the subslot number, independent of the entry's position in the table. The device sets
// input and input_iops, the controller sets input_iocs, output and output_iops, and the device
// sets output_iocs. output_new is set by each controller write and cleared when the device reads
// the outputs.
struct Subslot {
  bool used = false;
  uint16_t number = 0;
  uint32_t module_id = 0;
  uint32_t submodule_id = 0;
  Direction direction = Direction::kNoIo;
  uint16_t input_length = 0;
  uint16_t output_length = 0;
  // Device to controller.
  std::vector<uint8_t> input;
  uint8_t input_iops = kIoxsBad;
  uint8_t input_iocs = kIoxsBad;  // from the controller
  uint64_t input_updated_us = 0;
  uint32_t input_updates = 0;
  // Controller to device.
  std::vector<uint8_t> output;
  uint8_t output_iops = kIoxsBad;  // from the controller
  uint8_t output_iocs = kIoxsBad;
  bool output_new = false;
};

// Unplugging a module resets the whole Slot, so its subslot entries are dropped with it.
struct Slot {
  bool plugged = false;
  uint32_t module_id = 0;
  std::array<Subslot, kMaxSubslots> subslots{};
};

struct Diagnosis {
  DiagSource source;
  uint16_t channel_error_type = 0;
  uint16_t ext_channel_error_type = 0;
};

// record_sequence is incremented on each read or write that reaches an indication, and
// alarm_sequence wraps within 11 bits. untaken holds alarms not yet fetched by the controller.
// unconfirmed counts alarms not yet confirmed, and take_device_alarms leaves it unchanged.
struct Ar {
  uint32_t arep = kNoAr;
  ArState state = ArState::kStartup;
  uint8_t data_status = kInitialDataStatus;
  uint16_t record_sequence = 0;
  uint16_t alarm_sequence = 0;
  std::deque<AlarmArgument> pending_alarms;  // sent, not yet acknowledged by the device
  std::vector<DeviceAlarm> untaken;          // not yet taken by the controller
  size_t unconfirmed = 0;                    // device alarms the controller has not confirmed
};

// Allows only bits 1 to 4 in im0.supported, one bit per I&M1..4 as im_supported reads them. For
// example, 0x06 enables I&M1 and I&M2, and 0x01 fails.
bool config_ok(const Config& c) {
  return c.tick_us != 0 && !c.main_netif_name.empty() && (c.num_physical_ports == 1 || c.num_physical_ports == 2) &&
         c.min_device_interval >= 1 && c.min_device_interval <= 4096 && (c.im0.supported & ~0x001Eu) == 0;
}

// The lengths must match the direction. For example, an input submodule must have output_length 0,
// and a no-IO submodule must have both lengths at 0.
bool direction_fits(Direction direction, uint16_t input_length, uint16_t output_length) {
  switch (direction) {
    case Direction::kNoIo:
      return input_length == 0 && output_length == 0;
    case Direction::kInput:
      return output_length == 0;
    case Direction::kOutput:
      return input_length == 0;
    case Direction::kInputOutput:
      return true;
  }
  return false;
}

class OrvoStack final : public Stack, public Controller {
 public:
  // An invalid configured IP suite becomes the zero suite. For I&M1..4, a stored record is used
  // only when it has exactly the expected size; otherwise the configured record is used. A stored
  // permanent IP suite is always remembered as permanent_ip_, but it becomes the suite in use only
  // if the interface already has it or accepts it.
  OrvoStack(const Config& config, Persistence& persistence, SystemPort& system_port)
      : config_(config), ind_(config.indications), persistence_(persistence), system_port_(system_port) {
    ip_ = IpSuite{config.ip_addr, config.ip_mask, config.ip_gateway};
    if (!ip_suite_valid(ip_)) ip_ = IpSuite{};
    im0_data_ = im::im0_data(config.im0);
    for (int n = 1; n < im::kRecords; ++n) {
      const auto kept = persistence_.load_im(n);
      im_data_[n] = kept && kept->size() == im::data_size(n) ? *kept : im::configured_data(config, n);
    }
    // The stored permanent suite is the one to use: the interface is moved
    // to it (it keeps its own when it cannot take it).
    if (auto stored = persistence_.load_ip(); stored && ip_suite_valid(*stored) && stored->address != 0) {
      permanent_ip_ = *stored;
      if (*stored == ip_ || system_port_.set_ipv4(config.main_netif_name, *stored) == 0) {
        ip_ = *stored;
        ip_is_permanent_ = true;
      }
    }
    if (auto stored = persistence_.load_station_name(); stored && !stored->empty() && station_name_valid(*stored)) {
      station_name_ = *stored;
      permanent_name_ = *stored;
    } else if (station_name_valid(config.station_name)) {
      station_name_ = config.station_name;
    }
  }

  // ---- device side -----------------------------------------------------------
  int pull_module(uint32_t api, uint16_t slot) override {
    std::lock_guard lock(mutex_);
    // Only API 0 exists. Unplugging resets the Slot, which discards its subslots and their data.
    if (api != 0 || slot >= kMaxSlots || !slots_[slot].plugged) return -1;
    slots_[slot] = Slot{};
    return 0;
  }

  int plug_module(uint32_t api, uint16_t slot, uint32_t module_id) override {
    std::lock_guard lock(mutex_);
    // Plugging into an occupied slot fails. The slot must be pulled first.
    if (api != 0 || slot >= kMaxSlots || slots_[slot].plugged) return -1;
    slots_[slot] = Slot{};
    slots_[slot].plugged = true;
    slots_[slot].module_id = module_id;
    return 0;
  }

  int pull_submodule(uint32_t api, uint16_t slot, uint16_t subslot) override {
    std::lock_guard lock(mutex_);
    Subslot* sub = find(api, slot, subslot);
    if (sub == nullptr) return -1;
    *sub = Subslot{};
    return 0;
  }

  int plug_submodule(uint32_t api, uint16_t slot, uint16_t subslot, uint32_t module_id, uint32_t submodule_id,
                     Direction direction, uint16_t input_length, uint16_t output_length) override {
    std::lock_guard lock(mutex_);
    // Subslot 0 is refused, and so is a module id other than the plugged module's. A subslot
    // number that is already used is refused as a duplicate. The entry takes the first free place
    // in the table, and its data buffers start as zeros of the declared lengths.
    if (api != 0 || slot >= kMaxSlots || subslot == 0 || !slots_[slot].plugged) return -1;
    if (slots_[slot].module_id != module_id || find(api, slot, subslot) != nullptr) return -1;
    if (static_cast<uint32_t>(direction) > 3 || !direction_fits(direction, input_length, output_length)) return -1;
    if (input_length > kMaxIoData || output_length > kMaxIoData) return -1;
    for (Subslot& sub : slots_[slot].subslots) {
      if (sub.used) continue;
      sub = Subslot{};
      sub.used = true;
      sub.number = subslot;
      sub.module_id = module_id;
      sub.submodule_id = submodule_id;
      sub.direction = direction;
      sub.input_length = input_length;
      sub.output_length = output_length;
      sub.input.assign(input_length, 0);
      sub.output.assign(output_length, 0);
      return 0;
    }
    return -1;  // the slot's subslot table is full
  }

  int periodic(uint64_t now_us) override {
    std::lock_guard lock(mutex_);
    // Only records the time, which is used to stamp input updates.
    now_us_ = now_us;
    return 0;
  }

  int set_provider_state(bool run) override {
    std::lock_guard lock(mutex_);
    provider_run_ = run;
    return 0;
  }

  int input_set_data_and_iops(uint32_t api, uint16_t slot, uint16_t subslot, const uint8_t* data, uint16_t length,
                              uint8_t iops) override {
    std::lock_guard lock(mutex_);
    Subslot* sub = find(api, slot, subslot);
    // The length must equal the declared input length exactly. A null data pointer is allowed only
    // for a length of 0.
    if (sub == nullptr || length != sub->input_length || (length > 0 && data == nullptr)) return -1;
    std::copy(data, data + length, sub->input.begin());
    sub->input_iops = iops;
    sub->input_updated_us = now_us_;
    ++sub->input_updates;
    return 0;
  }

  int input_get_iocs(uint32_t api, uint16_t slot, uint16_t subslot, uint8_t* iocs) override {
    std::lock_guard lock(mutex_);
    Subslot* sub = find(api, slot, subslot);
    if (sub == nullptr || iocs == nullptr) return -1;
    *iocs = sub->input_iocs;
    return 0;
  }

  int output_get_data_and_iops(uint32_t api, uint16_t slot, uint16_t subslot, bool* new_flag, uint8_t* data,
                               uint16_t* length, uint8_t* iops) override {
    std::lock_guard lock(mutex_);
    Subslot* sub = find(api, slot, subslot);
    if (sub == nullptr || length == nullptr) return -1;
    // On entry *length is the caller's capacity, and on exit it is the number of bytes copied.
    // Clearing output_new after the read means each controller write is reported as new only once.
    if (sub->output.size() > *length || (!sub->output.empty() && data == nullptr)) return -1;
    std::copy(sub->output.begin(), sub->output.end(), data);
    *length = static_cast<uint16_t>(sub->output.size());
    if (new_flag != nullptr) *new_flag = sub->output_new;
    if (iops != nullptr) *iops = sub->output_iops;
    sub->output_new = false;
    return 0;
  }

  int output_set_iocs(uint32_t api, uint16_t slot, uint16_t subslot, uint8_t iocs) override {
    std::lock_guard lock(mutex_);
    Subslot* sub = find(api, slot, subslot);
    if (sub == nullptr) return -1;
    sub->output_iocs = iocs;
    return 0;
  }

  int application_ready(uint32_t arep) override {
    std::lock_guard lock(mutex_);
    // Refused in Startup. In Ready or Data the call succeeds without changing anything, so a
    // repeated call is harmless.
    if (!ar_ || ar_->arep != arep || ar_->state == ArState::kStartup) return -1;
    if (ar_->state == ArState::kPrmEnd) ar_->state = ArState::kReady;
    return 0;
  }

  int alarm_send_ack(uint32_t arep, const AlarmArgument& alarm) override {
    std::lock_guard lock(mutex_);
    if (!ar_ || ar_->arep != arep) return -1;
    auto& pending = ar_->pending_alarms;
    // The ack must match api, slot, subslot, type and sequence. Only the first matching pending
    // alarm is removed and counted.
    auto it = std::find_if(pending.begin(), pending.end(), [&](const AlarmArgument& a) {
      return a.api == alarm.api && a.slot == alarm.slot && a.subslot == alarm.subslot && a.type == alarm.type &&
             a.sequence == alarm.sequence;
    });
    if (it == pending.end()) return -1;
    pending.erase(it);
    ++alarm_acks_;
    if (ind_.alarm_ack_cnf != nullptr) ind_.alarm_ack_cnf(ind_.arg, arep, 0);
    return 0;
  }

  int ar_abort(uint32_t arep) override {
    std::lock_guard lock(mutex_);
    if (!ar_ || ar_->arep != arep) return -1;
    end_ar(kErrorClassRta, kAbortDeviceRequest);
    return 0;
  }

  int get_ar_error_codes(uint32_t arep, uint16_t* error_class, uint16_t* error_code) override {
    std::lock_guard lock(mutex_);
    if (error_class == nullptr || error_code == nullptr) return -1;
    // Searches from the newest entry, so if an arep was reused the most recent AR's codes are
    // returned.
    for (auto it = ended_.rbegin(); it != ended_.rend(); ++it) {
      if (it->arep != arep) continue;
      *error_class = it->error_class;
      *error_code = it->error_code;
      return 0;
    }
    return -1;
  }

  int diag_std_add(const DiagSource& source, uint16_t /*channel_bits*/, uint16_t severity, uint16_t channel_error_type,
                   uint16_t ext_channel_error_type, uint32_t /*ext_channel_add_value*/,
                   uint32_t /*qualifier*/) override {
    std::lock_guard lock(mutex_);
    // Needs an AR and a plugged submodule. An identical diagnosis that is already stored is not
    // added again, but it still raises another appear alarm.
    if (!ar_ || find(source.api, source.slot, source.subslot) == nullptr) return -1;
    if (ar_->unconfirmed >= kMaxDeviceAlarms) return -1;
    auto it = find_diagnosis(source, channel_error_type, ext_channel_error_type);
    if (it == diagnoses_.end()) {
      if (diagnoses_.size() >= kMaxDiagnoses) return -1;
      diagnoses_.push_back(Diagnosis{source, channel_error_type, ext_channel_error_type});
    }
    device_alarm(DeviceAlarm{true, source, severity, channel_error_type, ext_channel_error_type});
    return 0;
  }

  int diag_std_remove(const DiagSource& source, uint16_t channel_error_type, uint16_t ext_channel_error_type) override {
    std::lock_guard lock(mutex_);
    if (!ar_ || ar_->unconfirmed >= kMaxDeviceAlarms) return -1;
    auto it = find_diagnosis(source, channel_error_type, ext_channel_error_type);
    // Only a stored diagnosis can be removed, so a disappear alarm always follows an earlier
    // appear.
    if (it == diagnoses_.end()) return -1;
    diagnoses_.erase(it);
    device_alarm(DeviceAlarm{false, source, 0, channel_error_type, ext_channel_error_type});
    return 0;
  }

  SystemPort& system_port() override {
    std::lock_guard lock(mutex_);
    return system_port_;
  }

  // ---- DCP and the simulator's assignments ---------------------------------------
  DcpIdentity dcp_identity() override {
    std::lock_guard lock(mutex_);
    DcpIdentity id;
    id.station_name = station_name_;
    id.ip = ip_;
    id.ip_permanent = ip_is_permanent_;
    // Both ids are read big-endian from the four device_id bytes. For example, {0x01, 0x2A, 0x00,
    // 0x05} gives vendor 0x012A and device 0x0005.
    id.vendor_id = static_cast<uint16_t>(config_.device_id[0] << 8 | config_.device_id[1]);
    id.device_id = static_cast<uint16_t>(config_.device_id[2] << 8 | config_.device_id[3]);
    id.product_name = config_.product_name;
    id.device_role = 0x01;
    // The MAC is looked up on each call until a lookup succeeds, and is cached from then on.
    if (!mac_) {
      if (auto netif = system_port_.netif(config_.main_netif_name)) mac_ = netif->mac;
    }
    if (mac_) id.mac = *mac_;
    return id;
  }

  int dcp_set_station_name(const std::string& name, bool permanent) override {
    std::lock_guard lock(mutex_);
    if (!station_name_valid(name)) return -1;
    // A temporary name also takes effect at once. A permanent one is stored together with the
    // current permanent IP suite. Only an actual change ends a running AR.
    const bool changed = name != station_name_;
    station_name_ = name;
    if (permanent) {
      permanent_name_ = name;
      persistence_.store(permanent_ip_, name);
    }
    if (changed && ar_) end_ar(kErrorClassRta, kAbortNameChanged);
    return 0;
  }

  int dcp_set_ip(const IpSuite& ip, bool permanent) override {
    // One change at a time; the interface is moved outside the stack's lock,
    // so cyclic data and records go on meanwhile.
    std::lock_guard change(ip_change_mutex_);
    // ip_change_mutex_ is taken first and is held across the interface change, so two changes
    // cannot interleave. mutex_ is released while set_ipv4 runs. A suite equal to the current one
    // skips the interface but still updates its permanence.
    bool move = false;
    {
      std::lock_guard lock(mutex_);
      if (!ip_suite_valid(ip)) return -1;
      move = ip != ip_;
    }
    if (move && system_port_.set_ipv4(config_.main_netif_name, ip) != 0) return -1;
    std::lock_guard lock(mutex_);
    ip_ = ip;
    ip_is_permanent_ = permanent;
    if (permanent) {
      permanent_ip_ = ip;
      persistence_.store(ip, permanent_name_);
    }
    return 0;
  }

  int dcp_signal() override {
    std::lock_guard lock(mutex_);
    if (ind_.signal_led == nullptr) return -1;
    int result = 0;
    // Always makes all three on/off pairs, even after a failure, and reports -1 if any call
    // failed.
    for (int i = 0; i < kSignalFlashes; ++i) {
      if (ind_.signal_led(ind_.arg, true) != 0) result = -1;
      if (ind_.signal_led(ind_.arg, false) != 0) result = -1;
    }
    return result;
  }

  // A DCP reset never marks the application reset as mandatory.
  int dcp_reset_to_factory(uint16_t reset_mode) override {
    std::lock_guard lock(mutex_);
    return reset_path(false, reset_mode);
  }

  Controller& controller() override {
    std::lock_guard lock(mutex_);
    return *this;
  }

  // ---- controller side ---------------------------------------------------------------
  ConnectOutcome connect(const std::vector<ExpectedSubmodule>& expected) override {
    std::lock_guard lock(mutex_);
    ConnectOutcome outcome;
    if (ar_) {
      outcome.result = kConnectBusy;
      return outcome;
    }
    if (expected.size() > kMaxExpected) {
      outcome.result = kConnectTooLarge;
      return outcome;
    }
    // The arep is drawn before the connect indication, so even a refused connect uses up a number.
    const uint32_t arep = next_arep();
    outcome.arep = arep;
    if (ind_.connect != nullptr) {
      Result result{};
      if (ind_.connect(ind_.arg, arep, &result) != 0) {
        outcome.result = result;
        return outcome;
      }
    }
    // The indication can re-enter the stack. An AR created meanwhile makes this one busy.
    if (ar_) {  // a handler connected meanwhile
      outcome.result = kConnectBusy;
      return outcome;
    }
    ar_.emplace();
    ar_->arep = arep;
    // Each connect bumps the generation, so ar_alive catches an AR that an indication ended, or
    // ended and replaced.
    const uint64_t generation = ++generation_;
    std::vector<uint16_t> seen;
    for (const ExpectedSubmodule& e : expected) {
      // exp_module is sent once per distinct slot, in the order slots first appear, and always
      // before that slot's submodules.
      if (std::find(seen.begin(), seen.end(), e.slot) == seen.end()) {
        seen.push_back(e.slot);
        if (ind_.exp_module != nullptr) ind_.exp_module(ind_.arg, 0, e.slot, e.module_id);
      }
      if (ind_.exp_submodule != nullptr) {
        ind_.exp_submodule(ind_.arg, 0, e.slot, e.subslot, e.module_id, e.submodule_id, e.direction, e.input_length,
                           e.output_length);
      }
      if (!ar_alive(generation)) {
        outcome.result = kConnectBusy;
        return outcome;
      }
    }
    // The AR starts from a clean cyclic state of what is plugged now.
    clear_cyclic_state();
    outcome.accepted = true;
    // The diff compares each expected entry with what the indications left plugged. For example,
    // if an entry expects 4 input bytes and the plugged subslot has 2, it is reported as
    // kWrongData.
    for (const ExpectedSubmodule& e : expected) {
      const Subslot* sub = find(0, e.slot, e.subslot);
      if (sub == nullptr) {
        outcome.diff.push_back({e.slot, e.subslot, DiffState::kNoSubmodule});
      } else if (sub->module_id != e.module_id || sub->submodule_id != e.submodule_id) {
        outcome.diff.push_back({e.slot, e.subslot, DiffState::kWrongIds});
      } else if (sub->direction != e.direction || sub->input_length != e.input_length ||
                 sub->output_length != e.output_length) {
        outcome.diff.push_back({e.slot, e.subslot, DiffState::kWrongData});
      }
    }
    state(arep, Event::kStartup);
    return outcome;
  }

  int prm_end() override {
    std::lock_guard lock(mutex_);
    if (!ar_ || ar_->state != ArState::kStartup) return -1;
    const uint32_t arep = ar_->arep;
    const uint64_t generation = generation_;
    if (ind_.dcontrol != nullptr) {
      Result result{};
      // A failing dcontrol leaves the AR in Startup, so prm_end can be tried again.
      if (ind_.dcontrol(ind_.arg, arep, ControlCommand::kPrmEnd, &result) != 0) return -1;
    }
    // The state is checked again because the indication may have moved the AR on or replaced it.
    if (!ar_alive(generation) || ar_->state != ArState::kStartup) return -1;
    ar_->state = ArState::kPrmEnd;
    state(arep, Event::kPrmEnd);
    return 0;
  }

  bool application_ready_received() override {
    std::lock_guard lock(mutex_);
    return ar_ && (ar_->state == ArState::kReady || ar_->state == ArState::kData);
  }

  int ccontrol_confirm() override {
    std::lock_guard lock(mutex_);
    if (!ar_ || ar_->state != ArState::kReady) return -1;
    const uint32_t arep = ar_->arep;
    const uint64_t generation = generation_;
    // Data is set before the indication, so a callback during ccontrol_cnf already sees the AR as
    // exchanging data. Each state event is preceded by a liveness check, because an indication may
    // have ended the AR.
    ar_->state = ArState::kData;
    if (ind_.ccontrol_cnf != nullptr) {
      Result result{};
      ind_.ccontrol_cnf(ind_.arg, arep, &result);
    }
    if (!ar_alive(generation)) return -1;
    state(arep, Event::kApplRdy);
    if (!ar_alive(generation)) return -1;
    state(arep, Event::kData);
    return 0;
  }

  int set_outputs(uint16_t slot, uint16_t subslot, const std::vector<uint8_t>& data, uint8_t iops) override {
    std::lock_guard lock(mutex_);
    Subslot* sub = find(0, slot, subslot);
    // Only subslots that have output data accept outputs. Any previous data is replaced and
    // flagged new for the device.
    if (!ar_ || sub == nullptr || sub->output_length == 0 || data.size() > kMaxIoData) return -1;
    sub->output = data;
    sub->output_iops = iops;
    sub->output_new = true;
    return 0;
  }

  int set_input_iocs(uint16_t slot, uint16_t subslot, uint8_t iocs) override {
    std::lock_guard lock(mutex_);
    Subslot* sub = find(0, slot, subslot);
    if (!ar_ || sub == nullptr) return -1;
    sub->input_iocs = iocs;
    return 0;
  }

  std::optional<InputSnapshot> read_inputs(uint16_t slot, uint16_t subslot) override {
    std::lock_guard lock(mutex_);
    Subslot* sub = find(0, slot, subslot);
    if (!ar_ || sub == nullptr) return std::nullopt;
    return InputSnapshot{sub->input, sub->input_iops, sub->input_updated_us, sub->input_updates};
  }

  std::optional<uint8_t> output_iocs(uint16_t slot, uint16_t subslot) override {
    std::lock_guard lock(mutex_);
    Subslot* sub = find(0, slot, subslot);
    if (!ar_ || sub == nullptr) return std::nullopt;
    return sub->output_iocs;
  }

  int data_status(uint8_t status) override {
    std::lock_guard lock(mutex_);
    if (!ar_) return -1;
    // changes holds the bits that flipped. For example, old 0x35 and new 0x31 give 0x04.
    const uint8_t changes = ar_->data_status ^ status;
    ar_->data_status = status;
    // A controller that stops (or whose data turn invalid) sends its
    // outputs as BAD from now on, as a PLC in STOP does.
    if ((status & kDataStatusRun) == 0 || (status & kDataStatusValid) == 0) {
      for (Slot& slot : slots_) {
        for (Subslot& sub : slot.subslots) {
          if (!sub.used || sub.output_length == 0) continue;
          sub.output.assign(sub.output_length, 0);
          sub.output_iops = kIoxsBad;
          sub.output_new = true;
        }
      }
    }
    // The AR's arep is passed twice, once for each of the indication's two arep arguments.
    if (ind_.new_data_status != nullptr) ind_.new_data_status(ind_.arg, ar_->arep, ar_->arep, changes, status);
    return 0;
  }

  RecordOutcome read_record(uint16_t slot, uint16_t subslot, uint32_t index, uint16_t max_length) override {
    std::lock_guard lock(mutex_);
    // I&M indexes are answered by the stack itself, but only while an AR exists. Without one, they
    // fall through and get kReadNoAr like any other index.
    if (const auto number = im::number_of(index); number && ar_) return read_im(slot, subslot, *number, max_length);
    RecordOutcome outcome;
    if (!ar_ || ind_.read == nullptr) {
      outcome.status = -1;
      outcome.result = kReadNoAr;
      return outcome;
    }
    // The indication receives a zeroed buffer of max_length bytes, and may point data at its own
    // storage and change length.
    std::vector<uint8_t> buffer(max_length, 0);
    uint8_t* data = buffer.data();
    uint16_t length = max_length;
    Result result{};
    outcome.status =
        ind_.read(ind_.arg, ar_->arep, 0, slot, subslot, index, ar_->record_sequence++, &data, &length, &result);
    if (outcome.status != 0) {
      outcome.result = result;
      return outcome;
    }
    // The answer never exceeds what the controller asked for.
    length = std::min(length, max_length);
    if (data != nullptr) outcome.data.assign(data, data + length);
    return outcome;
  }

  RecordOutcome write_record(uint16_t slot, uint16_t subslot, uint32_t index,
                             const std::vector<uint8_t>& data) override {
    std::lock_guard lock(mutex_);
    if (const auto number = im::number_of(index); number && ar_) return write_im(slot, subslot, *number, data);
    RecordOutcome outcome;
    if (!ar_ || ind_.write == nullptr) {
      outcome.status = -1;
      outcome.result = kWriteNoAr;
      return outcome;
    }
    // The indication takes the length as uint16_t, so a larger record would be truncated if it
    // were passed on.
    if (data.size() > 0xFFFF) {
      outcome.status = -1;
      outcome.result = kWriteTooLarge;
      return outcome;
    }
    Result result{};
    outcome.status = ind_.write(ind_.arg, ar_->arep, 0, slot, subslot, index, ar_->record_sequence++,
                                static_cast<uint16_t>(data.size()), data.data(), &result);
    if (outcome.status != 0) outcome.result = result;
    return outcome;
  }

  int send_alarm(uint16_t slot, uint16_t subslot, uint16_t type, const std::vector<uint8_t>& data) override {
    std::lock_guard lock(mutex_);
    // At most kMaxPendingAlarms alarms can be unacknowledged. A full queue refuses the alarm
    // without advancing the sequence.
    if (!ar_ || data.size() > kMaxAlarmData || ar_->pending_alarms.size() >= kMaxPendingAlarms) return -1;
    AlarmArgument alarm;
    alarm.slot = slot;
    alarm.subslot = subslot;
    alarm.type = type;
    alarm.sequence = ar_->alarm_sequence;
    // The sequence wraps within 11 bits. For example, 0x7FF is followed by 0.
    ar_->alarm_sequence = static_cast<uint16_t>((ar_->alarm_sequence + 1) & 0x7FF);
    ar_->pending_alarms.push_back(alarm);
    const uint16_t usi = data.empty() ? 0 : 0x0001;
    if (ind_.alarm_ind != nullptr) {
      ind_.alarm_ind(ind_.arg, ar_->arep, &alarm, static_cast<uint16_t>(data.size()), usi, data.data());
    }
    return 0;
  }

  uint32_t alarm_acks() override {
    std::lock_guard lock(mutex_);
    return alarm_acks_;
  }

  std::vector<DeviceAlarm> take_device_alarms() override {
    std::lock_guard lock(mutex_);
    if (!ar_) return {};
    // Empties the list, but unconfirmed stays unchanged, so the taken alarms still each need a
    // confirm.
    return std::exchange(ar_->untaken, {});
  }

  int confirm_device_alarm() override {
    std::lock_guard lock(mutex_);
    if (!ar_ || ar_->unconfirmed == 0) return -1;
    --ar_->unconfirmed;
    // A confirmed alarm is no longer the controller's to take.
    if (ar_->untaken.size() > ar_->unconfirmed) ar_->untaken.erase(ar_->untaken.begin());
    const Result status{};
    if (ind_.alarm_cnf != nullptr) ind_.alarm_cnf(ind_.arg, ar_->arep, &status);
    return 0;
  }

  int release() override {
    std::lock_guard lock(mutex_);
    if (!ar_) return -1;
    const uint32_t arep = ar_->arep;
    const uint64_t generation = generation_;
    if (ind_.release != nullptr) {
      Result result{};
      ind_.release(ind_.arg, arep, &result);
    }
    // If the release indication already ended or replaced the AR, nothing more is ended, and the
    // call still returns 0.
    if (ar_alive(generation)) end_ar(kErrorClassRta, kAbortReleased);
    return 0;
  }

  int abort(uint16_t error_class, uint16_t error_code) override {
    std::lock_guard lock(mutex_);
    if (!ar_) return -1;
    // The controller's class and code are recorded unchanged in the error history.
    end_ar(error_class, error_code);
    return 0;
  }

  std::optional<uint32_t> current_arep() override {
    std::lock_guard lock(mutex_);
    if (!ar_) return std::nullopt;
    return ar_->arep;
  }

  int signal_led(bool led_state) override {
    std::lock_guard lock(mutex_);
    if (ind_.signal_led == nullptr) return -1;
    return ind_.signal_led(ind_.arg, led_state);
  }

  int reset(bool application_reset_mandatory, uint16_t reset_mode) override {
    std::lock_guard lock(mutex_);
    return reset_path(application_reset_mandatory, reset_mode);
  }

  // Both go through the DCP paths, with the same validation, persistence and ending of the AR.
  int assign_name(const std::string& name, bool permanent) override { return dcp_set_station_name(name, permanent); }
  int assign_ip(const IpSuite& ip, bool permanent) override { return dcp_set_ip(ip, permanent); }

 private:
  // ---- I&M: the stack's own records, on every plugged submodule ----------------
  static RecordOutcome refused(const Result& result) {
    RecordOutcome outcome;
    outcome.status = -1;
    outcome.result = result;
    return outcome;
  }

  // I&M1..4 are served only where the configuration says they are supported.
  bool im_supported(int number) const { return number == 0 || (config_.im0.supported >> number & 1) != 0; }

  // The answer is truncated to max_length bytes, so a short request gets the start of the record.
  RecordOutcome read_im(uint16_t slot, uint16_t subslot, int number, uint16_t max_length) {
    if (find(0, slot, subslot) == nullptr) return refused(kReadNoSubslot);
    if (!im_supported(number)) return refused(kReadNoIndex);
    RecordOutcome outcome;
    outcome.data = im::record(number, number == 0 ? im0_data_ : im_data_[number]);
    // The answer never exceeds what the controller asked for.
    outcome.data.resize(std::min<size_t>(outcome.data.size(), max_length));
    return outcome;
  }

  // The checks run in order: a missing subslot is refused, then a write to I&M0 is denied, then an
  // unsupported record is refused, then the block is parsed. Only parsed data replaces the record
  // and is persisted.
  RecordOutcome write_im(uint16_t slot, uint16_t subslot, int number, const std::vector<uint8_t>& data) {
    if (find(0, slot, subslot) == nullptr) return refused(kWriteNoSubslot);
    if (number == 0) return refused(kWriteDenied);
    if (!im_supported(number)) return refused(kWriteNoIndex);
    std::optional<std::vector<uint8_t>> written = im::parse_written(number, data);
    if (!written) return refused(kWriteBadBlock);
    im_data_[number] = std::move(*written);
    persistence_.store_im(number, im_data_[number]);
    return RecordOutcome{};
  }

  struct Ended {
    uint32_t arep;
    uint16_t error_class;
    uint16_t error_code;
  };

  // Looks up a subslot by its number. Only API 0 and plugged slots are searched.
  Subslot* find(uint32_t api, uint16_t slot, uint16_t subslot) {
    if (api != 0 || slot >= kMaxSlots || !slots_[slot].plugged) return nullptr;
    for (Subslot& sub : slots_[slot].subslots) {
      if (sub.used && sub.number == subslot) return &sub;
    }
    return nullptr;
  }

  std::vector<Diagnosis>::iterator find_diagnosis(const DiagSource& source, uint16_t type, uint16_t ext_type) {
    return std::find_if(diagnoses_.begin(), diagnoses_.end(), [&](const Diagnosis& d) {
      return d.source.api == source.api && d.source.slot == source.slot && d.source.subslot == source.subslot &&
             d.source.channel == source.channel && d.channel_error_type == type && d.ext_channel_error_type == ext_type;
    });
  }

  // The caller must already have checked that ar_ exists.
  void device_alarm(const DeviceAlarm& alarm) {
    ar_->untaken.push_back(alarm);
    ++ar_->unconfirmed;
  }

  // Skips 0 and kNoAr. When the counter reaches kNoAr, this call returns 1 and the counter
  // restarts at 2.
  uint32_t next_arep() {
    uint32_t arep = arep_counter_++;
    if (arep == 0 || arep == kNoAr) {
      arep_counter_ = 2;
      arep = 1;
    }
    return arep;
  }

  // ar_ having a value is not enough, because a reconnect during an indication also has one. The
  // generation tells the new AR apart from the old.
  bool ar_alive(uint64_t generation) const { return ar_.has_value() && generation_ == generation; }

  void state(uint32_t arep, Event event) {
    if (ind_.state != nullptr) ind_.state(ind_.arg, arep, event);
  }

  // Ends the current AR: its error codes are kept for get_ar_error_codes,
  // then the device hears ABORT.
  void end_ar(uint16_t error_class, uint16_t error_code) {
    // The caller must ensure ar_ exists. The AR is gone, the outputs are cleared and the
    // generation is bumped before the Abort event runs, so a callback from that event already sees
    // the stack without an AR.
    const uint32_t arep = ar_->arep;
    ar_.reset();
    // Without an AR there are no outputs: an exchange that runs before the
    // device has handled ABORT reads zeros marked BAD, never the last
    // values of the connection that ended.
    clear_cyclic_state();
    ++generation_;
    // Keeps only the last kErrorHistory ended ARs, dropping the oldest first.
    if (ended_.size() >= kErrorHistory) ended_.erase(ended_.begin());
    ended_.push_back(Ended{arep, error_class, error_code});
    state(arep, Event::kAbort);
  }

  // Every plugged submodule: outputs zero, IOPS and both IOCS BAD.
  void clear_cyclic_state() {
    // Inputs and input_iops are kept, so the device's last inputs stay as they are. Only the
    // controller-fed values and both IOCS are reset.
    for (Slot& slot : slots_) {
      for (Subslot& sub : slot.subslots) {
        if (!sub.used) continue;
        sub.input_iocs = kIoxsBad;
        sub.output_iocs = kIoxsBad;
        sub.output.assign(sub.output_length, 0);
        sub.output_iops = kIoxsBad;
        sub.output_new = false;
      }
    }
  }

  // The caller holds mutex_. The indication's result is returned even when the factory reset below
  // runs. A mode above 1 also clears the persisted and in-memory name and IP, and ends any AR.
  int reset_path(bool application_reset_mandatory, uint16_t reset_mode) {
    int result = 0;
    if (ind_.reset != nullptr) result = ind_.reset(ind_.arg, application_reset_mandatory, reset_mode);
    if (reset_mode > 1) {
      persistence_.reset_to_factory();
      permanent_name_.reset();
      permanent_ip_.reset();
      station_name_.clear();
      ip_ = IpSuite{};
      ip_is_permanent_ = false;
      if (ar_) end_ar(kErrorClassRta, kAbortFactoryReset);
    }
    return result;
  }

  // Recursive because indications are called under this lock and may call back into the stack, for
  // example plugging modules from exp_module.
  std::recursive_mutex mutex_;
  std::mutex ip_change_mutex_;  // taken before mutex_, never under it
  const Config config_;
  const Indications ind_;
  Persistence& persistence_;
  SystemPort& system_port_;

  uint64_t now_us_ = 0;
  bool provider_run_ = false;
  std::array<Slot, kMaxSlots> slots_{};
  std::optional<Ar> ar_;
  uint64_t generation_ = 0;
  // Starts at 1, so the first AR gets arep 1.
  uint32_t arep_counter_ = 1;
  std::vector<Ended> ended_;
  // Diagnoses outlive any AR, so a remove still finds an add made during an earlier AR.
  std::vector<Diagnosis> diagnoses_;
  uint32_t alarm_acks_ = 0;

  std::string station_name_;
  IpSuite ip_;
  std::optional<std::string> permanent_name_;
  std::optional<IpSuite> permanent_ip_;
  // Cleared by a temporary assignment or a factory reset.
  bool ip_is_permanent_ = false;  // the suite in use is the permanent one
  std::optional<std::array<uint8_t, 6>> mac_;
  std::vector<uint8_t> im0_data_;
  std::array<std::vector<uint8_t>, im::kRecords> im_data_{};  // I&M1..4 (index 0 unused)
};

}  // namespace

// An invalid configuration yields nullptr, and no stack is built.
std::unique_ptr<Stack> Stack::init(const Config& config, Persistence& persistence, SystemPort& system_port) {
  if (!config_ok(config)) return nullptr;
  return std::make_unique<OrvoStack>(config, persistence, system_port);
}

}  // namespace orvo
