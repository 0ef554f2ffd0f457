// The controller simulator's command language and its Unix socket server.
#include "stacks/orvo/orvo_sim_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/plat.h"
#include "platform/plat_net.h"

namespace orvo {
namespace {

// ---- the command language ---------------------------------------------------

std::vector<std::string_view> split(std::string_view line) {
  // Splits on spaces and tabs only, so a run of blanks counts as one separator and blanks at
  // either end add no empty word. The views point into `line` and are valid only while the
  // caller's buffer lives. For example, "  read 1\t2 " gives "read", "1" and "2".
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Decimal or 0x-prefixed hexadecimal, the whole word, at most `max`.
std::optional<uint64_t> number(std::string_view word, uint64_t max) {
  // The hex prefix is taken only when something follows it, so "0x" alone stays base 10 and fails
  // at the 'x'. from_chars must consume the whole word, so "12a" fails, and an overflow of
  // uint64_t also fails. For example, "0x1F" with max 255 gives 31, and "256" with max 255 gives
  // nullopt.
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (ec != std::errc{} || end != word.data() + word.size() || value > max) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "-" is the empty byte string. Otherwise each pair of digits is one byte, high digit first, and
// any letter case is accepted, so "0A1b" gives {0x0A, 0x1B}. An odd length or a non-hex character
// rejects the whole word.
std::optional<std::vector<uint8_t>> hex_bytes(std::string_view word) {
  std::vector<uint8_t> bytes;
  if (word == "-") return bytes;
  if (word.size() % 2 != 0) return std::nullopt;
  bytes.reserve(word.size() / 2);
  for (size_t i = 0; i < word.size(); i += 2) {
    const int hi = hex_digit(word[i]);
    const int lo = hex_digit(word[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

// Writes uppercase pairs, the reverse of hex_bytes. An empty buffer becomes "-" so that the reply
// still carries a word in that position.
std::string hex_text(const uint8_t* data, size_t length) {
  if (length == 0) return "-";
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
  return text;
}

std::optional<uint32_t> dotted_quad(std::string_view word) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? word.find('.') : word.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
    const auto n = number(word.substr(0, dot), 255);
    if (!n || (word[0] == '0' && dot > 1)) return std::nullopt;  // no 0x.., no leading zeros
    value = value << 8 | static_cast<uint32_t>(*n);
    word.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return value;
}

// Accepts a name or a number from 0 to 3. Because number() caps the value at 3, the cast can only
// produce one of the four Direction values.
std::optional<Direction> direction(std::string_view word) {
  if (word == "none") return Direction::kNoIo;
  if (word == "in") return Direction::kInput;
  if (word == "out") return Direction::kOutput;
  if (word == "inout") return Direction::kInputOutput;
  const auto n = number(word, 3);
  if (!n) return std::nullopt;
  return static_cast<Direction>(*n);
}

std::optional<bool> permanence(std::string_view word) {
  if (word == "perm") return true;
  if (word == "temp") return false;
  return std::nullopt;
}

// Cuts the word into exactly seven colon-separated fields. The first six end at a colon and the
// seventh takes the rest, so an extra colon ends up in OUT and fails its number check. Every field
// is range-checked before its narrowing cast. For example, "1:1:0x10:1:in:4:0" is slot 1, subslot
// 1, module 0x10, submodule 1, input, 4 input bytes and 0 output bytes.
std::optional<ExpectedSubmodule> expected_submodule(std::string_view word) {
  std::array<std::string_view, 7> parts;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t colon = i + 1 < parts.size() ? word.find(':') : word.size();
    if (colon == std::string_view::npos) return std::nullopt;
    parts[i] = word.substr(0, colon);
    word.remove_prefix(i + 1 < parts.size() ? colon + 1 : colon);
  }
  const auto slot = number(parts[0], 0xFFFF);
  const auto subslot = number(parts[1], 0xFFFF);
  const auto module_id = number(parts[2], 0xFFFFFFFF);
  const auto submodule_id = number(parts[3], 0xFFFFFFFF);
  const auto dir = direction(parts[4]);
  const auto in = number(parts[5], 0xFFFF);
  const auto out = number(parts[6], 0xFFFF);
  if (!slot || !subslot || !module_id || !submodule_id || !dir || !in || !out) return std::nullopt;
  ExpectedSubmodule e;
  e.slot = static_cast<uint16_t>(*slot);
  e.subslot = static_cast<uint16_t>(*subslot);
  e.module_id = static_cast<uint32_t>(*module_id);
  e.submodule_id = static_cast<uint32_t>(*submodule_id);
  e.direction = *dir;
  e.input_length = static_cast<uint16_t>(*in);
  e.output_length = static_cast<uint16_t>(*out);
  return e;
}

// A Controller call returns 0 on success, and any other value is shown as the number.
std::string status_reply(int status) { return status == 0 ? "ok" : "error status=" + std::to_string(status); }

std::string result_text(const Result& result) { return hex_text(result.data(), result.size()); }

// On failure, the 4-byte Result is printed as 8 hex digits. On success, only a read passes
// with_data, and an empty record prints "-".
std::string record_reply(const RecordOutcome& outcome, bool with_data) {
  if (outcome.status != 0) return "error result=" + result_text(outcome.result);
  return with_data ? "ok " + hex_text(outcome.data.data(), outcome.data.size()) : std::string("ok");
}

// The reply is only "ok" (size 2) before the first entry, so the first syntax follows a single
// space and each later one follows " | ".
std::string help_reply() {
  std::string reply = "ok";
  for (const char* syntax : kSimCommandSyntax) reply += std::string(reply.size() == 2 ? " " : " | ") + syntax;
  return reply;
}

using Words = std::vector<std::string_view>;

// "error usage: " and the command's syntax.
std::string usage(std::string_view command) {
  // Finds the syntax entry whose first word is the command. A command that has no entry falls back
  // to its bare name.
  for (const char* syntax : kSimCommandSyntax) {
    const std::string_view text(syntax);
    if (text.substr(0, text.find(' ')) == command) return "error usage: " + std::string(text);
  }
  return "error usage: " + std::string(command);
}

// Slot and subslot from words 1 and 2.
bool slot_subslot(const Words& w, uint16_t* slot, uint16_t* subslot) {
  // Reads w[1] and w[2] without a size check. Every caller tests the word count first and relies
  // on short-circuit evaluation, so these words exist.
  const auto s = number(w[1], 0xFFFF);
  const auto ss = number(w[2], 0xFFFF);
  if (!s || !ss) return false;
  *slot = static_cast<uint16_t>(*s);
  *subslot = static_cast<uint16_t>(*ss);
  return true;
}

// Every argument is parsed and range-checked before the Controller is called, so a malformed line
// never reaches the stack. Commands that take no arguments match only when n == 1. With extra
// words they fall through to the loop at the end, which answers "takes no arguments".
std::string run(const Words& w, Controller& c) {
  const std::string_view cmd = w[0];
  const size_t n = w.size();
  uint16_t slot = 0;
  uint16_t subslot = 0;

  if (cmd == "help") return help_reply();
  if (cmd == "connect") {
    // At least one expected submodule is required, and one bad argument refuses the whole connect.
    if (n < 2) return usage(cmd);
    std::vector<ExpectedSubmodule> expected;
    for (size_t i = 1; i < n; ++i) {
      const auto e = expected_submodule(w[i]);
      if (!e) return "error bad submodule " + std::string(w[i]);
      expected.push_back(*e);
    }
    const ConnectOutcome outcome = c.connect(expected);
    if (!outcome.accepted) return "error refused result=" + result_text(outcome.result);
    std::string reply = "ok arep=" + std::to_string(outcome.arep);
    // kStates is indexed by DiffState's numeric value, so its order must follow that enum.
    for (size_t i = 0; i < outcome.diff.size(); ++i) {
      static constexpr const char* kStates[] = {"none", "ids", "data"};
      const ModuleDiff& d = outcome.diff[i];
      reply += (i == 0 ? " diff=" : ",") + std::to_string(d.slot) + ":" + std::to_string(d.subslot) + ":" +
               kStates[static_cast<size_t>(d.state)];
    }
    return reply;
  }
  if (cmd == "prmend" && n == 1) return status_reply(c.prm_end());
  if (cmd == "appready?" && n == 1) return c.application_ready_received() ? "ok 1" : "ok 0";
  if (cmd == "ccontrol" && n == 1) return status_reply(c.ccontrol_confirm());
  if (cmd == "outputs") {
    if ((n != 4 && n != 5) || !slot_subslot(w, &slot, &subslot)) return usage(cmd);
    const auto data = hex_bytes(w[3]);
    // With no fifth word, IOPS is kIoxsGood. A given value must fit in one byte.
    const auto iops = n == 5 ? number(w[4], 0xFF) : std::optional<uint64_t>(kIoxsGood);
    if (!data || !iops) return usage(cmd);
    return status_reply(c.set_outputs(slot, subslot, *data, static_cast<uint8_t>(*iops)));
  }
  if (cmd == "iocs") {
    // Requires exactly four words. With any other count, iocs stays empty and slot_subslot is
    // never reached.
    const auto iocs = n == 4 ? number(w[3], 0xFF) : std::nullopt;
    if (!iocs || !slot_subslot(w, &slot, &subslot)) return usage(cmd);
    return status_reply(c.set_input_iocs(slot, subslot, static_cast<uint8_t>(*iocs)));
  }
  if (cmd == "inputs") {
    if (n != 3 || !slot_subslot(w, &slot, &subslot)) return usage(cmd);
    const auto snapshot = c.read_inputs(slot, subslot);
    if (!snapshot) return "error no such submodule";
    return "ok " + hex_text(snapshot->data.data(), snapshot->data.size()) +
           " iops=" + std::to_string(snapshot->iops) + " updates=" + std::to_string(snapshot->updates) +
           " at=" + std::to_string(snapshot->updated_us);
  }
  if (cmd == "output-iocs") {
    if (n != 3 || !slot_subslot(w, &slot, &subslot)) return usage(cmd);
    const auto iocs = c.output_iocs(slot, subslot);
    if (!iocs) return "error no such submodule";
    return "ok " + std::to_string(*iocs);
  }
  if (cmd == "datastatus") {
    const auto status = n == 2 ? number(w[1], 0xFF) : std::nullopt;
    if (!status) return usage(cmd);
    return status_reply(c.data_status(static_cast<uint8_t>(*status)));
  }
  if (cmd == "read") {
    // Both numbers are parsed only when there are exactly five words, which keeps the w[3] and
    // w[4] accesses in range.
    const auto index = n == 5 ? number(w[3], 0xFFFFFFFF) : std::nullopt;
    const auto max_length = n == 5 ? number(w[4], 0xFFFF) : std::nullopt;
    if (!index || !max_length || !slot_subslot(w, &slot, &subslot)) return usage(cmd);
    return record_reply(c.read_record(slot, subslot, static_cast<uint32_t>(*index), static_cast<uint16_t>(*max_length)),
                        true);
  }
  if (cmd == "write") {
    const auto index = n == 5 ? number(w[3], 0xFFFFFFFF) : std::nullopt;
    const auto data = n == 5 ? hex_bytes(w[4]) : std::nullopt;
    if (!index || !data || !slot_subslot(w, &slot, &subslot)) return usage(cmd);
    return record_reply(c.write_record(slot, subslot, static_cast<uint32_t>(*index), *data), false);
  }
  if (cmd == "alarm") {
    const auto type = n == 4 || n == 5 ? number(w[3], 0xFFFF) : std::nullopt;
    // With four words, TYPE is present and the alarm data is an empty vector. With five words, the
    // data must be valid hex or "-".
    const auto data = n == 5 ? hex_bytes(w[4]) : std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{});
    if (!type || !data || !slot_subslot(w, &slot, &subslot)) return usage(cmd);
    return status_reply(c.send_alarm(slot, subslot, static_cast<uint16_t>(*type), *data));
  }
  if (cmd == "acks" && n == 1) return "ok " + std::to_string(c.alarm_acks());
  if (cmd == "device-alarms" && n == 1) {
    const std::vector<DeviceAlarm> alarms = c.take_device_alarms();
    std::string reply = "ok " + std::to_string(alarms.size());
    for (const DeviceAlarm& a : alarms) {
      char item[96];
      // Each alarm becomes " +slot:subslot:0xCHAN:severity:0xTYPE:0xEXT", where the sign shows
      // whether it appears or disappears. The fields are widened to unsigned so they match %u and
      // %X.
      std::snprintf(item, sizeof item, " %c%u:%u:0x%04X:%u:0x%04X:0x%04X", a.appears ? '+' : '-',
                    unsigned{a.source.slot}, unsigned{a.source.subslot}, unsigned{a.source.channel},
                    unsigned{a.severity}, unsigned{a.channel_error_type}, unsigned{a.ext_channel_error_type});
      reply += item;
    }
    return reply;
  }
  if (cmd == "confirm-alarm" && n == 1) return status_reply(c.confirm_device_alarm());
  if (cmd == "release" && n == 1) return status_reply(c.release());
  if (cmd == "abort") {
    const auto error_class = n == 3 ? number(w[1], 0xFFFF) : std::nullopt;
    const auto error_code = n == 3 ? number(w[2], 0xFFFF) : std::nullopt;
    if (!error_class || !error_code) return usage(cmd);
    return status_reply(c.abort(static_cast<uint16_t>(*error_class), static_cast<uint16_t>(*error_code)));
  }
  if (cmd == "arep" && n == 1) {
    const auto arep = c.current_arep();
    return arep ? "ok " + std::to_string(*arep) : std::string("ok none");
  }
  if (cmd == "led") {
    // A maximum of 1 limits the value to 0 or 1.
    const auto state = n == 2 ? number(w[1], 1) : std::nullopt;
    if (!state) return usage(cmd);
    return status_reply(c.signal_led(*state != 0));
  }
  if (cmd == "reset") {
    const auto mode = n == 2 || n == 3 ? number(w[1], 0xFFFF) : std::nullopt;
    // MANDATORY defaults to 0 and must be 0 or 1. Controller::reset takes it before the mode, the
    // reverse of the command's word order.
    const auto mandatory = n == 3 ? number(w[2], 1) : std::optional<uint64_t>(0);
    if (!mode || !mandatory) return usage(cmd);
    return status_reply(c.reset(*mandatory != 0, static_cast<uint16_t>(*mode)));
  }
  if (cmd == "name") {
    const auto permanent = n == 3 ? permanence(w[2]) : std::nullopt;
    if (!permanent) return usage(cmd);
    // "-" stands for the empty name, because split can never produce an empty word.
    const std::string name = w[1] == "-" ? std::string() : std::string(w[1]);
    return status_reply(c.assign_name(name, *permanent));
  }
  if (cmd == "ip") {
    const auto address = n == 5 ? dotted_quad(w[1]) : std::nullopt;
    const auto netmask = n == 5 ? dotted_quad(w[2]) : std::nullopt;
    const auto gateway = n == 5 ? dotted_quad(w[3]) : std::nullopt;
    const auto permanent = n == 5 ? permanence(w[4]) : std::nullopt;
    if (!address || !netmask || !gateway || !permanent) return usage(cmd);
    return status_reply(c.assign_ip(IpSuite{*address, *netmask, *gateway}, *permanent));
  }
  // These commands matched above only without arguments, so reaching here with one of them means
  // extra words were given.
  for (const char* known : {"prmend", "appready?", "ccontrol", "acks", "device-alarms", "confirm-alarm", "release",
                            "arep"}) {
    if (cmd == known) return std::string("error usage: ") + known + " takes no arguments";
  }
  return "error unknown command";
}

}  // namespace

// Strips only one trailing '\r'. The length limit applies after that, so a 4096-character line
// followed by "\r" is still accepted. A blank or whitespace-only line yields no words and returns
// "", which tells the server to send no reply.
std::string sim_command(std::string_view line, Controller& controller) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLineLength) return "error line too long";
  const Words words = split(line);
  if (words.empty()) return {};
  return run(words, controller);
}

// ---- the socket server -----------------------------------------------------------

namespace {

// The listener uses token 0, and client slot i is registered with token i + 1, which loop()
// reverses.
constexpr uint32_t kListenToken = 0;
// A client that does not read its replies: no more reading from it above
// this much pending output.
constexpr size_t kOutputHigh = 64 * 1024;

// input holds the bytes of the current, not yet complete line. output holds reply bytes that send
// has not yet taken.
struct Client {
  vexa::plat::Fd fd;
  std::string input;
  std::string output;
  bool discarding = false;  // inside a line that was too long
  bool writable_armed = false;
};

}  // namespace

// After start(), only the server thread touches clients, listener and the waiter's registrations.
// The destructor communicates with it only through stop and waiter->wake().
struct SimServer::Impl {
  std::string path;
  ino_t inode = 0;
  Controller* controller = nullptr;
  vexa::plat::Fd listener;
  std::optional<vexa::plat::Waiter> waiter;
  std::array<Client, kMaxClients> clients;
  std::atomic<bool> stop{false};
  std::thread thread;

  void loop();
  void accept_clients();
  void serve(size_t index, bool readable, bool writable, bool hangup);
  void handle_input(Client& client, const char* data, size_t length);
  void reply(Client& client, const std::string& text);
  bool flush(Client& client);  // false when the client is gone
  void close(size_t index);
  void rearm(size_t index);
};

// The wait has no deadline, so only activity or the destructor's wake() ends it. stop is checked
// right after the wait so that shutdown does not act on the ready entries.
void SimServer::Impl::loop() {
  pthread_setname_np(pthread_self(), "pn_sim");
  std::array<vexa::plat::Waiter::Ready, kMaxClients + 1> ready;
  while (!stop.load()) {
    const auto result = waiter->wait_until(vexa::plat::kNoDeadline, ready);
    if (stop.load()) break;
    for (size_t i = 0; i < result.count; ++i) {
      const auto& r = ready[i];
      if (r.token == kListenToken) {
        accept_clients();
      } else if (r.token - 1 < kMaxClients) {
        serve(r.token - 1, r.readable, r.writable, r.hangup);
      }
    }
  }
}

void SimServer::Impl::accept_clients() {
  // Takes at most 16 connections per wake-up so a burst cannot hold up the clients. The listener
  // is non-blocking, so once the backlog is empty accept4 fails and the loop ends.
  for (size_t n = 0; n < 16; ++n) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    vexa::plat::Fd owned(fd);
    size_t index = kMaxClients;
    for (size_t i = 0; i < kMaxClients; ++i) {
      if (!clients[i].fd.valid()) {
        index = i;
        break;
      }
    }
    if (index == kMaxClients) {
      static const char kBusy[] = "error too many clients\n";
      // A best-effort one-line refusal. The accepted Fd is released at the end of the iteration,
      // which closes the connection.
      [[maybe_unused]] const ssize_t ignored = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    // The fd is registered before it is stored. If registration fails, `owned` releases it and the
    // slot stays free.
    if (!waiter->add(fd, static_cast<uint32_t>(index + 1))) continue;
    // Resets any leftover buffers or discard state from the slot's previous client before the new
    // Fd is moved in.
    clients[index] = Client{};
    clients[index].fd = std::move(owned);
  }
}

// Pending output is written first, to make room. Reads stop once kOutputHigh bytes are waiting,
// and rearm() then stops watching for input until the client drains its replies.
void SimServer::Impl::serve(size_t index, bool readable, bool writable, bool hangup) {
  Client& client = clients[index];
  if (!client.fd.valid()) return;
  if (writable && !flush(client)) {
    close(index);
    return;
  }
  if (readable || hangup) {
    char buffer[4096];
    // A few reads per turn, so that one busy client does not starve the others.
    for (int n = 0; n < 8 && client.output.size() < kOutputHigh; ++n) {
      const ssize_t got = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      // Each chunk is handled at once. A reply may be queued between reads, which is why the loop
      // condition checks the output size again.
      if (got > 0) {
        handle_input(client, buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0 && errno == EINTR) continue;
      // A zero return means the peer finished sending. Replies already queued are still tried once
      // before the close, and the result is ignored because the client goes away in any case.
      flush(client);  // the peer may only have shut down its sending side
      close(index);
      return;
    }
    if (!flush(client)) {
      close(index);
      return;
    }
  }
  rearm(index);
}

// Scans byte by byte so that several commands in one chunk, or one command split across chunks,
// are each run once per '\n'. An over-long line gets one error reply, and the rest of it up to its
// newline is skipped without running anything.
void SimServer::Impl::handle_input(Client& client, const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char ch = data[i];
    if (ch == '\n') {
      if (client.discarding) {
        client.discarding = false;
      } else {
        const std::string answer = sim_command(client.input, *controller);
        if (!answer.empty()) reply(client, answer);
      }
      client.input.clear();
    } else if (!client.discarding) {
      // Keeps at most kMaxLineLength + 1 bytes, so the longest allowed line can still carry its
      // '\r'. A 4097-byte line with no '\r' is kept here, and sim_command rejects it.
      if (client.input.size() >= kMaxLineLength + 1) {  // room for a "\r"
        client.input.clear();
        client.discarding = true;
        reply(client, "error line too long");
      } else {
        client.input.push_back(ch);
      }
    }
  }
}

void SimServer::Impl::reply(Client& client, const std::string& text) {
  client.output += text;
  client.output.push_back('\n');
}

// Returns true when everything was sent or the socket would block, with the rest left in output.
// Any other error, or a send that returns 0, reports the client as gone.
bool SimServer::Impl::flush(Client& client) {
  while (!client.output.empty()) {
    const ssize_t sent = ::send(client.fd.get(), client.output.data(), client.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      // Erasing from the front keeps output in order across partial sends.
      client.output.erase(0, static_cast<size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

// Asks for writability only while output is pending, and for readability only below kOutputHigh. A
// client that stops reading is therefore no longer read until its replies drain.
void SimServer::Impl::rearm(size_t index) {
  Client& client = clients[index];
  const bool want_write = !client.output.empty();
  const bool want_read = client.output.size() < kOutputHigh;
  waiter->modify(client.fd.get(), static_cast<uint32_t>(index + 1), want_read, want_write);
}

void SimServer::Impl::close(size_t index) {
  // Deregisters while the descriptor is still open. Assigning a fresh Client then releases the old
  // Fd and clears its buffers.
  if (clients[index].fd.valid()) waiter->remove(clients[index].fd.get());
  clients[index] = Client{};
}

SimServer::SimServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread is joined before the socket file is touched, and the clients' Fds are released along
// with Impl. The inode check means a socket file that another server has since bound to this path
// is left in place.
SimServer::~SimServer() {
  impl_->stop.store(true);
  impl_->waiter->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Remove the socket file only while it is still ours.
  struct stat st {};
  if (::lstat(impl_->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == impl_->inode) {
    ::unlink(impl_->path.c_str());
  }
}

// The path must fit sun_path together with its terminating NUL. An existing socket is probed with
// connect: success means someone is listening. Otherwise the file is unlinked so bind can create a
// new one. Each failure after bind unlinks the new file.
std::unique_ptr<SimServer> SimServer::start(const std::string& socket_path, Controller& controller) {
  auto fail = [&](const char* what, int error) {
    vx_log(LOG_TYPE_ERROR, "PROFINET simulator: %s %s: %s\n", what, socket_path.c_str(), std::strerror(error));
    return nullptr;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) return fail("bad socket path", ENAMETOOLONG);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("not a socket, left alone:", EEXIST);
    // A socket someone still listens on is not ours to take over.
    vexa::plat::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // If the probe socket cannot be created, the file is treated as stale and replaced.
    if (probe.valid() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return fail("in use by another process:", EADDRINUSE);
    }
    if (::unlink(socket_path.c_str()) != 0) return fail("cannot replace", errno);
  }
  auto impl = std::make_unique<Impl>();
  impl->path = socket_path;
  impl->controller = &controller;
  impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) return fail("cannot open", errno);
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot bind", errno);
  }
  // Owner only, before anyone can connect (listen comes after).
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::lstat(socket_path.c_str(), &st) != 0) {
    const int error = errno;
    ::unlink(socket_path.c_str());
    return fail("cannot restrict", error);
  }
  // Recorded from the lstat after chmod, so the destructor can recognise this same socket file
  // later.
  impl->inode = st.st_ino;
  int error = 0;
  impl->waiter = vexa::plat::Waiter::create(&error);
  // Waiter::create's own error code takes precedence, and errno is used only for a listen or add
  // failure.
  if (::listen(impl->listener.get(), 8) != 0 || !impl->waiter ||
      !impl->waiter->add(impl->listener.get(), kListenToken)) {
    error = error != 0 ? error : errno;
    ::unlink(socket_path.c_str());
    return fail("cannot listen on", error);
  }
  // The thread captures the raw Impl pointer. Moving the unique_ptr into SimServer moves only the
  // pointer, so the object stays at the same address for the thread's whole life.
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->loop(); });
  vx_log(LOG_TYPE_INFO, "PROFINET simulator listening on %s\n", socket_path.c_str());
  return std::unique_ptr<SimServer>(new SimServer(std::move(impl)));
}

}  // namespace orvo
