// The module's free functions, on the one process-wide record.
#include "services/net_settings.h"

#include "services/net_settings_store.h"

namespace {

// A function-local static, built on first use with thread-safe initialisation, so every free
// function below shares this one record, even before any load.
vx::NetSettingsStore& store() {
  static vx::NetSettingsStore instance;
  return instance;
}

}  // namespace

// The path passed here is kept by the store and is the file that every later save writes.
int net_settings_load(std::string_view path) { return store().load(path); }
int net_settings_save() { return store().save(); }

// Each field is named by a pointer to a member of net_settings_t, so one generic get, set and
// reset serve every field of the same type.
uint32_t net_settings_get_version() { return store().get(&net_settings_t::version); }
void net_settings_set_version(uint32_t value) { store().set(&net_settings_t::version, value); }
void net_settings_reset_version() { store().reset(&net_settings_t::version); }

// The boolean goes through the same generic accessors as the numeric fields.
bool net_settings_get_dhcp() { return store().get(&net_settings_t::dhcp); }
void net_settings_set_dhcp(bool value) { store().set(&net_settings_t::dhcp, value); }
void net_settings_reset_dhcp() { store().reset(&net_settings_t::dhcp); }

uint32_t net_settings_get_ipaddr() { return store().get(&net_settings_t::ipaddr); }
void net_settings_set_ipaddr(uint32_t value) { store().set(&net_settings_t::ipaddr, value); }
void net_settings_reset_ipaddr() { store().reset(&net_settings_t::ipaddr); }

uint32_t net_settings_get_netmask() { return store().get(&net_settings_t::netmask); }
void net_settings_set_netmask(uint32_t value) { store().set(&net_settings_t::netmask, value); }
void net_settings_reset_netmask() { store().reset(&net_settings_t::netmask); }

uint32_t net_settings_get_gateway() { return store().get(&net_settings_t::gateway); }
void net_settings_set_gateway(uint32_t value) { store().set(&net_settings_t::gateway, value); }
void net_settings_reset_gateway() { store().reset(&net_settings_t::gateway); }

uint32_t net_settings_get_nameserver() { return store().get(&net_settings_t::nameserver); }
void net_settings_set_nameserver(uint32_t value) { store().set(&net_settings_t::nameserver, value); }
void net_settings_reset_nameserver() { store().reset(&net_settings_t::nameserver); }

// Text fields use get_text and set_text instead, which convert between the fixed zero-terminated
// array and string types.
std::string net_settings_get_hostname() { return store().get_text(&net_settings_t::hostname); }
void net_settings_set_hostname(std::string_view value) { store().set_text(&net_settings_t::hostname, value); }
// The reset of a text field uses the same generic reset as the numeric fields.
void net_settings_reset_hostname() { store().reset(&net_settings_t::hostname); }

std::string net_settings_get_mdnsname() { return store().get_text(&net_settings_t::mdnsname); }
void net_settings_set_mdnsname(std::string_view value) { store().set_text(&net_settings_t::mdnsname, value); }
void net_settings_reset_mdnsname() { store().reset(&net_settings_t::mdnsname); }

std::string net_settings_get_syscontact() { return store().get_text(&net_settings_t::syscontact); }
void net_settings_set_syscontact(std::string_view value) { store().set_text(&net_settings_t::syscontact, value); }
void net_settings_reset_syscontact() { store().reset(&net_settings_t::syscontact); }

std::string net_settings_get_sysname() { return store().get_text(&net_settings_t::sysname); }
void net_settings_set_sysname(std::string_view value) { store().set_text(&net_settings_t::sysname, value); }
void net_settings_reset_sysname() { store().reset(&net_settings_t::sysname); }

std::string net_settings_get_syslocation() { return store().get_text(&net_settings_t::syslocation); }
void net_settings_set_syslocation(std::string_view value) { store().set_text(&net_settings_t::syslocation, value); }
void net_settings_reset_syslocation() { store().reset(&net_settings_t::syslocation); }
