// The mock adapter's engine and shell.
//
// Engine: no network and no bus; each period of its timer is one data cycle
// of the host: new outputs, then inputs requested, on the core port. It owns
// no thread, clock or socket, and holds no process-wide state.
//
// Shell: the period timer on a clock, and on the real clock the "mock"
// thread the timer wakes (the engine's calls notify the host, which does not
// belong in the timer thread). On a FakeClock the timer's callback runs the
// engine itself, so a test's FakeClock::advance() runs every tick in order
// on the test's thread.
#pragma once

#include <cstdint>

#include "adapters/core_port.h"
#include "platform/plat.h"
#include "platform/plat_clock.h"

namespace vx::mock {

constexpr uint32_t kPeriodUs = 4000;
constexpr uint32_t kThreadPriority = 5;
constexpr size_t kThreadStackSize = 2048;
constexpr uint8_t kOutputFill = 0x55;  // the output image, for ever
constexpr uint8_t kInputFill = 0xAA;   // the input image until the host's first frame

class Engine {
 public:
  explicit Engine(CorePort& port) : port_(port) {}

  // One period has passed at `now_ns`: new outputs, then inputs requested.
  void on_period(uint64_t now_ns);

  uint64_t periods() const { return periods_; }
  uint64_t last_period_ns() const { return last_period_ns_; }

 private:
  CorePort& port_;
  uint64_t periods_ = 0;
  uint64_t last_period_ns_ = 0;
};

class Shell {
 public:
  Shell(vexa::plat::Clock& clock, CorePort& port);
  // Stops and destroys the timer. A shell on the real clock is never
  // destroyed (its thread runs until the process ends).
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates what is missing (on the real clock the semaphore and the
  // thread, then the 4000 us periodic timer, which it starts) and returns
  // true when everything exists; a start that failed half-way (memory)
  // resumes where it stopped.
  bool start();

  Engine& engine() { return engine_; }

 private:
  static void on_timer(plat_timer_t timer, void* self);
  [[noreturn]] static void loop(void* self);

  vexa::plat::Clock& clock_;
  Engine engine_;
  const bool own_thread_;  // true on the real clock
  plat_sem_t tick_ = nullptr;
  plat_thread_t thread_ = nullptr;
  plat_timer_t timer_ = nullptr;
};

}  // namespace vx::mock
