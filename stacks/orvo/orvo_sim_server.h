// The controller simulator on a local socket: a test or tools/pn-controller
// plays the PROFINET IO controller of a running vexa-core through a Unix
// stream socket (VEXA_PN_SIM_SOCKET).
//
// Protocol: text lines ending in "\n" (a "\r" before it is ignored). Each
// command line gets exactly one reply line, in order: "ok" with the command's
// answer, or "error <reason>". Empty lines are ignored without a reply.
// Numbers are decimal or 0x-prefixed hexadecimal; byte strings are pairs of
// hex digits ("0A1b..."), "-" for none. A line longer than kMaxLineLength is
// answered with "error line too long" and dropped; nothing a client sends
// ends the server.
//
//   help                                   ok <each command with its syntax, " | " between>
//   connect S:SS:MOD:SUB:DIR:IN:OUT ...    ok arep=<n> [diff=S:SS:STATE,...] | error refused result=<8 hex>
//       one expected submodule per argument; DIR is 0..3 or none/in/out/inout;
//       diff lists the expected submodules the device does not have as
//       expected: STATE none (nothing plugged), ids (other ids), data
//       (other direction or lengths)
//   prmend                                 ok | error status=<n>
//   appready?                              ok 1 | ok 0 (the device called application ready)
//   ccontrol                               ok | error status=<n>
//   outputs SLOT SUBSLOT HEX [IOPS]        ok      (IOPS defaults to 0x80)
//   iocs SLOT SUBSLOT IOCS                 ok      (the controller's IOCS for the inputs)
//   inputs SLOT SUBSLOT                    ok <hex> iops=<n> updates=<n> at=<us>
//   output-iocs SLOT SUBSLOT               ok <n>  (the device's IOCS for the outputs)
//   datastatus STATUS                      ok      (STATUS as a number, e.g. 0x35)
//   read SLOT SUBSLOT INDEX MAXLEN         ok <hex> | error result=<8 hex>
//   write SLOT SUBSLOT INDEX HEX           ok | error result=<8 hex>
//   alarm SLOT SUBSLOT TYPE [HEX]          ok      (an alarm from the controller)
//   acks                                   ok <n>  (alarm acks the device sent so far)
//   device-alarms                          ok <n> [<+|->slot:subslot:channel:severity:type:ext ...]
//       takes the device's diagnosis alarms ("+" appears, "-" disappears)
//   confirm-alarm                          ok | error status=<n>
//   release                                ok | error status=<n>
//   abort CLASS CODE                       ok | error status=<n>
//   arep                                   ok <n> | ok none
//   led 0|1                                ok | error status=<n>
//   reset MODE [MANDATORY]                 ok | error status=<n>
//   name NAME perm|temp                    ok | error status=<n>   ("-" for the empty name)
//   ip ADDR MASK GATEWAY perm|temp         ok | error status=<n>   (dotted quads)
//
// Threads: one thread, "pn_sim", serves every client (at most kMaxClients at
// once; a further client is answered "error too many clients" and closed).
// Each command is one call on the Controller, which takes the stack's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "stacks/orvo/orvo_sim.h"

namespace orvo {

inline constexpr size_t kMaxLineLength = 4096;

// Every command with its syntax, in the order of the list above: the "help"
// reply and the client's help print them.
inline constexpr const char* kSimCommandSyntax[] = {
    "help",
    "connect SLOT:SUBSLOT:MODULE:SUBMODULE:DIR:IN:OUT ...",
    "prmend",
    "appready?",
    "ccontrol",
    "outputs SLOT SUBSLOT HEX [IOPS]",
    "iocs SLOT SUBSLOT IOCS",
    "inputs SLOT SUBSLOT",
    "output-iocs SLOT SUBSLOT",
    "datastatus STATUS",
    "read SLOT SUBSLOT INDEX MAXLEN",
    "write SLOT SUBSLOT INDEX HEX",
    "alarm SLOT SUBSLOT TYPE [HEX]",
    "acks",
    "device-alarms",
    "confirm-alarm",
    "release",
    "abort CLASS CODE",
    "arep",
    "led 0|1",
    "reset MODE [MANDATORY]",
    "name NAME perm|temp",
    "ip ADDR MASK GATEWAY perm|temp",
};
inline constexpr size_t kMaxClients = 4;

// One command line (without its newline) → the reply line (without newline).
// An empty string for an empty line (no reply).
std::string sim_command(std::string_view line, Controller& controller);

class SimServer {
 public:
  // Listens on `socket_path` (mode 0600). A stale socket file there (no one
  // listening) is replaced; a socket in use or any other file is left alone
  // and the start fails. nullptr (logged) on failure. `controller` must
  // outlive the server.
  static std::unique_ptr<SimServer> start(const std::string& socket_path, Controller& controller);
  // Stops the thread, closes the clients and removes the socket file.
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  struct Impl;

 private:
  explicit SimServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo
