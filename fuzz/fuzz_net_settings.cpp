// Network settings file: arbitrary bytes as the file's content are loaded,
// saved again, and the saved file read back. Whatever was read must survive
// the round trip (texts as the file format can carry them: up to a line
// break and an inline comment, without white space at either end).
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "services/net_settings_store.h"

namespace {

const std::string& settings_path() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "fuzz-net-settings-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) abort();
    return dir + "/INFO";
  }();
  static const bool cleanup_registered = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
    });
    return true;
  }();
  (void)cleanup_registered;
  return path;
}

std::string carried(std::string_view text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  // The written line is "key = text": a ";" at the start of the text or
  // after white space begins an inline comment when the file is read.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ';' && (i == 0 || std::isspace(static_cast<unsigned char>(text[i - 1])))) {
      text = text.substr(0, i);
      break;
    }
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip lost %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = settings_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  vx::NetSettingsStore loaded;
  loaded.load(path);
  const uint32_t version = loaded.get(&net_settings_t::version);
  loaded.set(&net_settings_t::version, version + 1);  // marks a change ...
  loaded.set(&net_settings_t::version, version);      // ... with the values as read
  check(loaded.save() == 0, "the save");

  vx::NetSettingsStore reread;
  reread.load(path);
  const net_settings_t a = loaded.snapshot();
  const net_settings_t b = reread.snapshot();
  check(a.version == b.version, "version");
  check(a.dhcp == b.dhcp, "dhcp");
  check(a.ipaddr == b.ipaddr, "ipaddr");
  check(a.netmask == b.netmask, "netmask");
  check(a.gateway == b.gateway, "gateway");
  check(a.nameserver == b.nameserver, "nameserver");
  for (auto field : {&net_settings_t::hostname, &net_settings_t::mdnsname, &net_settings_t::syscontact,
                     &net_settings_t::sysname, &net_settings_t::syslocation}) {
    const std::string before = loaded.get_text(field);
    const std::string after = reread.get_text(field);
    if (carried(before) != after) std::fprintf(stderr, "text \"%s\" read back as \"%s\"\n", before.c_str(), after.c_str());
    check(carried(before) == after, "a text");
  }
  check(!b.changed, "changed");
  return 0;
}
