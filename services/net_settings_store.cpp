/*
 * Keeps one settings record behind mutex_. load stores the path and lets inih call on_pair for
 * each pair it reads. save writes the rendered record only when a setter has marked it changed.
 * The text accessors copy fixed-size fields in and out under the lock, and save_mutex_ keeps whole
 * saves apart.
 */
#include "services/net_settings_store.h"

#include <ini.h>

#include <cstring>

#include "services/net_settings_file.h"
#include "services/net_settings_format.h"

namespace vx {

// This is inih's per-pair callback. self is the store that load passed, and the lock is held for
// one pair at a time.
int NetSettingsStore::on_pair(void* self, const char* section, const char* key, const char* value) {
  auto* store = static_cast<NetSettingsStore*>(self);
  std::lock_guard lock(store->mutex_);
  return net_settings_detail::apply_key(store->record_, section, key, value);
}

int NetSettingsStore::load(std::string_view path) {
  std::string file(path);
  {
    std::lock_guard lock(mutex_);
    record_.path = file;
  }
  // A missing or unreadable file leaves the defaults; the line numbers of
  // lines that inih or the key handler refused are of no use here.
  (void)ini_parse(file.c_str(), &NetSettingsStore::on_pair, this);
  return 0;
}

int NetSettingsStore::save() {
  std::lock_guard saving(save_mutex_);
  const net_settings_t record = snapshot();
  // Nothing has been set since the record was filled, so the file is left as it is and the save
  // counts as done.
  if (!record.changed) return 0;
  return net_settings_detail::replace_file(record.path, net_settings_detail::render(record)) ? 0 : -1;
}

net_settings_t NetSettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::string NetSettingsStore::get_text(TextField field) const {
  std::lock_guard lock(mutex_);
  const net_settings_text_t& text = record_.*field;
  // strnlen bounds the copy by the array, so a text with no zero byte comes back with all of its
  // bytes.
  return std::string(text.data(), strnlen(text.data(), text.size()));
}

void NetSettingsStore::set_text(TextField field, std::string_view value) {
  const net_settings_text_t kept = net_settings_text(value);
  std::lock_guard lock(mutex_);
  net_settings_text_t& text = record_.*field;
  // The comparison stops at the first zero byte or at the array's size, so equal kept texts count
  // as unchanged even when later bytes differ.
  if (std::strncmp(text.data(), kept.data(), text.size()) == 0) return;
  text = kept;
  record_.changed = true;
}

}  // namespace vx
