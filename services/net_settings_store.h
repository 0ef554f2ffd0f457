// Internal to the settings module (the tests and the fuzz target use it as
// well): one settings record with its lock. The module's free functions work
// on one process-wide instance; tests build their own.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "services/net_settings.h"

namespace vx {

class NetSettingsStore {
 public:
  template <class T>
  using Field = T net_settings_t::*;
  using TextField = Field<net_settings_text_t>;

  // See net_settings_load and net_settings_save.
  int load(std::string_view path);
  int save();

  // A copy of the whole record, taken under the lock.
  net_settings_t snapshot() const;

  template <class T>
  T get(Field<T> field) const {
    std::lock_guard lock(mutex_);
    return record_.*field;
  }
  template <class T>
  void set(Field<T> field, T value) {
    std::lock_guard lock(mutex_);
    if (record_.*field == value) return;
    record_.*field = value;
    record_.changed = true;
  }
  template <class T>
  void reset(Field<T> field) {
    static const net_settings_t defaults{};
    std::lock_guard lock(mutex_);
    record_.*field = defaults.*field;
  }

  // Texts: returned as a copy; a set keeps at most 79 characters (up to a
  // zero byte) and counts as a change only when the kept text differs.
  std::string get_text(TextField field) const;
  void set_text(TextField field, std::string_view value);

 private:
  static int on_pair(void* self, const char* section, const char* key, const char* value);

  mutable std::mutex mutex_;  // guards record_
  std::mutex save_mutex_;     // one save at a time, so the last snapshot lands last
  net_settings_t record_;
};

}  // namespace vx
