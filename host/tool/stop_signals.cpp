/*
 * Turns SIGINT and SIGTERM into a mailbox stop request: they are blocked in the creating thread
 * and waited for with sigwait on a watcher thread, which the destructor wakes with a SIGTERM of
 * its own.
 */
#include "host/tool/stop_signals.h"

#include <csignal>

namespace vexa::tool {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals(Mailbox& mailbox) : mailbox_(mailbox) {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread(&StopSignals::watch, this);
}

StopSignals::~StopSignals() {
  closing_ = true;
  // Wakes the watcher's sigwait; it sees closing_ and ends.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopSignals::watch() {
  const sigset_t set = stop_set();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    // closing_ is checked after the wait, so the destructor's SIGTERM ends the thread instead of
    // counting as a stop.
    if (closing_) return;
    received_ = signal;
    mailbox_.request_stop();
  }
}

}  // namespace vexa::tool
