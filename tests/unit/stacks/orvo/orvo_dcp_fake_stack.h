// A stack for the DCP tests and fuzzing: an identity to answer with, and a
// record of the DCP operations that reached it. The device-side operations
// refuse. Guarded by one lock, so a test thread may look while the DCP
// thread of a shell works on it (`locked`).
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stacks/orvo/orvo.h"

namespace orvo::test {

// The device-side operations return -1, except periodic and set_provider_state, which return 0.
// system_port and controller abort, so a DCP path that reached either would end the whole test
// process.
class DcpFakeStack final : public orvo::Stack {
 public:
  // This is what the DCP code reads through dcp_identity. The set operations change it only while
  // refuse is 0, so a refused set leaves the old name or address in place.
  orvo::DcpIdentity identity;
  // Every set call is appended here and to ips with its permanent flag, refused calls included, so
  // the tests can count how many requests reached the stack.
  std::vector<std::pair<std::string, bool>> names;
  std::vector<std::pair<orvo::IpSuite, bool>> ips;
  int signals = 0;
  std::vector<uint16_t> resets;
  // Every dcp_ operation returns this value, including dcp_signal and dcp_reset_to_factory; 0
  // accepts.
  int refuse = 0;  // returned by the set operations

  DcpFakeStack() {
    identity.station_name = "plc-io-1";
    // Address, mask and gateway, in that order; the DCP test expects them back as three big-endian
    // words.
    identity.ip = {0xC000020A, 0xFFFFFF00, 0xC0000201};
    identity.vendor_id = 0x1234;
    identity.device_id = 0x5678;
    identity.product_name = "vexa gateway";
  }

  // Runs f(*this) under the lock.
  template <typename F>
  auto locked(F&& f) {
    // This is the same mutex the dcp_ overrides take, and std::mutex is not recursive, so f must
    // not call those overrides or dcp_identity.
    std::lock_guard lock(mutex_);
    return f(*this);
  }

  int pull_module(uint32_t, uint16_t) override { return -1; }
  int plug_module(uint32_t, uint16_t, uint32_t) override { return -1; }
  int pull_submodule(uint32_t, uint16_t, uint16_t) override { return -1; }
  int plug_submodule(uint32_t, uint16_t, uint16_t, uint32_t, uint32_t, orvo::Direction, uint16_t, uint16_t) override {
    return -1;
  }
  int periodic(uint64_t) override { return 0; }
  int set_provider_state(bool) override { return 0; }
  int input_set_data_and_iops(uint32_t, uint16_t, uint16_t, const uint8_t*, uint16_t, uint8_t) override { return -1; }
  int input_get_iocs(uint32_t, uint16_t, uint16_t, uint8_t*) override { return -1; }
  int output_get_data_and_iops(uint32_t, uint16_t, uint16_t, bool*, uint8_t*, uint16_t*, uint8_t*) override {
    return -1;
  }
  int output_set_iocs(uint32_t, uint16_t, uint16_t, uint8_t) override { return -1; }
  int application_ready(uint32_t) override { return -1; }
  int alarm_send_ack(uint32_t, const orvo::AlarmArgument&) override { return -1; }
  int ar_abort(uint32_t) override { return -1; }
  int get_ar_error_codes(uint32_t, uint16_t*, uint16_t*) override { return -1; }
  int diag_std_add(const orvo::DiagSource&, uint16_t, uint16_t, uint16_t, uint16_t, uint32_t, uint32_t) override {
    return -1;
  }
  int diag_std_remove(const orvo::DiagSource&, uint16_t, uint16_t) override { return -1; }
  orvo::SystemPort& system_port() override { std::abort(); }
  orvo::Controller& controller() override { std::abort(); }

  orvo::DcpIdentity dcp_identity() override {
    std::lock_guard lock(mutex_);
    return identity;
  }
  int dcp_set_station_name(const std::string& name, bool permanent) override {
    std::lock_guard lock(mutex_);
    names.emplace_back(name, permanent);
    // The call is recorded before refuse is checked, so a refusal still leaves its trace in names.
    if (refuse == 0) identity.station_name = name;
    return refuse;
  }
  int dcp_set_ip(const orvo::IpSuite& ip, bool permanent) override {
    std::lock_guard lock(mutex_);
    ips.emplace_back(ip, permanent);
    if (refuse == 0) identity.ip = ip;
    return refuse;
  }
  int dcp_signal() override {
    std::lock_guard lock(mutex_);
    ++signals;
    return refuse;
  }
  // The mode is recorded exactly as the DCP code passes it; the tests derive it from the block's
  // qualifier.
  int dcp_reset_to_factory(uint16_t mode) override {
    std::lock_guard lock(mutex_);
    resets.push_back(mode);
    return refuse;
  }

 private:
  std::mutex mutex_;
};

}  // namespace orvo::test
