#include "adapters/profinet/profinet_persistence.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "platform/plat.h"
#include "services/net_settings.h"
#include "services/net_settings_file.h"

namespace vx::profinet {
namespace {

constexpr const char* kDefaultHostname = "vexa";

// The whole file when it exists and holds at most `max` bytes.
std::optional<std::string> read_file(const std::string& path, size_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(max + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > max) return std::nullopt;
  return bytes;
}

// Writes the files off the caller's thread: the stack stores a permanent
// assignment under its lock, and a file's write and flush would otherwise
// hold up the cyclic data for their whole duration. One worker per process
// (the settings are process-wide); each save writes the values of the
// moment, so a save asked for during another one is never lost.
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

  // The settings file (when `settings`), and `path` with `bytes` (when
  // `path` is not empty).
  void request(bool settings, const std::string& path = "", const std::string& bytes = "") {
    std::lock_guard lock(mutex_);
    settings_ = settings_ || settings;
    if (!path.empty()) files_[path] = bytes;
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
      const bool settings = std::exchange(s.settings_, false);
      const auto files = std::exchange(s.files_, {});
      lock.unlock();
      bool ok = !settings || net_settings_save() == 0;
      for (const auto& [path, bytes] : files) ok = vx::net_settings_detail::replace_file(path, bytes) && ok;
      if (!ok) vx_log(LOG_TYPE_ERROR, "Profinet: failed to save the permanent station name and IP settings\n");
      lock.lock();
      s.done_ = target;
      s.changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
  bool settings_ = false;
  std::map<std::string, std::string> files_;  // path → what it is to hold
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

SettingsPersistence::SettingsPersistence(const std::string& settings_file)
    : station_name_file_(settings_file.empty() ? "" : settings_file + ".station-name"),
      im_file_prefix_(settings_file.empty() ? "" : settings_file + ".im") {}

std::optional<orvo::IpSuite> SettingsPersistence::load_ip() {
  const uint32_t address = net_settings_get_ipaddr();
  if (address == 0) return std::nullopt;
  return orvo::IpSuite{from_network(address), from_network(net_settings_get_netmask()),
                       from_network(net_settings_get_gateway())};
}

std::optional<std::string> SettingsPersistence::load_station_name() {
  if (!station_name_file_.empty()) {
    if (auto name = read_file(station_name_file_, orvo::kMaxStationName)) {
      if (name->empty()) return std::nullopt;
      return name;
    }
  }
  std::string name = net_settings_get_hostname();
  if (name.empty() || name == kDefaultHostname) return std::nullopt;
  return name;
}

void SettingsPersistence::store(const std::optional<orvo::IpSuite>& ip,
                                const std::optional<std::string>& station_name) {
  if (ip) {
    net_settings_set_dhcp(false);
    net_settings_set_ipaddr(to_network(ip->address));
    net_settings_set_netmask(to_network(ip->netmask));
    net_settings_set_gateway(to_network(ip->gateway));
  }
  if (station_name) net_settings_set_hostname(*station_name);
  Saver::instance().request(true, station_name ? station_name_file_ : "", station_name.value_or(""));
}

std::optional<std::vector<uint8_t>> SettingsPersistence::load_im(int number) {
  if (im_file_prefix_.empty() || number < 1 || number > 4) return std::nullopt;
  auto bytes = read_file(im_file_prefix_ + std::to_string(number), orvo::kMaxImRecord);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

void SettingsPersistence::store_im(int number, const std::vector<uint8_t>& data) {
  if (im_file_prefix_.empty() || number < 1 || number > 4) return;
  Saver::instance().request(false, im_file_prefix_ + std::to_string(number), std::string(data.begin(), data.end()));
}

bool SettingsPersistence::wait_saved(uint32_t timeout_ms) { return Saver::instance().wait(timeout_ms); }

void SettingsPersistence::reset_to_factory() {
  net_settings_reset_ipaddr();
  net_settings_reset_netmask();
  net_settings_reset_gateway();
  net_settings_reset_hostname();
}

}  // namespace vx::profinet
