// The controller simulator: the PROFINET IO controller's side of an Orvo
// stack, for tests and for tools/pn-controller. Each call runs at once on
// the caller's thread under the stack's lock and calls the device's
// indications from there (orvo.h).
//
// A connection runs: connect (with the expected submodules) -> prm_end ->
// the device answers with application ready -> ccontrol_confirm -> cyclic
// data (set_outputs / read_inputs, data_status) -> release or abort.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stacks/orvo/orvo.h"

namespace orvo {

struct ExpectedSubmodule {
  uint16_t slot = 0;
  uint16_t subslot = 1;
  uint32_t module_id = 0;
  uint32_t submodule_id = 0;
  Direction direction = Direction::kNoIo;
  uint16_t input_length = 0;
  uint16_t output_length = 0;
};

// An expected submodule that the device does not have as expected once
// the connect's indications are done (the connect answer's module
// difference): nothing plugged there, other module or submodule ids, or
// the same ids with another direction or other data lengths.
enum class DiffState : uint8_t { kNoSubmodule, kWrongIds, kWrongData };
struct ModuleDiff {
  uint16_t slot = 0;
  uint16_t subslot = 0;
  DiffState state = DiffState::kNoSubmodule;
  bool operator==(const ModuleDiff&) const = default;
};

struct ConnectOutcome {
  bool accepted = false;
  uint32_t arep = 0;
  Result result{};  // the refusal's result bytes when not accepted
  std::vector<ModuleDiff> diff;  // when accepted; empty when all is as expected
};

struct RecordOutcome {
  int status = 0;          // the indication's return value
  Result result{};         // the refusal's result bytes (zero when accepted)
  std::vector<uint8_t> data;  // a read's answer
};

struct InputSnapshot {
  std::vector<uint8_t> data;
  uint8_t iops = kIoxsBad;
  uint64_t updated_us = 0;  // the stack's time of the last input_set_data_and_iops
  uint32_t updates = 0;     // how many there were
};

// What the device sent the controller that the controller has not yet
// taken: diagnosis alarms and alarm acknowledgements.
struct DeviceAlarm {
  bool appears = true;  // false: the diagnosis disappears
  DiagSource source;
  uint16_t severity = 0;
  uint16_t channel_error_type = 0;
  uint16_t ext_channel_error_type = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;

  // Connect indication, then one expected-module and expected-submodule
  // indication per entry (the module once per slot), then STARTUP.
  virtual ConnectOutcome connect(const std::vector<ExpectedSubmodule>& expected) = 0;
  // dcontrol PRM_END, then the state PRMEND.
  virtual int prm_end() = 0;
  // True once the device called application_ready for the current AR.
  virtual bool application_ready_received() = 0;
  // ccontrol confirmation, then APPLRDY and DATA.
  virtual int ccontrol_confirm() = 0;

  // Cyclic data: the controller's outputs to a submodule (with its IOPS)
  // and the IOCS it returns for the submodule's inputs.
  virtual int set_outputs(uint16_t slot, uint16_t subslot, const std::vector<uint8_t>& data, uint8_t iops) = 0;
  virtual int set_input_iocs(uint16_t slot, uint16_t subslot, uint8_t iocs) = 0;
  virtual std::optional<InputSnapshot> read_inputs(uint16_t slot, uint16_t subslot) = 0;
  // The IOCS the device gave for a submodule's outputs.
  virtual std::optional<uint8_t> output_iocs(uint16_t slot, uint16_t subslot) = 0;
  // New data status indication (changes computed against the last status).
  virtual int data_status(uint8_t status) = 0;

  virtual RecordOutcome read_record(uint16_t slot, uint16_t subslot, uint32_t index, uint16_t max_length) = 0;
  virtual RecordOutcome write_record(uint16_t slot, uint16_t subslot, uint32_t index,
                                     const std::vector<uint8_t>& data) = 0;

  // An alarm from the controller: the alarm indication; the device's ack
  // comes back through alarm_send_ack (alarm_acks()).
  virtual int send_alarm(uint16_t slot, uint16_t subslot, uint16_t type, const std::vector<uint8_t>& data) = 0;
  virtual uint32_t alarm_acks() = 0;
  // Takes the device's diagnosis alarms so far.
  virtual std::vector<DeviceAlarm> take_device_alarms() = 0;
  // Confirms the oldest device alarm: the alarm confirmation indication.
  virtual int confirm_device_alarm() = 0;

  // Release: the release indication, then ABORT (class 0xFD, code 15).
  virtual int release() = 0;
  // Abort with the given error class and code: ABORT.
  virtual int abort(uint16_t error_class, uint16_t error_code) = 0;
  // The current AR, if any (also false after the device aborted it).
  virtual std::optional<uint32_t> current_arep() = 0;

  virtual int signal_led(bool state) = 0;
  // Reset indication; a mode above 1 also resets to factory.
  virtual int reset(bool application_reset_mandatory, uint16_t reset_mode) = 0;
  // The same path as DCP Set on the wire.
  virtual int assign_name(const std::string& name, bool permanent) = 0;
  virtual int assign_ip(const IpSuite& ip, bool permanent) = 0;
};

}  // namespace orvo
