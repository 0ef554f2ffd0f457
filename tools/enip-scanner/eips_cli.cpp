/*
 * Turns a command line into EtherNet/IP operations and returns the exit status 0, 1 or 2. cli_main
 * handles help, then parse_args splits the words into positional arguments, option values and bare
 * flags, and run dispatches on the command. The discovery commands go out over UDP. get, set,
 * get-all, reset and request check every argument first, then open a Session and send one explicit
 * request, which may be routed. io builds an IoCommand, and run_io then opens the connection,
 * exchanges data and closes it, with g_control shared with the signal handler while the exchange
 * runs. Any UsageError thrown while checking ends up in cli_main as exit status 2.
 */
#include "eips_cli.h"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "eips_client.h"

namespace vexa::eips {
namespace {

// Printed to out with status 0 when help is asked for, and to err with status 2 when no command is
// given.
constexpr const char* kUsage = R"(usage: vexa-enip-scanner COMMAND [ARGUMENTS] [OPTIONS]

An EtherNet/IP scanner (originator).

Commands:
  list-identity     ListIdentity over UDP: [--broadcast ADDR | --to IP] (default broadcast
                      255.255.255.255) [--wait-ms N] answers collected (default 1000)
  list-services     ListServices over UDP, same options
  list-interfaces   ListInterfaces over UDP, same options
  get IP CLASS INSTANCE ATTR         Get_Attribute_Single
  set IP CLASS INSTANCE ATTR HEX     Set_Attribute_Single with the value bytes HEX (wire order)
  get-all IP CLASS INSTANCE          Get_Attributes_All
  reset IP TYPE                      Identity Reset (0 device, 1 initial configuration)
  request IP SERVICE PATHHEX [HEX]   any service on a raw path (bytes of the EPATH)
  io IP --config ID --consume ID --produce ID --o2t-size N --t2o-size N --rpi-ms N --seconds N
                    class-1 I/O: Forward_Open, cyclic exchange, Forward_Close; prints the
                    inputs when they change and the statistics at the end
                    [--input-only | --listen-only] heartbeat O->T (no output data)
                    [--idle] send idle instead of run   [--set HEX] output data
                    [--t2o-rpi-ms N] T->O RPI (default: --rpi-ms)
                    [--large] Large_Forward_Open   [--multicast] multicast T->O
                    [--wide] 16-bit segments in the connection path
                    [--key VENDOR:TYPE:PRODUCT:MAJOR.MINOR] electronic key (exact match;
                      a '+' before MAJOR asks for a compatible one)
                    [--config-data HEX] configuration data segment
                    [--timeout-mult N] 0..7 (x4 .. x512; default 3: x32, so
                      that a busy PC's pauses do not time the connection out)
                    [--local-port N] our I/O port (default 2222; 0 any free one)
                    [--io-port N] the target's I/O port (default 2222)
                    [--verbose] print every production
                    Ctrl-C (or SIGTERM) ends the run with its statistics.
                    Exit status 1 also when no production arrived.

Common options:
  --port N          encapsulation port (default 44818)
  --timeout-ms N    wait for a reply (default 2000)
  --route HEX       route path: get, set, get-all, reset and request go inside an
                    Unconnected_Send to the Connection Manager
  --help
Numbers take 0x for hexadecimal. Exit status: 0 done, 1 no answer or refused,
2 bad command line.
)";

// The only options that take no value: any other word starting with "--" takes the next word as
// its value, so a flag missing from this set would swallow the following argument.
const std::set<std::string> kFlags = {"--input-only", "--listen-only", "--idle", "--large",
                                      "--multicast",  "--wide",        "--verbose", "--help"};

// Thrown by every checking helper below and caught only in cli_main, which prints the message and
// returns exit status 2.
struct UsageError {
  std::string message;
};

// Options given twice keep the last value, because parse_args assigns into the map.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool has(const std::string& f) const { return flags.count(f) > 0; }
  std::optional<std::string> get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

Args parse_args(int argc, const char* const* argv, int first) {
  Args a;
  for (int i = first; i < argc; ++i) {
    const std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      if (kFlags.count(s)) {
        a.flags.insert(s);
        continue;
      }
      // A value option as the last word has nothing to take, so it is a usage error instead of
      // being dropped silently.
      if (i + 1 >= argc) throw UsageError{s + " needs a value"};
      a.values[s] = argv[++i];
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

// Accepts decimal, or hexadecimal after 0x or 0X, and the whole text must be used up. "0x1F" gives
// 31. "12a" and "-1" fail. A bare "0x" is not long enough for the prefix test, so base 10 stops
// after the "0" and the leftover "x" makes it fail. Values past uint64_t fail through the
// from_chars error code.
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

// The range includes max, and the error names the argument with what, so "--port: \"70000\" is not
// a number from 0 to 65535".
uint64_t to_number(const std::string& text, const std::string& what, uint64_t max) {
  auto n = parse_number(text);
  if (!n || *n > max) throw UsageError{what + ": \"" + text + "\" is not a number from 0 to " + std::to_string(max)};
  return *n;
}

// A missing option returns fallback without a range check. A missing option with no fallback is a
// usage error, so passing std::nullopt makes the option required.
uint64_t number(const Args& a, const std::string& name, std::optional<uint64_t> fallback, uint64_t max) {
  auto v = a.get(name);
  if (!v) {
    if (fallback) return *fallback;
    throw UsageError{name + " is required"};
  }
  return to_number(*v, name, max);
}

// Wraps parse_hex and turns its failure into a usage error that names the argument.
Bytes hex(const std::string& text, const std::string& what) {
  auto b = parse_hex(text);
  if (!b) throw UsageError{what + ": \"" + text + "\" is not hex bytes"};
  return *b;
}

// Wraps plat::ipv4_parse and turns its failure into a usage error.
uint32_t ip(const std::string& text) {
  auto v = plat::ipv4_parse(text);
  if (!v) throw UsageError{"\"" + text + "\" is not an IPv4 address"};
  return *v;
}

// VENDOR:TYPE:PRODUCT:MAJOR.MINOR, '+' before MAJOR for a compatible match.
ElectronicKey key(const std::string& text) {
  // Built once, so every format failure below throws the same message quoting the whole text.
  const UsageError bad{"--key: \"" + text + "\" is not VENDOR:TYPE:PRODUCT:MAJOR.MINOR"};
  ElectronicKey k;
  std::vector<std::string> parts;
  size_t from = 0;
  // Splits on every ':'. An extra or a missing field gives a count other than four and fails, and
  // an empty field fails later because parse_number rejects empty text.
  for (size_t at; (at = text.find(':', from)) != std::string::npos; from = at + 1) parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  if (parts.size() != 4) throw bad;
  std::string rev = parts[3];
  // The '+' sits at the start of the fourth field, so "1:12:34:+3.1" asks for a compatible match
  // with major 3 and minor 1.
  if (!rev.empty() && rev[0] == '+') {
    k.compatibility = true;
    rev.erase(0, 1);
  }
  // Only the first dot splits the revision, so "3.1.2" leaves "1.2" as the minor part, which
  // parse_number rejects.
  const size_t dot = rev.find('.');
  if (dot == std::string::npos) throw bad;
  auto n = [&](const std::string& t, uint64_t max) {
    auto v = parse_number(t);
    if (!v || *v > max) throw bad;
    return *v;
  };
  // vendor, device type and product code are each capped at 0xFFFF, major at 0x7F and minor at
  // 0xFF, so the narrowing casts never cut off bits.
  k.vendor_id = static_cast<uint16_t>(n(parts[0], 0xFFFF));
  k.device_type = static_cast<uint16_t>(n(parts[1], 0xFFFF));
  k.product_code = static_cast<uint16_t>(n(parts[2], 0xFFFF));
  k.major_revision = static_cast<uint8_t>(n(rev.substr(0, dot), 0x7F));
  k.minor_revision = static_cast<uint8_t>(n(rev.substr(dot + 1), 0xFF));
  return k;
}

// Requires an exact count of positional words. shape is only used in the error message.
void need_positional(const Args& a, size_t n, const char* shape) {
  if (a.positional.size() != n) throw UsageError{std::string("expected ") + shape};
}

// Zero-padded uppercase hexadecimal: hex16(0x30) gives "0x0030" and hex16(0x1234, 8) gives
// "0x00001234". Eight digits plus "0x" and the terminator fit in the buffer.
std::string hex16(uint32_t v, int digits = 4) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*X", digits, v);
  return b;
}

// unsigned{} makes the uint8_t fields print as numbers and not as characters.
void print_identity(std::ostream& out, const Answer<Identity>& a) {
  const Identity& i = a.value;
  out << "device at " << plat::ipv4_text(a.from.address) << ":" << a.from.port << "\n"
      << "  product name:  " << i.product_name << "\n"
      << "  vendor id:     " << i.vendor_id << "\n"
      << "  device type:   " << i.device_type << "\n"
      << "  product code:  " << i.product_code << "\n"
      << "  revision:      " << unsigned{i.major_revision} << "." << unsigned{i.minor_revision} << "\n"
      << "  status:        " << hex16(i.status) << "\n"
      << "  serial number: " << hex16(i.serial_number, 8) << "\n"
      << "  state:         " << unsigned{i.state} << "\n"
      << "  socket:        " << plat::ipv4_text(i.socket.address) << ":" << i.socket.port << "\n";
}

// --to sends unicast with broadcast off. Otherwise --broadcast, or plat::kIpv4Broadcast when it is
// absent, is the destination with broadcast on. --port applies to both, and the window defaults to
// 1000 ms with at most 600000.
DiscoveryOptions discovery(const Args& a) {
  DiscoveryOptions o;
  const uint16_t port = static_cast<uint16_t>(number(a, "--port", kEncapPort, 65535));
  if (a.get("--to") && a.get("--broadcast")) throw UsageError{"give --to or --broadcast, not both"};
  if (auto to = a.get("--to")) {
    o.to = {ip(*to), port};
    o.broadcast = false;
  } else {
    o.to = {a.get("--broadcast") ? ip(*a.get("--broadcast")) : plat::kIpv4Broadcast, port};
    o.broadcast = true;
  }
  o.window = milliseconds(number(a, "--wait-ms", 1000, 600000));
  return o;
}

// Prints an explicit-message result; exit status 0 on success, 1 on a refusal.
int print_result(std::ostream& out, std::ostream& err, const CipResult& r) {
  out << "general status " << hex16(r.general_status, 2) << " (" << general_status_text(r.general_status) << ")";
  for (uint16_t s : r.additional_status) out << " additional " << hex16(s);
  out << "\n";
  if (!r.data.empty()) out << "data: " << hex_text(r.data) << "\n";
  if (!r.ok()) {
    err << "refused: " << general_status_text(r.general_status) << "\n";
    return 1;
  }
  return 0;
}

// Set before the handlers are installed and cleared after the old handlers are restored.
// on_stop_signal reads it atomically, so it never acts on a connection outside that span.
std::atomic<IoControl*> g_control{nullptr};
// Does nothing but load the pointer and call stop(). The exchange loop checks stopped() on every
// pass and then returns its statistics.
void on_stop_signal(int) {
  if (IoControl* c = g_control.load()) c->stop();
}

struct IoCommand {
  IoOptions o;
  uint64_t seconds = 0;
  bool verbose = false;
};

// Checks every io option and throws UsageError on the first bad one, before any network traffic.
IoCommand io_command(const Args& a) {
  IoCommand c;
  IoOptions& o = c.o;
  const bool input_only = a.has("--input-only");
  const bool listen_only = a.has("--listen-only");
  if (input_only && listen_only) throw UsageError{"give --input-only or --listen-only, not both"};
  // Exclusive owner unless one of the two heartbeat flags is given. Giving both is refused above.
  o.kind = input_only ? IoKind::kInputOnly : listen_only ? IoKind::kListenOnly : IoKind::kExclusiveOwner;
  o.path.config = static_cast<uint32_t>(number(a, "--config", std::nullopt, 0xFFFF));
  o.path.consumed = static_cast<uint32_t>(number(a, "--consume", std::nullopt, 0xFFFF));
  o.path.produced = static_cast<uint32_t>(number(a, "--produce", std::nullopt, 0xFFFF));
  o.path.wide = a.has("--wide");
  if (auto k = a.get("--key")) o.path.key = key(*k);
  if (auto d = a.get("--config-data")) o.path.config_data = hex(*d, "--config-data");
  // Checked after parsing, so an over-long --config-data is reported by size and not as bad hex.
  if (o.path.config_data.size() > 510) throw UsageError{"--config-data: at most 510 bytes"};
  o.large = a.has("--large");
  o.t2o_multicast = a.has("--multicast");
  // Connection sizes may go up to 65000 with --large and up to 505 without it.
  const uint64_t size_max = o.large ? 65000 : 505;
  // --o2t-size is required only for an exclusive owner. Input-only and listen-only default it to 0
  // because they send no output data.
  o.o2t_size = static_cast<uint16_t>(number(a, "--o2t-size", o.kind == IoKind::kExclusiveOwner ? std::nullopt
                                                                                               : std::optional<uint64_t>(0),
                                            size_max));
  o.t2o_size = static_cast<uint16_t>(number(a, "--t2o-size", std::nullopt, size_max));
  const uint64_t rpi_ms = number(a, "--rpi-ms", std::nullopt, 60000);
  if (rpi_ms == 0) throw UsageError{"--rpi-ms must be at least 1"};
  // Milliseconds become microseconds. The 60000 ms cap gives 60,000,000 µs, which fits in
  // uint32_t.
  o.o2t_rpi_us = static_cast<uint32_t>(rpi_ms * 1000);
  // Defaults to the O->T RPI. The zero check comes after the multiply, because an explicit 0 gives
  // 0 µs.
  o.t2o_rpi_us = static_cast<uint32_t>(number(a, "--t2o-rpi-ms", rpi_ms, 60000) * 1000);
  if (o.t2o_rpi_us == 0) throw UsageError{"--t2o-rpi-ms must be at least 1"};
  c.seconds = number(a, "--seconds", std::nullopt, 86400);
  // Default 3, and at most 7.
  o.timeout_multiplier = static_cast<uint8_t>(number(a, "--timeout-mult", 3, 7));
  o.local_port = static_cast<uint16_t>(number(a, "--local-port", kIoPort, 65535));
  o.target_io_port = static_cast<uint16_t>(number(a, "--io-port", kIoPort, 65535));
  o.run = !a.has("--idle");
  if (auto s = a.get("--set")) o.o2t_data = hex(*s, "--set");
  c.verbose = a.has("--verbose");
  return c;
}

// Returns 1 when Forward_Open fails, when Forward_Close fails or is refused, or when no production
// arrived. Forward_Close is still sent in the last case, before that check.
int run_io(const IoCommand& c, Session& session, std::ostream& out, std::ostream& err) {
  const IoOptions& o = c.o;
  const bool verbose = c.verbose;
  const uint64_t seconds = c.seconds;

  std::string error;
  ForwardOpenReply reply;
  auto conn = IoConnection::open(session, o, &reply, &error);
  if (!conn) {
    err << error << "\n";
    return 1;
  }
  out << "connection open: O->T id " << hex16(reply.o2t_id, 8) << " API " << reply.o2t_api_us << " us, T->O id "
      << hex16(reply.t2o_id, 8) << " API " << reply.t2o_api_us << " us\n";
  g_control = &conn->control();
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  struct sigaction old_int {}, old_term {};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  Bytes shown;
  bool first = true;
  // Prints the first production and every change of the input data, or every production with
  // --verbose. shown holds the bytes printed last.
  const IoStats st = conn->exchange(std::chrono::seconds(seconds), [&](const Production& p) {
    if (verbose || first || p.datagram.data != shown) {
      out << "inputs (seq " << p.datagram.encap_sequence << "): " << hex_text(p.datagram.data) << "\n";
      shown = p.datagram.data;
      first = false;
    }
  });
  // The previous handlers are restored before Forward_Close, so a Ctrl-C during the close behaves
  // as it did before the exchange.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  g_control = nullptr;
  out << "sent " << st.sent << " (send errors " << st.send_errors << "), productions " << st.received
      << ", missed " << st.missed << ", time-outs " << st.timeouts << ", duplicates " << st.duplicates
      << ", invalid " << st.invalid << "\n"
      << "lateness median " << st.median_lateness_us() << " us, p99 " << st.p99_lateness_us() << " us, max "
      << st.max_lateness_us() << " us; empty RPI slots " << st.empty_slots << "\n"
      << "last inputs: " << hex_text(st.last_input) << "\n";
  auto closed = conn->close(session, &error);
  if (!closed) {
    err << "Forward_Close: " << error << "\n";
    return 1;
  }
  if (!closed->ok) {
    err << "Forward_Close refused: " << general_status_text(closed->general_status) << ", extended status "
        << hex16(closed->extended_status) << "\n";
    return 1;
  }
  out << "connection closed\n";
  if (st.received == 0) {
    err << "no production arrived from the target in " << seconds << " s\n";
    return 1;
  }
  return 0;
}

// Returns an exit status or throws UsageError. Discovery commands return 1 when no device
// answered.
int run(const std::string& cmd, const Args& a, std::ostream& out, std::ostream& err) {
  if (cmd == "list-identity" || cmd == "list-services" || cmd == "list-interfaces") {
    need_positional(a, 0, "no arguments");
    const DiscoveryOptions o = discovery(a);
    std::string error;
    if (cmd == "list-identity") {
      auto answers = list_identity(o, &error);
      // The comma expression writes the error and then returns 1.
      if (!answers) return err << error << "\n", 1;
      for (const auto& ans : *answers) print_identity(out, ans);
      out << answers->size() << " device(s)\n";
      return answers->empty() ? 1 : 0;
    }
    if (cmd == "list-services") {
      auto answers = list_services(o, &error);
      if (!answers) return err << error << "\n", 1;
      for (const auto& ans : *answers)
        for (const ServiceInfo& s : ans.value)
          out << plat::ipv4_text(ans.from.address) << ": " << s.name << " version " << s.version
              << " capabilities " << hex16(s.capabilities) << "\n";
      return answers->empty() ? 1 : 0;
    }
    auto answers = list_interfaces(o, &error);
    if (!answers) return err << error << "\n", 1;
    for (const auto& ans : *answers) {
      out << plat::ipv4_text(ans.from.address) << ": " << ans.value.size() << " interface item(s)\n";
      for (const CpfItem& i : ans.value) out << "  type " << hex16(i.type) << ": " << hex_text(i.data) << "\n";
    }
    return answers->empty() ? 1 : 0;
  }

  // Expected positional counts including the IP. request is checked on its own below (3 or 4
  // words), so its 0 here only marks it as known.
  const std::map<std::string, size_t> shapes = {{"get", 4}, {"set", 5}, {"get-all", 3},
                                                {"reset", 2}, {"request", 0}, {"io", 1}};
  auto shape = shapes.find(cmd);
  if (shape == shapes.end()) throw UsageError{"unknown command \"" + cmd + "\""};
  // Checked before the count, so a bare "get" reports the missing IP and not a wrong count.
  if (a.positional.empty()) throw UsageError{cmd + ": the device's IP address is missing"};
  const plat::Ipv4Endpoint target{ip(a.positional[0]), static_cast<uint16_t>(number(a, "--port", kEncapPort, 65535))};
  const milliseconds timeout(number(a, "--timeout-ms", 2000, 600000));
  Bytes route;
  if (auto r = a.get("--route")) route = hex(*r, "--route");
  // Only called after the counts are checked, so at() never goes out of range.
  auto num = [&](size_t i, const char* what, uint64_t max) { return to_number(a.positional.at(i), what, max); };
  if (cmd == "request") {
    if (a.positional.size() < 3 || a.positional.size() > 4) throw UsageError{"expected request IP SERVICE PATHHEX [HEX]"};
  } else if (a.positional.size() != shape->second) {
    throw UsageError{"wrong number of arguments for " + cmd};
  }
  // The whole command line is checked before anything goes on the wire.
  uint8_t service = 0;
  Bytes path, data;
  std::optional<IoCommand> io;
  // CLASS and ATTR go up to 0xFFFF and INSTANCE up to 0xFFFFFFFF. get-all leaves the attribute out
  // of the path.
  if (cmd == "get" || cmd == "set" || cmd == "get-all") {
    service = cmd == "get" ? kSvcGetAttributeSingle : cmd == "set" ? kSvcSetAttributeSingle : kSvcGetAttributesAll;
    const uint32_t cls = static_cast<uint32_t>(num(1, "CLASS", 0xFFFF));
    const uint32_t inst = static_cast<uint32_t>(num(2, "INSTANCE", 0xFFFFFFFF));
    std::optional<uint32_t> attr;
    if (cmd != "get-all") attr = static_cast<uint32_t>(num(3, "ATTR", 0xFFFF));
    path = make_path(cls, inst, attr);
    if (cmd == "set") data = hex(a.positional[4], "HEX");
  } else if (cmd == "reset") {
    service = kSvcReset;
    path = make_path(kClassIdentity, 1);
    data = {static_cast<uint8_t>(num(1, "TYPE", 255))};
  } else if (cmd == "request") {
    // SERVICE is capped at 0x7F. Session::request compares the reply's service under the mask
    // 0x7F.
    service = static_cast<uint8_t>(num(1, "SERVICE", 0x7F));
    path = hex(a.positional[2], "PATHHEX");
    if (a.positional.size() == 4) data = hex(a.positional[3], "HEX");
  } else {
    io = io_command(a);
  }
  std::string error;
  // Only reached once every argument is valid. A connection or RegisterSession failure gives
  // status 1.
  auto session = Session::open(target, timeout, &error);
  if (!session) return err << error << "\n", 1;
  if (io) return run_io(*io, *session, out, err);
  // An empty route sends the request directly. Otherwise Session::request wraps it in
  // Unconnected_Send.
  const std::optional<CipResult> r = session->request(service, path, data, &error, route);
  if (!r) return err << error << "\n", 1;
  return print_result(out, err, *r);
}

}  // namespace

// argv[1] is the command. Help words are recognised there, and --help is also recognised anywhere
// after it. With no arguments the usage goes to err with status 2.
int cli_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc < 2) {
    err << kUsage;
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    out << kUsage;
    return 0;
  }
  // Only UsageError is caught here. Any other exception passes through to the caller.
  try {
    const Args a = parse_args(argc, argv, 2);
    if (a.has("--help")) {
      out << kUsage;
      return 0;
    }
    return run(cmd, a, out, err);
  } catch (const UsageError& e) {
    err << "vexa-enip-scanner: " << e.message << "\n(--help shows the usage)\n";
    return 2;
  }
}

}  // namespace vexa::eips
