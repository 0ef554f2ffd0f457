// Semaphores, event flags, mailboxes and the recursive mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat.h"
#include "tests/unit/platform/test_support.h"

namespace vexa::test {
namespace {

// Packs a small integer into a pointer so mailbox messages can be told apart by value; the pointer
// is only compared, never dereferenced.
void* msg(uintptr_t n) { return reinterpret_cast<void*>(n); }

// ---- semaphore -------------------------------------------------------------

TEST(Semaphore, CountZeroTimesOutAtOnceAndEachSignalAllowsOneTake) {
  // The wait calls return true when they time out and false when they succeed: with count 0 a zero
  // time-out fails at once, one signal allows one take, and the next wait fails again.
  SemPtr sem(plat_sem_create(0));
  EXPECT_TRUE(plat_sem_wait(sem.get(), 0));
  plat_sem_signal(sem.get());
  EXPECT_FALSE(plat_sem_wait(sem.get(), 0));
  EXPECT_TRUE(plat_sem_wait(sem.get(), 0));
}

TEST(Semaphore, InitialCountAndSignalsAccumulate) {
  SemPtr sem(plat_sem_create(2));
  plat_sem_signal(sem.get());
  // Initial count 2 plus one signal gives exactly three immediate takes; the fourth must time out.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(plat_sem_wait(sem.get(), 0)) << "take " << i;
  EXPECT_TRUE(plat_sem_wait(sem.get(), 0));
}

TEST(Semaphore, WaiterIsWokenBySignalFromAnotherThread) {
  SemPtr sem(plat_sem_create(0));
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // A false return means this waiter took the semaphore; the 10 s bound keeps a lost wake-up
      // from hanging the test forever.
      if (!plat_sem_wait(sem.get(), 10000)) ++taken;
    });
  }
  std::this_thread::sleep_for(milliseconds(20));  // let them block
  // No signal has been given yet, so none of the three waiters may have succeeded.
  EXPECT_EQ(taken.load(), 0);
  for (int i = 0; i < 3; ++i) plat_sem_signal(sem.get());
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(taken.load(), 3);
  // The three signals were all consumed by the three waiters, so nothing is left to take.
  EXPECT_TRUE(plat_sem_wait(sem.get(), 0));
}

// ---- event flags -------------------------------------------------------------

struct EventCase {
  // Flags set on a new event, the mask waited for, whether the zero-time-out wait should time out,
  // and the value it should report.
  uint32_t set;
  uint32_t mask;
  bool timed_out;
  uint32_t value;
};

// Lets googletest print each parameter as its set and mask in hex instead of raw bytes.
void PrintTo(const EventCase& c, std::ostream* os) {
  *os << std::hex << "set 0x" << c.set << " mask 0x" << c.mask;
}

class EventWait : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventWait, ReportsMaskedFlagsAndClearsNothing) {
  const EventCase c = GetParam();
  EventPtr event(plat_event_create());
  plat_event_set(event.get(), c.set);
  // Seeded with a pattern no case expects, so the check below proves the wait writes its output, 0
  // on a time-out as well.
  uint32_t value = 0xDEADBEEF;
  // The wait succeeds when any masked flag is set and reports set & mask: set 0x5 with mask 0x6
  // gives 0x4, with mask 0x2 nothing matches and it times out, and a zero mask never matches.
  EXPECT_EQ(plat_event_wait(event.get(), c.mask, &value, 0), c.timed_out);
  EXPECT_EQ(value, c.value);

  uint32_t all = 0;
  // The return is ignored because the case with no flags set times out here; only the reported
  // flags are checked.
  plat_event_wait(event.get(), 0xFFFFFFFF, &all, 0);
  EXPECT_EQ(all, c.set) << "waiting must not clear flags";
}

INSTANTIATE_TEST_SUITE_P(Cases, EventWait,
                         ::testing::Values(EventCase{0x5, 0x2, true, 0x0}, EventCase{0x5, 0x6, false, 0x4},
                                           EventCase{0x5, 0x5, false, 0x5}, EventCase{0x0, 0xFFFFFFFF, true, 0x0},
                                           EventCase{0x80000000, 0x80000001, false, 0x80000000},
                                           EventCase{0xFFFFFFFF, 0x0, true, 0x0}));

TEST(Event, CreatedClearAndClearRemovesOnlyGivenFlags) {
  EventPtr event(plat_event_create());
  uint32_t value = 1;
  // A new event has no flags, so even an all-ones mask times out and reports 0.
  EXPECT_TRUE(plat_event_wait(event.get(), 0xFFFFFFFF, &value, 0));
  EXPECT_EQ(value, 0u);

  plat_event_set(event.get(), 0x3);
  plat_event_set(event.get(), 0x4);  // ORs in
  // The flags are 0x7 here; clearing 0x5 leaves 0x2, and 0x100, never set, changes nothing.
  plat_event_clear(event.get(), 0x5 | 0x100);
  EXPECT_FALSE(plat_event_wait(event.get(), 0xFFFFFFFF, &value, 0));
  EXPECT_EQ(value, 0x2u);
}

TEST(Event, WaiterIsWokenBySetFromAnotherThread) {
  EventPtr event(plat_event_create());
  bool timed_out = true;
  uint32_t value = 0;
  // The waiter asks for 0x10 only and may block for up to 10 s.
  std::thread waiter([&] { timed_out = plat_event_wait(event.get(), 0x10, &value, 10000); });
  std::this_thread::sleep_for(milliseconds(20));
  plat_event_set(event.get(), 0x1);  // not in the mask: keeps waiting
  std::this_thread::sleep_for(milliseconds(20));
  // 0x30 includes the wanted 0x10, and the reported value is masked down to 0x10.
  plat_event_set(event.get(), 0x30);
  waiter.join();
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(value, 0x10u);
}

// ---- mailbox -----------------------------------------------------------------

TEST(Mailbox, CapacityTwoFullThenFifoAcrossTheWrap) {
  // Post and fetch also return true on time-out; with capacity 2, the third post at zero time-out
  // finds the mailbox full.
  MboxPtr mbox(plat_mbox_create(2));
  EXPECT_FALSE(plat_mbox_post(mbox.get(), msg(1), 0));
  EXPECT_FALSE(plat_mbox_post(mbox.get(), msg(2), 0));
  // msg(3) is turned away here and posted again once a slot is free.
  EXPECT_TRUE(plat_mbox_post(mbox.get(), msg(3), 0));

  void* out = nullptr;
  EXPECT_FALSE(plat_mbox_fetch(mbox.get(), &out, 0));
  EXPECT_EQ(out, msg(1));
  EXPECT_FALSE(plat_mbox_post(mbox.get(), msg(3), 0));  // write index wraps
  EXPECT_FALSE(plat_mbox_fetch(mbox.get(), &out, 0));
  EXPECT_EQ(out, msg(2));
  EXPECT_FALSE(plat_mbox_fetch(mbox.get(), &out, 0));  // read index wraps
  EXPECT_EQ(out, msg(3));
  out = msg(99);
  EXPECT_TRUE(plat_mbox_fetch(mbox.get(), &out, 0));
  EXPECT_EQ(out, msg(99)) << "a timed-out fetch leaves the output alone";
}

// Drives a mailbox with a fixed mix of posts and fetches and checks every
// result against a bounded queue.
TEST(Mailbox, BehavesLikeABoundedQueue) {
  // Capacity 1 flips the mailbox between full and empty at almost every step; 3 and 8 make the
  // indices wrap at different points.
  for (size_t capacity : {1u, 3u, 8u}) {
    MboxPtr mbox(plat_mbox_create(capacity));
    std::deque<void*> model;
    // A fixed seed and a linear congruential step make the sequence of posts and fetches the same
    // on every run.
    uint32_t seed = 12345;
    uintptr_t next = 1;
    for (int step = 0; step < 2000; ++step) {
      seed = seed * 1103515245u + 12345u;
      // Values 0 to 2 out of 5 post, so about three steps in five are posts and the queue is often
      // full.
      if ((seed >> 16) % 5 < 3) {
        const bool full = model.size() == capacity;
        // The mailbox must refuse a post exactly when the model holds capacity messages, and
        // accept it otherwise.
        ASSERT_EQ(plat_mbox_post(mbox.get(), msg(next), 0), full) << "capacity " << capacity << " step " << step;
        if (!full) model.push_back(msg(next));
        // next advances even for a refused post, so every message value is unique and a stale one
        // would be caught.
        ++next;
      } else {
        void* out = nullptr;
        const bool empty = model.empty();
        // A fetch must time out exactly when the model is empty, and otherwise return the model's
        // oldest entry.
        ASSERT_EQ(plat_mbox_fetch(mbox.get(), &out, 0), empty) << "capacity " << capacity << " step " << step;
        if (!empty) {
          ASSERT_EQ(out, model.front()) << "capacity " << capacity << " step " << step;
          model.pop_front();
        }
      }
    }
  }
}

TEST(Mailbox, BlockedPosterIsWokenByFetch) {
  MboxPtr mbox(plat_mbox_create(1));
  // The single slot is filled first, so the poster thread must block.
  ASSERT_FALSE(plat_mbox_post(mbox.get(), msg(1), 0));
  bool timed_out = true;
  std::thread poster([&] { timed_out = plat_mbox_post(mbox.get(), msg(2), 10000); });
  std::this_thread::sleep_for(milliseconds(20));
  void* out = nullptr;
  // Freeing the only slot is what lets the blocked post finish within its 10 s time-out.
  ASSERT_FALSE(plat_mbox_fetch(mbox.get(), &out, 0));
  EXPECT_EQ(out, msg(1));
  poster.join();
  EXPECT_FALSE(timed_out);
  EXPECT_FALSE(plat_mbox_fetch(mbox.get(), &out, 0));
  EXPECT_EQ(out, msg(2));
}

TEST(Mailbox, ProducerAndConsumerKeepOrder) {
  constexpr uintptr_t kMessages = 5000;
  // Four slots for 5000 messages make producer and consumer block on each other many times.
  MboxPtr mbox(plat_mbox_create(4));
  std::thread producer([&] {
    for (uintptr_t i = 1; i <= kMessages; ++i) {
      // The producer gives up at its first time-out, so a consumer that stopped early holds up
      // join for at most one 10 s post.
      if (plat_mbox_post(mbox.get(), msg(i), 10000)) return;
    }
  });
  uintptr_t expected = 1;
  for (; expected <= kMessages; ++expected) {
    void* out = nullptr;
    // Any time-out or out-of-order message ends the loop early, leaving expected at or below
    // kMessages.
    if (plat_mbox_fetch(mbox.get(), &out, 10000)) break;
    if (out != msg(expected)) break;
  }
  producer.join();
  // Only when all 5000 messages arrived in order does expected end one past kMessages.
  EXPECT_EQ(expected, kMessages + 1);
}

// ---- time-outs shared by every wait ----------------------------------------------

struct TimedWait {
  // Label used in failure messages.
  std::string name;
  // Sets up an object that cannot be satisfied and returns a waiter on it.
  std::function<std::function<bool(uint32_t)>()> make;
};

// Each make builds a fresh object that nothing will satisfy. The handle sits in a shared_ptr
// because std::function needs a copyable callable, and the object lives as long as any copy of the
// returned waiter.
std::vector<TimedWait> timed_waits() {
  return {
      {"sem",
       [] {
         auto sem = std::make_shared<SemPtr>(plat_sem_create(0));
         return std::function<bool(uint32_t)>([sem](uint32_t t) { return plat_sem_wait(sem->get(), t); });
       }},
      {"event",
       [] {
         auto event = std::make_shared<EventPtr>(plat_event_create());
         // Flag 0x1 is set but the waiter asks for 0x2, so the event holds state yet never
         // matches.
         plat_event_set(event->get(), 0x1);
         return std::function<bool(uint32_t)>([event](uint32_t t) {
           uint32_t value = 0;
           return plat_event_wait(event->get(), 0x2, &value, t);
         });
       }},
      {"mbox_fetch",
       [] {
         // An empty mailbox makes the fetch wait.
         auto mbox = std::make_shared<MboxPtr>(plat_mbox_create(1));
         return std::function<bool(uint32_t)>([mbox](uint32_t t) {
           void* out = nullptr;
           return plat_mbox_fetch(mbox->get(), &out, t);
         });
       }},
      {"mbox_post",
       [] {
         auto mbox = std::make_shared<MboxPtr>(plat_mbox_create(1));
         // The single slot is filled so the second post must wait.
         plat_mbox_post(mbox->get(), msg(1), 0);
         return std::function<bool(uint32_t)>([mbox](uint32_t t) { return plat_mbox_post(mbox->get(), msg(2), t); });
       }},
  };
}

TEST(TimedWaits, TimeOutNoEarlierThanAsked) {
  for (const auto& w : timed_waits()) {
    auto wait = w.make();
    const auto start = Clock::now();
    // A 40 ms time-out; true means it timed out, as expected.
    EXPECT_TRUE(wait(40)) << w.name;
    const double took = elapsed_ms(start);
    EXPECT_GE(took, 40.0) << w.name;
    // A 40 taken as seconds would last 40000 ms, far past this 5000 ms bound, while a slow machine
    // stays well below it.
    EXPECT_LT(took, 5000.0) << w.name << ": time-out treated as a longer unit";
  }
}

// Wake-ups that do not satisfy the waiter must not restart its time-out.
TEST(TimedWaits, UnrelatedWakeupsDoNotExtendTheTimeout) {
  struct Case {
    std::string name;
    std::function<bool()> wait;    // 150 ms wait that cannot be satisfied
    std::function<void()> disturb;  // wakes that waiter without satisfying it
  };
  EventPtr event(plat_event_create());
  MboxPtr mbox(plat_mbox_create(1));
  const std::vector<Case> cases = {
      {"event", [&] { uint32_t v = 0; return plat_event_wait(event.get(), 0x1, &v, 150); },
       [&] { plat_event_set(event.get(), 0x2); }},
      {"mbox", [&] { void* out = nullptr; return plat_mbox_fetch(mbox.get(), &out, 150); },
       [&] { void* out = nullptr; plat_mbox_fetch(mbox.get(), &out, 0); }},
  };
  for (const auto& c : cases) {
    std::atomic<bool> done{false};
    std::thread noise([&] {
      // The noise thread disturbs every 2 ms for at most 3 s, so it stops even if the waiter never
      // returns.
      const auto until = Clock::now() + milliseconds(3000);
      while (!done && Clock::now() < until) {
        // For the event this sets 0x2, not the wanted 0x1; for the mailbox it is a zero-time-out
        // fetch on the empty box.
        c.disturb();
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    const auto start = Clock::now();
    EXPECT_TRUE(c.wait()) << c.name;
    const double took = elapsed_ms(start);
    // Noise is stopped only after the time is taken, so it runs for the whole wait.
    done = true;
    noise.join();
    EXPECT_GE(took, 150.0) << c.name;
    // A time-out restarted every 2 ms could not expire while the noise runs, so the wait would end
    // about 150 ms after the noise's 3 s limit, well above 2500.
    EXPECT_LT(took, 2500.0) << c.name << ": the time-out restarted on each wake-up";
  }
}

TEST(TimedWaits, ForeverWaitEndsWhenSatisfied) {
  SemPtr sem(plat_sem_create(0));
  bool timed_out = true;
  // PLAT_WAIT_FOREVER sets no deadline, so only the signal below can end this wait.
  std::thread waiter([&] { timed_out = plat_sem_wait(sem.get(), PLAT_WAIT_FOREVER); });
  std::this_thread::sleep_for(milliseconds(20));
  plat_sem_signal(sem.get());
  waiter.join();
  EXPECT_FALSE(timed_out);
}

// ---- recursive mutex -------------------------------------------------------------

TEST(Mutex, OwnerMayRelockAndOthersWaitForTheLastUnlock) {
  MutexPtr mutex(plat_mutex_create());
  std::atomic<bool> other_has_it{false};
  // Locked twice by this thread; the mutex must count both locks.
  plat_mutex_lock(mutex.get());
  plat_mutex_lock(mutex.get());
  std::thread other([&] {
    plat_mutex_lock(mutex.get());
    other_has_it = true;
    plat_mutex_unlock(mutex.get());
  });
  // The other thread is given 30 ms to try and must still be blocked.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(other_has_it);
  plat_mutex_unlock(mutex.get());
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(other_has_it) << "released after one of two unlocks";
  plat_mutex_unlock(mutex.get());
  // The flag turns true once the other thread gets the lock after the second unlock.
  EXPECT_TRUE(eventually([&] { return other_has_it.load(); }));
  other.join();
}

TEST(Mutex, ExcludesOtherThreads) {
  MutexPtr mutex(plat_mutex_create());
  // Four threads each adding 20000 without exclusion would lose updates, so the exact total of
  // 80000 shows every increment ran under the lock.
  long counter = 0;  // deliberately not atomic
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        plat_mutex_lock(mutex.get());
        ++counter;
        plat_mutex_unlock(mutex.get());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(counter, 4 * 20000);
}

}  // namespace
}  // namespace vexa::test
