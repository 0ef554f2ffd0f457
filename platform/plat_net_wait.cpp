// The wait of an I/O thread: epoll over the thread's sockets, an eventfd for
// wake-ups from other threads and a timerfd armed to the absolute deadline.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/plat_net.h"

namespace vexa::plat {
namespace {

// Tokens of the waiter's own descriptors, outside the 32-bit range of the
// callers' tokens.
constexpr uint64_t kWakeToken = uint64_t{1} << 32;
constexpr uint64_t kTimerToken = uint64_t{2} << 32;
// At most 64 events are collected per epoll_wait.
constexpr size_t kMaxEvents = 64;

// Timer slack belongs to each thread, so every thread that waits sets it once, on its first wait.
thread_local bool tls_slack_set = false;

uint32_t event_mask(bool readable, bool writable) {
  return (readable ? uint32_t{EPOLLIN} : 0) | (writable ? uint32_t{EPOLLOUT} : 0);
}

// The token travels in data.u64. Callers' tokens are 32-bit, so they never equal kWakeToken or
// kTimerToken.
bool control(int epoll, int op, int fd, uint64_t token, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

// One read resets the eventfd counter or the timerfd expiry count. Because both descriptors are
// non-blocking, a read with nothing pending fails with EAGAIN, and that is ignored.
void drain(int fd) {
  uint64_t value = 0;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace

// On any failure, errno from the failing call is reported, and the descriptors already opened
// close through their Fd destructors.
std::optional<Waiter> Waiter::create(int* error) {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  Fd event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!epoll.valid() || !event.valid() || !timer.valid() ||
      !control(epoll.get(), EPOLL_CTL_ADD, event.get(), kWakeToken, EPOLLIN) ||
      !control(epoll.get(), EPOLL_CTL_ADD, timer.get(), kTimerToken, EPOLLIN)) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  return Waiter(std::move(epoll), std::move(event), std::move(timer));
}

bool Waiter::add(int fd, uint32_t token, bool readable, bool writable) {
  return control(epoll_.get(), EPOLL_CTL_ADD, fd, token, event_mask(readable, writable));
}

bool Waiter::modify(int fd, uint32_t token, bool readable, bool writable) {
  return control(epoll_.get(), EPOLL_CTL_MOD, fd, token, event_mask(readable, writable));
}

bool Waiter::remove(int fd) { return ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0; }

void Waiter::wake() {
  const uint64_t one = 1;
  // A full counter (EAGAIN) still leaves the eventfd readable.
  while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Setting the timer also clears an expiry that nobody has read yet.
bool Waiter::arm(uint64_t deadline_ns) {
  // The timer is set only when the deadline changes. armed_ns_ starts at kNoDeadline, so waits
  // without a deadline never touch the timer. A zero itimerspec disarms it.
  if (deadline_ns == armed_ns_) return true;
  itimerspec spec{};
  if (deadline_ns != kNoDeadline) {
    // The deadline is absolute on CLOCK_MONOTONIC: 2500000000 ns becomes 2 s and 500000000 ns.
    spec.it_value.tv_sec = static_cast<time_t>(deadline_ns / kNsPerSec);
    spec.it_value.tv_nsec = static_cast<long>(deadline_ns % kNsPerSec);
  }
  if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    armed_ns_ = kNoDeadline;  // unknown: set it again next time
    return false;
  }
  armed_ns_ = deadline_ns;
  return true;
}

Waiter::Result Waiter::wait_until(uint64_t deadline_ns, std::span<Ready> ready) {
  if (!tls_slack_set) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    tls_slack_set = true;
  }
  Result result;
  epoll_event events[kMaxEvents];
  // The two extra slots leave room for the wake and timer events alongside `ready`. The total is
  // capped at 64.
  const int max_events = static_cast<int>(std::min(kMaxEvents, ready.size() + 2));
  for (;;) {
    int timeout_ms = -1;
    // When the deadline has already passed, the wait polls once with a 0 ms time-out, to collect
    // whatever is ready at that moment.
    if (deadline_ns != kNoDeadline && mono_ns() >= deadline_ns) {
      result.deadline_passed = true;
      timeout_ms = 0;
    } else if (!arm(deadline_ns)) {
      // No timer: fall back to the coarser time-out of epoll, rounded up.
      const uint64_t left_ns = deadline_ns - mono_ns();
      // Rounding up keeps the wait from ending early: 1500001 ns left becomes 2 ms. The 60 s cap
      // bounds one wait, and the loop checks the clock again afterwards.
      timeout_ms = static_cast<int>(std::min<uint64_t>((left_ns + 999999) / 1000000, 60000));
    }
    const int n = ::epoll_wait(epoll_.get(), events, max_events, timeout_ms);
    // EINTR leaves n at -1, so nothing is processed and the loop waits again.
    if (n < 0 && errno != EINTR) return result;
    for (int i = 0; i < n; ++i) {
      const epoll_event& event = events[i];
      if (event.data.u64 == kWakeToken) {
        drain(event_.get());
        result.woken = true;
      } else if (event.data.u64 == kTimerToken) {
        drain(timer_.get());
      } else if (result.count < ready.size()) {
        Ready& entry = ready[result.count++];
        entry.token = static_cast<uint32_t>(event.data.u64);
        entry.readable = (event.events & EPOLLIN) != 0;
        entry.writable = (event.events & EPOLLOUT) != 0;
        entry.hangup = (event.events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
      }
    }
    // A timer expiry is only drained, never reported. The deadline is judged from the clock after
    // the wait.
    if (deadline_ns != kNoDeadline && !result.deadline_passed && mono_ns() >= deadline_ns) {
      result.deadline_passed = true;
    }
    // Otherwise, for example after an interruption or a bare timer drain, the loop waits again.
    if (result.count > 0 || result.woken || result.deadline_passed) return result;
  }
}

Waiter::Result Waiter::wait_until(const Clock& clock, uint64_t deadline_ns, std::span<Ready> ready) {
  if (deadline_ns == kNoDeadline) return wait_until(kNoDeadline, ready);
  const uint64_t now = clock.now_ns();
  // The time left on `clock` is measured once and replayed on CLOCK_MONOTONIC. A deadline already
  // past gives 0, so the wait returns at once.
  const uint64_t left = deadline_ns > now ? deadline_ns - now : 0;
  const uint64_t start = mono_ns();
  // The clamp keeps start + left from overflowing and from landing on kNoDeadline, which would
  // mean no deadline at all.
  return wait_until(left >= kNoDeadline - start ? kNoDeadline - 1 : start + left, ready);
}

}  // namespace vexa::plat
