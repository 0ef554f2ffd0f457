// The host's side of the data cycle: each notification is answered on the
// main thread by fetching the pending events and serving each of them
// (inputs, outputs, status, messages, written parameters). A lost link is
// reconnected, up to a limit of failed attempts in a row; a core that lost
// its configuration is brought up again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>

#include "host/tool/core_link.h"
#include "host/tool/description.h"
#include "host/tool/mailbox.h"
#include "host/tool/session.h"

namespace vexa::tool {

struct CycleOptions {
  Bytes inputs;                                  // the whole input image to write
  std::optional<uint64_t> cycles;                // stop after this many data cycles
  std::optional<std::chrono::milliseconds> duration;
  bool show_outputs = false;
  bool verbose = false;
  // Events are fetched at least this often, so that a lost notification
  // (the core sends one only when an event becomes pending) stalls nothing.
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds reconnect_attempt{1000};
  // Failed reconnect attempts in a row after which the run gives up.
  uint32_t reconnect_limit = 10;
  SessionTimes session;
};

struct CycleStats {
  uint64_t cycles = 0;         // event rounds with inputs requested or new outputs
  uint64_t notifications = 0;
  uint64_t reconnects = 0;
  std::chrono::milliseconds elapsed{0};
};

class DataCycle {
 public:
  DataCycle(CoreLink& link, const Description& d, Mailbox& mailbox, std::ostream& out, CycleOptions options);

  // Runs until the cycle count or the duration is reached or a stop is
  // requested. Returns the reason when it had to give up: the link was lost
  // and the reconnect limit reached, the run ended while the link was still
  // down, or the core could not be brought up again after a reconnect. A
  // stop request is never a failure.
  std::optional<std::string> run();
  const CycleStats& stats() const { return stats_; }

  // Serves one set of pending events; false when a call failed.
  bool serve(uint32_t events);
  // The status as last printed, for a caller that read it during bring-up.
  void set_known_status(uint32_t status) { status_ = status; }

 private:
  bool serve_status();
  bool serve_messages();
  bool serve_written_params();
  bool serve_outputs();
  bool serve_inputs();
  std::optional<std::string> reconnect(Mailbox::Clock::time_point end);
  bool done(Mailbox::Clock::time_point end) const;

  CoreLink& link_;
  const Description& d_;
  Mailbox& mailbox_;
  std::ostream& out_;
  CycleOptions options_;
  CycleStats stats_;
  std::optional<uint32_t> status_;
  std::optional<Bytes> last_outputs_;
  bool warned_output_size_ = false;
};

}  // namespace vexa::tool
