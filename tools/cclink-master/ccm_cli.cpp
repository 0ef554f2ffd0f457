/*
 * A command-line CC-Link IE Field Basic master and SLMP client. cli_main takes the command from
 * argv[1] and parses the remaining "--name value" pairs and flags into Args. It rejects any option
 * the command does not list, then builds a Context with the streams, answer timeout, SLMP port and
 * local interface, and calls the command's handler. Handlers validate their options, then either
 * open an SlmpClient and send one request built by a lambda, or run a cyclic exchange. Usage
 * mistakes are thrown as UsageError and end with exit code 2, run-time failures go through fail
 * with exit code 1, and success returns 0.
 */
#include "ccm_cli.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ccm_client.h"

namespace vexa::ccm {
namespace {

// Printed to out with exit 0 for --help or -h, and to err with exit 2 when no command is given.
constexpr const char* kUsage = R"(usage: vexa-cclink-master COMMAND [OPTIONS]

A CC-Link IE Field Basic master and SLMP client.

Commands:
  search         node search: broadcast, list the devices that answer
                   [--wait-ms N] (default 1500; devices answer up to 1023 ms late)
  set-ip         IP address setting: --mac MAC --ip ADDR [--netmask MASK] (default 255.255.255.0)
  param-read     --target ADDR --id ID [--id ID ...] (1..3 ids)
  param-write    --target ADDR --set ID=HEX [--set ID=HEX ...] (value bytes in wire order,
                   e.g. 0x1003=3412); opens the write window first and closes it after
                   [--end-flag] close with command 0x0E3A   [--no-window] write only
  compare        device information compare: --target ADDR [--vendor N] [--model N] [--version N]
  comm-settings  communication settings read: --target ADDR [--flags N] (default 3)
  cyclic         cyclic exchange with one slave: --target ADDR
                   [--stations M] (default 1) [--first S] (default 1) [--total N]
                   [--period-ms P] (default 10) [--count C | --duration SECONDS] (default 1 s)
                   [--notify BITS] (default 1: application running) [--protocol 1|2]
                   [--group G] [--link-timeout-ms T] [--link-timeout-count K] [--param-id ID]
                   [--source ADDR] master address (another address of the interface)
                   [--ry S:B=V]  RY byte B (0..7) of the slave's station S (1..M)
                   [--rww S:W=V] RWw word W (0..31) of the slave's station S
                   [--verbose] print every response, not only changes
                   Ctrl-C (or SIGTERM) ends the run with its summary.
                 prints RX/RWr of each station whenever they change, then a summary with
                 missed and late responses and the request->response delay median/p99.

Common options:
  --interface NAME   local interface (default: the first one up with an IPv4 address)
  --timeout-ms N     wait for an answer (default 1000)
  --slmp-port N      SLMP port of the device (default 61451; 45237 also serves)
  --help
Numbers take 0x for hexadecimal.
)";

// Options after the command: "--name value" pairs and flags, repeated names kept in order.
struct Args {
  // A std::multimap keeps values with the same name in insertion order, so all() returns repeated
  // options in command-line order, and get() returns the first one.
  std::multimap<std::string, std::string> values;
  std::vector<std::string> flags;
  // True for a flag, and also for a value option given at least once.
  bool has(const std::string& flag) const {
    for (const auto& f : flags)
      if (f == flag) return true;
    return values.count(flag) > 0;
  }
  std::optional<std::string> get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> v;
    auto [a, b] = values.equal_range(name);
    for (auto it = a; it != b; ++it) v.push_back(it->second);
    return v;
  }
};

// Set by SIGINT/SIGTERM during a cyclic run: the run ends with its summary.
std::atomic<bool> g_stop{false};
// The handler only stores into the atomic; run_cyclic polls it through CyclicOptions::stop.
void on_stop_signal(int) { g_stop = true; }

// Thrown by the parsing helpers and handlers, and caught only in cli_main, which adds "(see
// --help)" and returns 2.
struct UsageError {
  std::string message;
};

// A "0x" or "0X" prefix selects base 16 only when at least one character follows it. A bare "0x"
// is read in base 10 and is refused at the 'x'. The whole text must be consumed, so "12a" is
// refused. Signs, empty text and values beyond 64 bits give nullopt. Example: "0x1F" gives 31.
std::optional<uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// An absent option returns fallback without comparing it to max. A given option must parse and be
// at most max, otherwise UsageError.
uint64_t number(const Args& a, const std::string& name, uint64_t fallback, uint64_t max) {
  auto v = a.get(name);
  if (!v) return fallback;
  auto n = parse_number(*v);
  if (!n || *n > max) throw UsageError{name + ": \"" + *v + "\" is not a number from 0 to " + std::to_string(max)};
  return *n;
}

uint32_t ip_option(const Args& a, const std::string& name, std::optional<uint32_t> fallback = std::nullopt) {
  auto v = a.get(name);
  if (!v) {
    if (fallback) return *fallback;
    throw UsageError{name + " is required"};
  }
  auto ip = ip_parse(*v);
  if (!ip) throw UsageError{name + ": \"" + *v + "\" is not an IPv4 address"};
  return *ip;
}

// Each pair of hex digits becomes one byte, in written order: "3412" gives 34 12. An odd length is
// refused, and empty text gives no bytes.
Bytes parse_hex(std::string_view text, const std::string& what) {
  Bytes out;
  if (text.size() % 2 != 0) throw UsageError{what + ": \"" + std::string(text) + "\" needs two hex digits per byte"};
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (ec != std::errc{} || p != text.data() + i + 2)
      throw UsageError{what + ": \"" + std::string(text) + "\" is not hexadecimal"};
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Uppercase two-digit bytes separated by single spaces, for example "DE AD". An empty span gives
// an empty string. buf holds " XX" and the terminator.
std::string hex_bytes(std::span<const uint8_t> bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    s += buf;
  }
  return s;
}

// Pads to at least four hex digits; larger values print in full, which the 12-byte buffer still
// holds.
std::string hex4(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}
std::string hex8(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Every argument must start with "--". Names in kFlags take no value. Any other name takes the
// next argument as its value, even one that begins with "--", so "--target --id" makes "--id" the
// target. Whether a name is allowed for the command is checked later by check_known.
Args parse_args(int argc, const char* const* argv, int from) {
  static const std::vector<std::string> kFlags{"--help", "--verbose", "--end-flag", "--no-window"};
  Args a;
  for (int i = from; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) throw UsageError{"unexpected argument \"" + arg + "\""};
    if (std::find(kFlags.begin(), kFlags.end(), arg) != kFlags.end()) {
      a.flags.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
    a.values.emplace(arg, argv[++i]);
  }
  return a;
}

// The four common options are always allowed, in addition to the command's own list. Values and
// flags are checked alike.
void check_known(const Args& a, const std::vector<const char*>& known) {
  std::vector<std::string> ok{"--interface", "--timeout-ms", "--slmp-port", "--help"};
  ok.insert(ok.end(), known.begin(), known.end());
  auto check = [&](const std::string& name) {
    if (std::find(ok.begin(), ok.end(), name) == ok.end()) throw UsageError{"unknown option " + name};
  };
  for (const auto& [k, v] : a.values) check(k);
  for (const auto& f : a.flags) check(f);
}

// One Context per run, built in cli_main. iface is filled in by find_interface before any handler
// runs.
struct Context {
  std::ostream& out;
  std::ostream& err;
  LocalInterface iface;
  std::chrono::milliseconds timeout{1000};
  uint16_t slmp_port = kSlmpPort;
};

// Returns 1, which keeps run-time failures apart from usage errors (2).
int fail(Context& c, const std::string& message) {
  c.err << "vexa-cclink-master: " << message << "\n";
  return 1;
}

std::optional<SlmpClient> open_client(Context& c, std::string* error) { return SlmpClient::open(c.iface, error); }

// Waits 1500 ms by default, up to 60000 ms. An error from node_search fails the command before
// anything is printed. When no device answers, the header with the count 0 is printed first, then
// the failure.
int cmd_search(Context& c, const Args& a) {
  const auto wait = std::chrono::milliseconds(number(a, "--wait-ms", 1500, 60'000));
  std::string error;
  auto client = open_client(c, &error);
  if (!client) return fail(c, error);
  auto found = client->node_search(wait, &error);
  if (!error.empty()) return fail(c, error);
  c.out << "node search on " << c.iface.name << " (" << ip_text(c.iface.ip) << "): " << found.size()
        << " device(s) answered\n";
  for (const NodeInfo& n : found) {
    c.out << "device MAC " << mac_text(n.mac) << " IP " << ip_text(n.ip) << " netmask " << ip_text(n.netmask)
          << " vendor " << hex4(n.vendor_code) << " model " << hex8(n.model_code) << " version " << n.equipment_ver
          << " port " << n.port << " status " << hex4(n.status) << "\n";
  }
  if (found.empty()) return fail(c, "no device answered the node search within " + std::to_string(wait.count()) + " ms");
  return 0;
}

// A missing answer and a non-zero end code fail in separate ways. On success, the MAC printed is
// the one from the answer.
int cmd_set_ip(Context& c, const Args& a) {
  auto mac_text_opt = a.get("--mac");
  if (!mac_text_opt) throw UsageError{"--mac is required"};
  auto mac = mac_parse(*mac_text_opt);
  if (!mac) throw UsageError{"--mac: \"" + *mac_text_opt + "\" is not a MAC address (aa:bb:cc:dd:ee:ff)"};
  const uint32_t ip = ip_option(a, "--ip");
  const uint32_t mask = ip_option(a, "--netmask", 0xFFFFFF00u);
  std::string error;
  auto client = open_client(c, &error);
  if (!client) return fail(c, error);
  auto answer = client->set_ip(*mac, ip, mask, c.timeout, &error);
  if (!answer) return fail(c, error);
  if (answer->end_code != 0)
    return fail(c, "device " + mac_text(*mac) + " refused the IP address setting: end code " +
                       end_code_text(answer->end_code));
  c.out << "device " << mac_text(answer->mac) << " now has IP " << ip_text(ip) << " netmask " << ip_text(mask) << "\n";
  return 0;
}

// Sends one request to target on the configured SLMP port and waits up to the configured timeout.
// build receives a uint16_t from the client and returns the request bytes.
std::optional<SlmpAnswer> call(Context& c, SlmpClient& client, uint32_t target,
                               const std::function<Bytes(uint16_t)>& build, std::string* error) {
  return client.call(target, c.slmp_port, build, c.timeout, error);
}

// Ids are sent in the order given. At least one is required, and each must fit 0..0xFFFF.
int cmd_param_read(Context& c, const Args& a) {
  const uint32_t target = ip_option(a, "--target");
  std::vector<uint16_t> ids;
  for (const auto& t : a.all("--id")) {
    auto id = parse_number(t);
    if (!id || *id > 0xFFFF) throw UsageError{"--id: \"" + t + "\" is not a parameter id (0..0xFFFF)"};
    ids.push_back(static_cast<uint16_t>(*id));
  }
  if (ids.empty()) throw UsageError{"--id is required"};
  std::string error;
  auto client = open_client(c, &error);
  if (!client) return fail(c, error);
  auto answer = call(c, *client, target, [&](uint16_t s) { return encode_param_read(s, ids); }, &error);
  if (!answer) return fail(c, error);
  auto values = decode_param_read_answer(*answer);
  if (!values) return fail(c, "parameter read: " + values.error);
  for (const ParamValue& v : *values)
    c.out << "parameter " << hex4(v.id) << ": size " << v.value.size() << ", value " << hex_bytes(v.value) << "\n";
  return 0;
}

// Each --set is split at its first '='. The id goes through parse_number, so "0x1003" works, and
// the value goes through parse_hex as bytes in wire order.
int cmd_param_write(Context& c, const Args& a) {
  const uint32_t target = ip_option(a, "--target");
  std::vector<ParamValue> entries;
  for (const auto& t : a.all("--set")) {
    const size_t eq = t.find('=');
    auto id = eq == std::string::npos ? std::nullopt : parse_number(std::string_view(t).substr(0, eq));
    if (!id || *id > 0xFFFF) throw UsageError{"--set: \"" + t + "\" is not ID=HEX"};
    entries.push_back({static_cast<uint16_t>(*id), parse_hex(std::string_view(t).substr(eq + 1), "--set")});
  }
  if (entries.empty()) throw UsageError{"--set is required"};
  std::string error;
  auto client = open_client(c, &error);
  if (!client) return fail(c, error);
  // Runs one request. A missing answer or a non-zero end code becomes a message in error, prefixed
  // with the step's name, and the lambda returns false.
  auto step = [&](const char* what, const std::function<Bytes(uint16_t)>& build) -> bool {
    auto answer = call(c, *client, target, build, &error);
    if (!answer) {
      error = std::string(what) + ": " + error;
      return false;
    }
    if (answer->end_code != 0) {
      error = std::string(what) + ": device answered end code " + end_code_text(answer->end_code);
      return false;
    }
    return true;
  };
  const bool window = !a.has("--no-window");
  if (window && !step("write start", [](uint16_t s) { return encode_param_write_start(s); })) return fail(c, error);
  const bool wrote = step("parameter write", [&](uint16_t s) { return encode_param_write(s, entries); });
  // Saved because the write-end step overwrites error. When both the write and the close fail, the
  // write's error is the one reported.
  const std::string write_error = error;
  // The window is closed also after a refused write.
  if (window && !step("write end", [&](uint16_t s) { return encode_param_write_end(s, a.has("--end-flag")); })) {
    if (wrote) return fail(c, error);
  }
  if (!wrote) return fail(c, write_error);
  for (const ParamValue& e : entries) c.out << "parameter " << hex4(e.id) << " written: " << hex_bytes(e.value) << "\n";
  return 0;
}

// Bits 1, 2 and 4 are set only for the options that are given, so the device compares only those
// fields. The answer's result bits are then printed as words.
int cmd_compare(Context& c, const Args& a) {
  const uint32_t target = ip_option(a, "--target");
  DeviceInfoCompare q;
  if (a.get("--vendor")) {
    q.flags |= 1;
    q.vendor_code = static_cast<uint16_t>(number(a, "--vendor", 0, 0xFFFF));
  }
  if (a.get("--model")) {
    q.flags |= 2;
    q.model_code = static_cast<uint32_t>(number(a, "--model", 0, 0xFFFFFFFF));
  }
  if (a.get("--version")) {
    q.flags |= 4;
    q.equipment_ver = static_cast<uint16_t>(number(a, "--version", 0, 0xFFFF));
  }
  std::string error;
  auto client = open_client(c, &error);
  if (!client) return fail(c, error);
  auto answer = call(c, *client, target, [&](uint16_t s) { return encode_device_info_compare(s, q); }, &error);
  if (!answer) return fail(c, error);
  auto r = decode_device_info_compare_answer(*answer);
  if (!r) return fail(c, "device information compare: " + r.error);
  c.out << "compare flags " << hex4(r->flags) << " result " << hex4(r->result);
  if (r->result & 0x0001) c.out << " vendor-differs";
  if (r->result & 0x0002) c.out << " model-differs";
  if (r->result & 0x0004) c.out << " version-differs";
  if (r->result & 0x4000) c.out << " version-at-least-device";
  if (r->result & 0x8000) c.out << " version-at-most-device";
  c.out << "\n";
  return 0;
}

// The flags value defaults to 3 and is sent unchanged.
int cmd_comm_settings(Context& c, const Args& a) {
  const uint32_t target = ip_option(a, "--target");
  const auto flags = static_cast<uint16_t>(number(a, "--flags", 3, 0xFFFF));
  std::string error;
  auto client = open_client(c, &error);
  if (!client) return fail(c, error);
  auto answer = call(c, *client, target, [&](uint16_t s) { return encode_comm_settings_read(s, flags); }, &error);
  if (!answer) return fail(c, error);
  auto r = decode_comm_settings_answer(*answer);
  if (!r) return fail(c, "communication settings read: " + r.error);
  c.out << "communication settings flags " << hex4(r->flags) << " value A " << r->value_a << " value B " << r->value_b
        << "\n";
  return 0;
}

// "S:I=V" with S in 1..stations, I in 0..max_index, V in 0..max_value.
struct AreaSet {
  size_t station, index;
  uint32_t value;
};
AreaSet parse_area_set(const std::string& option, const std::string& t, uint16_t stations, size_t max_index,
                       uint32_t max_value) {
  const size_t colon = t.find(':');
  const size_t eq = t.find('=');
  const UsageError bad{option + ": \"" + t + "\" is not STATION:INDEX=VALUE (station 1.." + std::to_string(stations) +
                       ", index 0.." + std::to_string(max_index) + ", value 0.." + std::to_string(max_value) + ")"};
  if (colon == std::string::npos || eq == std::string::npos || eq < colon) throw bad;
  auto s = parse_number(std::string_view(t).substr(0, colon));
  auto i = parse_number(std::string_view(t).substr(colon + 1, eq - colon - 1));
  auto v = parse_number(std::string_view(t).substr(eq + 1));
  if (!s || !i || !v || *s < 1 || *s > stations || *i > max_index || *v > max_value) throw bad;
  return {static_cast<size_t>(*s - 1), static_cast<size_t>(*i), static_cast<uint32_t>(*v)};
}

// For each station, RX is the kRxBytes slice at s * kRxBytes, and RWr is 32 words read with
// area_word. Station numbers are printed 1-based.
void print_response(std::ostream& out, const CyclicResponse& p, uint32_t delay_us, bool late) {
  out << "response seq " << p.sequence << ": end code " << hex4(p.end_code) << ", cyclic end code "
      << end_code_text(p.cyclic_end_code) << ", slave error code " << hex4(p.error_code) << ", app status "
      << p.app_status << ", slave " << ip_text(p.slave_ip) << ", vendor " << hex4(p.vendor_code) << " model "
      << hex8(p.model_code) << " version " << p.equipment_ver << ", protocol " << p.protocol_version << ", delay "
      << delay_us << " us" << (late ? " (late)" : "") << "\n";
  for (size_t s = 0; s < p.stations; ++s) {
    out << "  station " << s + 1 << " RX "
        << hex_bytes(std::span<const uint8_t>(p.rx).subspan(s * kRxBytes, kRxBytes)) << "\n";
    out << "  station " << s + 1 << " RWr";
    char buf[8];
    for (size_t w = 0; w < 32; ++w) {
      std::snprintf(buf, sizeof buf, " %04X", area_word(p.rwr, s, w));
      out << buf;
    }
    out << "\n";
  }
}

int cmd_cyclic(Context& c, const Args& a) {
  CyclicOptions o;
  o.target = ip_option(a, "--target");
  o.stations = static_cast<uint16_t>(number(a, "--stations", 1, 16));
  o.first = static_cast<uint16_t>(number(a, "--first", 1, 16));
  o.total = static_cast<uint16_t>(number(a, "--total", 0, 16));
  if (o.stations < 1) throw UsageError{"--stations must be 1..16"};
  if (o.first < 1) throw UsageError{"--first must be 1..16"};
  const uint16_t total = o.total != 0 ? o.total : static_cast<uint16_t>(o.first + o.stations - 1);
  if (total > 16 || o.first + o.stations - 1 > total)
    throw UsageError{"the slave's stations " + std::to_string(o.first) + ".." + std::to_string(o.first + o.stations - 1) +
                     " do not fit in " + std::to_string(total) + " stations (at most 16)"};
  const uint64_t period_ms = number(a, "--period-ms", 10, 60'000);
  if (period_ms == 0) throw UsageError{"--period-ms must be at least 1"};
  o.period = std::chrono::milliseconds(period_ms);
  // A count of 0 stands for "no count", so an explicit --count 0 is refused.
  o.count = static_cast<uint32_t>(number(a, "--count", 0, 100'000'000));
  if (a.get("--count") && o.count == 0) throw UsageError{"--count must be at least 1"};
  if (auto d = a.get("--duration")) {
    if (a.get("--count")) throw UsageError{"give --count or --duration, not both"};
    double seconds = 0;
    try {
      size_t used = 0;
      seconds = std::stod(*d, &used);
      // Caught by the catch (...) below, so trailing text and stod's own exceptions produce the
      // same usage message.
      if (used != d->size()) throw 0;
    } catch (...) {
      throw UsageError{"--duration: \"" + *d + "\" is not a number of seconds"};
    }
    // The negated form also refuses NaN. Seconds become milliseconds by truncation.
    if (!(seconds > 0 && seconds <= 86400)) throw UsageError{"--duration must be above 0 and at most 86400 s"};
    o.duration = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  } else if (o.count == 0) {
    o.duration = std::chrono::milliseconds(1000);
  }
  // master_ip stays 0 without --source, and the header line then shows the interface's own
  // address.
  if (a.get("--source")) o.master_ip = ip_option(a, "--source");
  o.notification = static_cast<uint16_t>(number(a, "--notify", 1, 0xFFFF));
  o.protocol_version = static_cast<uint16_t>(number(a, "--protocol", 2, 0xFFFF));
  o.group = static_cast<uint8_t>(number(a, "--group", 1, 0xFF));
  o.timeout_ms = static_cast<uint16_t>(number(a, "--link-timeout-ms", 500, 0xFFFF));
  o.timeout_count = static_cast<uint16_t>(number(a, "--link-timeout-count", 3, 0xFFFF));
  o.parameter_id = static_cast<uint16_t>(number(a, "--param-id", 1, 0xFFFF));
  // Both areas start as zeros sized for every station. --ry sets byte index within the station's
  // kRyBytes block, and --rww sets word index through set_area_word.
  o.ry.assign(kRyBytes * o.stations, 0);
  o.rww.assign(kRwwBytes * o.stations, 0);
  for (const auto& t : a.all("--ry")) {
    auto s = parse_area_set("--ry", t, o.stations, 7, 0xFF);
    o.ry[s.station * kRyBytes + s.index] = static_cast<uint8_t>(s.value);
  }
  for (const auto& t : a.all("--rww")) {
    auto s = parse_area_set("--rww", t, o.stations, 31, 0xFFFF);
    set_area_word(o.rww, s.station, s.index, static_cast<uint16_t>(s.value));
  }
  const bool verbose = a.has("--verbose");

  c.out << "cyclic exchange with " << ip_text(o.target) << " from "
        << ip_text(o.master_ip != 0 ? o.master_ip : c.iface.ip) << " (" << c.iface.name
        << "): stations " << o.first << ".." << o.first + o.stations - 1 << " of " << total << ", period "
        << period_ms << " ms\n";
  c.out.flush();
  // The response most recently printed. A response is printed only when one of the compared fields
  // differs from it, or when --verbose is given. The sequence number and the delay are not
  // compared, so they alone never trigger a print.
  std::optional<CyclicResponse> shown;
  auto on_response = [&](const CyclicResponse& p, uint32_t delay, bool late) {
    const bool changed = !shown || shown->cyclic_end_code != p.cyclic_end_code || shown->end_code != p.end_code ||
                         shown->error_code != p.error_code || shown->app_status != p.app_status ||
                         shown->rx != p.rx || shown->rwr != p.rwr || shown->slave_ip != p.slave_ip;
    if (changed || verbose) {
      print_response(c.out, p, delay, late);
      c.out.flush();
      shown = p;
    }
  };
  // Cleared on every run because the global survives across calls to cli_main. The handlers are
  // installed only around run_cyclic and restored afterwards, so outside a run SIGINT and SIGTERM
  // act through the handlers that were there before.
  g_stop = false;
  o.stop = &g_stop;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  struct sigaction old_int {}, old_term {};
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);
  std::string error;
  auto stats = run_cyclic(c.iface, o, on_response, &error);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  if (!stats) return fail(c, error);
  c.out << "summary: sent " << stats->sent << ", answered " << stats->answered << ", late " << stats->late
        << ", missed " << stats->missed << ", refused " << stats->refused << ", invalid " << stats->invalid
        << ", send errors " << stats->send_errors << "; delay median " << stats->median_us() << " us, p99 "
        << stats->p99_us() << " us\n";
  c.out.flush();
  // The summary is printed before these checks, so a run with no answers, or with refused answers,
  // still shows its counts before it fails with code 1.
  if (stats->answered == 0) return fail(c, "no response from " + ip_text(o.target) + ":61450");
  if (stats->refused != 0)
    return fail(c, std::to_string(stats->refused) + " response(s) carried an error end code (see above)");
  return 0;
}

}  // namespace

int cli_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // The command must be argv[1]; help is recognised there before anything else is parsed.
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    (argc < 2 ? err : out) << kUsage;
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  try {
    const Args a = parse_args(argc, argv, 2);
    // Checked before the command lookup, so --help after any command, even an unknown one, prints
    // the usage and returns 0.
    if (a.has("--help")) {
      out << kUsage;
      return 0;
    }
    using Handler = int (*)(Context&, const Args&);
    struct Entry {
      const char* name;
      Handler handler;
      std::vector<const char*> options;
    };
    // The options each handler accepts in addition to the common ones; check_known enforces the
    // list.
    const Entry commands[] = {
        {"search", cmd_search, {"--wait-ms"}},
        {"set-ip", cmd_set_ip, {"--mac", "--ip", "--netmask"}},
        {"param-read", cmd_param_read, {"--target", "--id"}},
        {"param-write", cmd_param_write, {"--target", "--set", "--end-flag", "--no-window"}},
        {"compare", cmd_compare, {"--target", "--vendor", "--model", "--version"}},
        {"comm-settings", cmd_comm_settings, {"--target", "--flags"}},
        {"cyclic", cmd_cyclic, {"--target", "--stations", "--first", "--total", "--period-ms", "--count", "--duration",
                                "--notify", "--protocol", "--group", "--link-timeout-ms", "--link-timeout-count",
                                "--param-id", "--ry", "--rww", "--verbose", "--source"}},
    };
    for (const Entry& e : commands) {
      if (command != e.name) continue;
      check_known(a, e.options);
      // timeout and slmp_port are overwritten just below, and iface is set once find_interface
      // succeeds. fail can already use c before that.
      Context c{out, err, {}};
      c.timeout = std::chrono::milliseconds(number(a, "--timeout-ms", 1000, 600'000));
      c.slmp_port = static_cast<uint16_t>(number(a, "--slmp-port", kSlmpPort, 0xFFFF));
      std::string error;
      // An absent --interface is passed as an empty name.
      auto iface = find_interface(a.get("--interface").value_or(""), &error);
      if (!iface) return fail(c, error);
      c.iface = *iface;
      return e.handler(c, a);
    }
    // Reached only when no table entry matches the command.
    throw UsageError{"unknown command \"" + command + "\""};
  } catch (const UsageError& e) {
    err << "vexa-cclink-master: " << e.message << " (see --help)\n";
    return 2;
  }
}

}  // namespace vexa::ccm
