#include "adapters/profinet/profinet_persistence.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/plat.h"
#include "services/net_settings.h"

namespace vx::profinet {
namespace {

// Writes the settings file off the caller's thread: the stack stores a
// permanent assignment under its lock, and the file's write and flush would
// otherwise hold up the cyclic data for their whole duration. One worker per
// process (the settings are process-wide); each save writes the values of
// the moment, so a save asked for during another one is never lost.
class Saver {
 public:
  static Saver& instance() {
    static Saver* saver = [] {
      auto* s = new Saver;  // lives as long as its thread, to the process's end
      plat_thread_create("pn_settings", 2, 4096, &Saver::run, s);
      return s;
    }();
    return *saver;
  }

  void request() {
    std::lock_guard lock(mutex_);
    ++requested_;
    changed_.notify_all();
  }

  bool wait(uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    const uint64_t target = requested_;
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_ >= target; });
  }

 private:
  static void run(void* arg) {
    Saver& s = *static_cast<Saver*>(arg);
    std::unique_lock lock(s.mutex_);
    for (;;) {
      s.changed_.wait(lock, [&] { return s.done_ != s.requested_; });
      const uint64_t target = s.requested_;
      lock.unlock();
      if (net_settings_save() != 0) {
        vx_log(LOG_TYPE_ERROR, "Profinet: failed to save the permanent station name and IP settings\n");
      }
      lock.lock();
      s.done_ = target;
      s.changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
};

// Network byte order (first octet in the lowest-addressed byte) to host
// order (first octet most significant), and back.
uint32_t from_network(uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

uint32_t to_network(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  uint32_t out = 0;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

}  // namespace

std::optional<orvo::IpSuite> SettingsPersistence::load_ip() {
  const uint32_t address = net_settings_get_ipaddr();
  if (address == 0) return std::nullopt;
  return orvo::IpSuite{from_network(address), from_network(net_settings_get_netmask()),
                 from_network(net_settings_get_gateway())};
}

std::optional<std::string> SettingsPersistence::load_station_name() {
  std::string name = net_settings_get_hostname();
  if (name.empty()) return std::nullopt;
  return name;
}

void SettingsPersistence::store(const orvo::IpSuite& ip, const std::string& station_name) {
  net_settings_set_dhcp(false);
  net_settings_set_ipaddr(to_network(ip.address));
  net_settings_set_netmask(to_network(ip.netmask));
  net_settings_set_gateway(to_network(ip.gateway));
  net_settings_set_hostname(station_name);
  Saver::instance().request();
}

bool SettingsPersistence::wait_saved(uint32_t timeout_ms) { return Saver::instance().wait(timeout_ms); }

void SettingsPersistence::reset_to_factory() {
  net_settings_reset_ipaddr();
  net_settings_reset_netmask();
  net_settings_reset_gateway();
  net_settings_reset_hostname();
}

}  // namespace vx::profinet
