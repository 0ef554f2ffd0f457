// The Orvo stack's permanent station name and IP suite, kept in the
// network settings file (services/net_settings.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stacks/orvo/orvo.h"

namespace vx::profinet {

// The permanent values live in the network settings: ipaddr, netmask and
// gateway are the IP suite, hostname is the station name. The settings hold
// addresses in network byte order; the stack uses host byte order.
//
// The settings keep at most 79 characters of a text and always hold a host
// name (the default "vexa"), so the whole permanent station name (up to 240
// characters) is also kept in a file of its own, "<settings file>.station-name".
// That file exists only once a name was assigned permanently; without it, a
// host name other than the default counts as the stored name (a settings
// file written by hand or by an older version), and the default host name
// as none stored, so that the stack starts with its configured default
// station name.
//
// The I&M1 to I&M4 records a controller wrote are kept beside the settings
// file too ("<settings file>.im1" to ".im4", the record's data as written).
class SettingsPersistence final : public orvo::Persistence {
 public:
  // `settings_file` names the network settings file the process loaded;
  // empty: the settings alone (the name cut to 79 characters, no I&M kept).
  explicit SettingsPersistence(const std::string& settings_file = "");
  // nullopt when the settings hold no address (0.0.0.0).
  std::optional<orvo::IpSuite> load_ip() override;
  // nullopt when no name was stored (see above).
  std::optional<std::string> load_station_name() override;
  // dhcp off and the suite set, when there is one; the host name (and the
  // name file) set, when there is a name; the files are written by a worker
  // thread ("pn_settings", started with the first store).
  void store(const std::optional<orvo::IpSuite>& ip, const std::optional<std::string>& station_name) override;
  std::optional<std::vector<uint8_t>> load_im(int number) override;
  // Written by the same worker.
  void store_im(int number, const std::vector<uint8_t>& data) override;
  // Waits until the files hold every store made so far: true, or false
  // after `timeout_ms`.
  static bool wait_saved(uint32_t timeout_ms);
  // The four values back to their defaults; no file is written.
  void reset_to_factory() override;

 private:
  const std::string station_name_file_;
  const std::string im_file_prefix_;
};

}  // namespace vx::profinet
