/*
 * Parses vexa-host's arguments into Options, applying VEXA_RPC_PORT first so that a later --port
 * replaces it. Arguments are read left to right: a word not starting with '-' is the description
 * file, and an option takes its value after '=' or from the next argument. The first bad value or
 * unknown option ends the parse with a message naming it, and a repeated option keeps its last
 * value. Numbers go through std::from_chars, so the whole text must be a number, with no spaces
 * and no leading '+'.
 */
#include "host/tool/options.h"

#include <charconv>
#include <cmath>

namespace vexa::tool {
namespace {

// Accepts only text that from_chars consumes completely: "", "12x" and " 12" fail, as does a value
// too large for T, which from_chars reports as out of range.
template <class T>
std::optional<T> parse_integer(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Read as 32 bits first so that "70000" is refused instead of wrapping to 16 bits; 0 is refused
// too, leaving 1 to 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  const auto port = parse_integer<uint32_t>(text);
  if (!port || *port == 0 || *port > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// inf, nan, negatives and anything over 1e9 seconds are refused; the rest is rounded to the
// nearest millisecond, e.g. "2.5" gives 2500 ms and "0.0004" gives 0 ms.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 1e9) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000.0)));
}

}  // namespace

std::string usage_text() {
  return "usage: vexa-host [options] DESCRIPTION.json\n"
         "       vexa-host --export-device-files DIR DESCRIPTION.json\n"
         "\n"
         "Configures and activates the core from a device description, then plays\n"
         "the host's side of the data cycle until stopped (SIGINT, SIGTERM).\n"
         "\n"
         "options:\n"
         "  --host ADDR        address of the core (default 127.0.0.1)\n"
         "  --port N           port of the core (default VEXA_RPC_PORT, else 5150)\n"
         "  --inputs HEX       input image to write: the data area, or the whole image\n"
         "                     with its status bytes (default: the description's values)\n"
         "  --show-outputs     print the output signals when they change\n"
         "  --verbose          with --show-outputs: print them on every new-outputs event\n"
         "  --cycles N         stop after N data cycles\n"
         "  --duration SECONDS stop after this time in the data cycle\n"
         "  --no-activate      configure only; do not activate\n"
         "  --reconnect-limit N\n"
         "                     when the link to the core is lost, give up after N\n"
         "                     failed reconnect attempts in a row, about a second\n"
         "                     each, and exit with status 1 (default 10; 0 gives up\n"
         "                     at once)\n"
         "  --export-device-files DIR\n"
         "                     write the device's description file into DIR and\n"
         "                     exit without a core: device.eds for EtherNet/IP,\n"
         "                     the GSDML file for PROFINET (dated SOURCE_DATE_EPOCH\n"
         "                     when set, else today)\n"
         "  --help, --version\n"
         "\n"
         "exit status: 0 done or stopped, 1 the core refused or could not be reached\n"
         "(also when the link was lost and not re-established) or a file could not be\n"
         "written, 2 bad description or command line, or a bus without a description\n"
         "file\n";
}

OptionsResult parse_options(std::span<const std::string_view> args, const char* env_port) {
  Options o;
  // A null or empty VEXA_RPC_PORT counts as unset; a set but bad one fails before any argument is
  // read.
  if (env_port && *env_port) {
    const auto port = parse_port(env_port);
    if (!port) return {std::nullopt, std::string("VEXA_RPC_PORT: \"") + env_port + "\" is not a port number"};
    o.port = *port;
  }
  bool positional_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-", an empty argument and every argument after "--" are also taken as the
    // description file.
    if (positional_only || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!o.description_file.empty()) return {std::nullopt, "more than one description file given"};
      o.description_file = std::string(arg);
      continue;
    }
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    // "--name value" or "--name=value".
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits, so "--inputs=a=b" gives the value "a=b".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // flag() is false when there is an inline value, so "--show-outputs=1" falls through to
    // "unknown option".
    auto flag = [&]() -> bool { return !inline_value.has_value(); };
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      // Advances i to consume the next argument whatever it looks like, so "--host --port 1" takes
      // "--port" as the address.
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    const std::string option(name);
    // These two take no value and ignore an inline one, so "--help=x" also asks for help.
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--version") {
      o.version = true;
    } else if (name == "--show-outputs" && flag()) {
      o.show_outputs = true;
    } else if ((name == "--verbose" || name == "-v") && flag()) {
      o.verbose = true;
    } else if (name == "--no-activate" && flag()) {
      o.activate = false;
    } else if (name == "--export-device-files") {
      const auto v = value();
      if (!v || v->empty()) return {std::nullopt, option + ": needs a directory"};
      o.export_dir = std::string(*v);
    } else if (name == "--host") {
      const auto v = value();
      if (!v || v->empty()) return {std::nullopt, option + ": needs an address"};
      o.host = std::string(*v);
    } else if (name == "--port") {
      const auto v = value();
      const auto port = v ? parse_port(*v) : std::nullopt;
      if (!port) return {std::nullopt, option + ": needs a port number (1..65535)"};
      o.port = *port;
    } else if (name == "--inputs") {
      const auto v = value();
      // Unlike --host, an empty value is accepted here; the hex text itself is not checked in this
      // function.
      if (!v) return {std::nullopt, option + ": needs hex bytes"};
      o.inputs_hex = std::string(*v);
    } else if (name == "--cycles") {
      const auto v = value();
      const auto n = v ? parse_integer<uint64_t>(*v) : std::nullopt;
      // Zero is refused, so a given cycle limit is at least 1.
      if (!n || *n == 0) return {std::nullopt, option + ": needs a positive number"};
      o.cycles = *n;
    } else if (name == "--duration") {
      const auto v = value();
      const auto d = v ? parse_seconds(*v) : std::nullopt;
      if (!d) return {std::nullopt, option + ": needs a number of seconds"};
      o.duration = *d;
    } else if (name == "--reconnect-limit") {
      const auto v = value();
      // Zero is accepted; as the usage text says, it gives up at once.
      const auto n = v ? parse_integer<uint32_t>(*v) : std::nullopt;
      if (!n) return {std::nullopt, option + ": needs a number of attempts (0 or more)"};
      o.reconnect_limit = *n;
    } else {
      return {std::nullopt, "unknown option " + std::string(arg)};
    }
  }
  // A description file is required unless --help or --version was given, and is checked only after
  // every argument has parsed.
  if (!o.help && !o.version && o.description_file.empty()) return {std::nullopt, "no description file given"};
  return {std::move(o), {}};
}

}  // namespace vexa::tool
