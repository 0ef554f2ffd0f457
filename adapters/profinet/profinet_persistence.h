// The Orvo stack's permanent station name and IP suite, kept in the
// network settings file (services/net_settings.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stacks/orvo/orvo.h"

namespace vx::profinet {

// The permanent values live in the network settings: ipaddr, netmask and
// gateway are the IP suite, hostname is the station name. The settings hold
// addresses in network byte order; the stack uses host byte order. The
// settings keep at most 79 characters of a name, so a longer permanent
// station name comes back cut after a restart.
class SettingsPersistence final : public orvo::Persistence {
 public:
  // nullopt when the settings hold no address (0.0.0.0).
  std::optional<orvo::IpSuite> load_ip() override;
  // nullopt when the host name is empty.
  std::optional<std::string> load_station_name() override;
  // dhcp off, the suite and the name set at once; the file is written by a
  // worker thread ("pn_settings", started with the first store).
  void store(const orvo::IpSuite& ip, const std::string& station_name) override;
  // Waits until the file holds every store made so far: true, or false
  // after `timeout_ms`.
  static bool wait_saved(uint32_t timeout_ms);
  // The four values back to their defaults; the file is not written.
  void reset_to_factory() override;
};

}  // namespace vx::profinet
