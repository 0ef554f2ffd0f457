// Threads: entry and argument, names, stack size and priority classes, seen
// from inside the new thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat.h"
#include "tests/unit/platform/test_support.h"

namespace vexa::test {
namespace {

// What a thread reports about itself; policy starts at -1 so a default Observed matches no real
// scheduling class.
struct Observed {
  std::string name;
  size_t stack_size = 0;
  int policy = -1;
  int nice = 0;
};

Observed observe_self() {
  Observed seen;
  // Linux thread names hold at most 15 characters plus the terminator, so 64 bytes leaves room to
  // spare.
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.name = name;
  pthread_attr_t attr;
  // pthread_getattr_np reports the running thread's actual attributes, including the stack size it
  // was given.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen.stack_size);
    pthread_attr_destroy(&attr);
  }
  // SCHED_RESET_ON_FORK may be ORed into the returned policy; masking it off lets the value
  // compare with SCHED_OTHER or SCHED_FIFO.
  seen.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  // On Linux nice is per thread, so getpriority with this thread's id reads its own value rather
  // than the process's.
  seen.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return seen;
}

// body runs on the new thread, and its result is handed back to the starter through result.
struct Probe {
  std::function<Observed()> body;
  std::promise<Observed> result;
};

// The thread owns a share of the probe, so nothing it touches after
// reporting can go away under it.
void probe_entry(void* arg) {
  // Takes ownership of the heap-allocated shared_ptr that run_thread passed and deletes it on
  // return.
  const std::unique_ptr<std::shared_ptr<Probe>> probe(static_cast<std::shared_ptr<Probe>*>(arg));
  (*probe)->result.set_value((*probe)->body());
}

// Starts a platform thread that runs `body` and returns what it reported.
std::optional<Observed> run_thread(const char* name, uint32_t priority, size_t stack_size,
                                   std::function<Observed()> body = observe_self) {
  auto probe = std::make_shared<Probe>();
  probe->body = std::move(body);
  auto future = probe->result.get_future();
  // The thread's share goes on the heap because the entry receives only a void*; probe_entry frees
  // it.
  auto* share = new std::shared_ptr<Probe>(probe);
  if (plat_thread_create(name, priority, stack_size, probe_entry, share) == nullptr) {
    // The thread was never created, so nothing else would free the share.
    delete share;
    return std::nullopt;
  }
  // Aborts the run rather than block forever if the thread never reports within 10 s.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
  return future.get();
}

int process_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())); }

// Whether this process may lower a thread's nice value at all.
bool may_lower_nice() {
  // The probe changes only its own throwaway thread, trying one step below the process nice;
  // success means this process may raise priority through nice.
  bool allowed = false;
  std::thread probe([&] {
    allowed = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), process_nice() - 1) == 0;
  });
  probe.join();
  return allowed;
}

TEST(Thread, RunsEntryWithArgumentAndStartsAtOnce) {
  const auto seen = run_thread("probe", 10, 0);
  ASSERT_TRUE(seen.has_value());
}

// The third name keeps its first 15 characters, a-name-longer-t.
TEST(Thread, NameIsCutToFifteenCharacters) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"rpc", "rpc"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& [name, expected] : cases) {
    const auto seen = run_thread(name, 10, 0);
    ASSERT_TRUE(seen.has_value()) << name;
    EXPECT_EQ(seen->name, expected);
  }
}

TEST(Thread, StackIsNeverSmallerThanTheSystemDefault) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t default_size = 0;
  // A freshly initialised attribute object holds the system default stack size.
  pthread_attr_getstacksize(&attr, &default_size);
  pthread_attr_destroy(&attr);

  const std::vector<std::pair<size_t, size_t>> cases = {
      {0, default_size}, {1024, default_size}, {4096, default_size}, {default_size * 2, default_size * 2}};
  for (const auto& [requested, at_least] : cases) {
    const auto seen = run_thread("stack", 10, requested);
    ASSERT_TRUE(seen.has_value()) << requested;
    EXPECT_GE(seen->stack_size, at_least) << "requested " << requested;
  }
}

enum class Expect { raised, normal, lowered };

TEST(Thread, PriorityClasses) {
  const int base = process_nice();
  // Priorities 0 to 4 are lowered, 5 to 14 normal, and 15 and up raised; the cases sit on both
  // sides of each boundary.
  const std::vector<std::pair<uint32_t, Expect>> cases = {
      {0, Expect::lowered}, {4, Expect::lowered}, {5, Expect::normal},
      {14, Expect::normal}, {15, Expect::raised}, {20, Expect::raised},
  };
  for (const auto& [priority, expect] : cases) {
    const auto seen = run_thread("prio", priority, 0);
    ASSERT_TRUE(seen.has_value()) << priority;
    switch (expect) {
      case Expect::raised:
        // If the thread is neither SCHED_FIFO nor below the process nice, and this process cannot
        // lower nice at all, the missing boost is put down to privilege and not failed.
        if (seen->policy != SCHED_FIFO && seen->nice >= base && !may_lower_nice()) {
          std::printf("priority %u: no privilege to raise priority here\n", priority);
          break;
        }
        EXPECT_TRUE(seen->policy == SCHED_FIFO || seen->nice < base)
            << "priority " << priority << ": policy " << seen->policy << " nice " << seen->nice;
        break;
      case Expect::normal:
        EXPECT_EQ(seen->policy, SCHED_OTHER) << "priority " << priority;
        EXPECT_EQ(seen->nice, base) << "priority " << priority;
        break;
      case Expect::lowered:
        EXPECT_EQ(seen->policy, SCHED_OTHER) << "priority " << priority;
        // 19 is the highest nice on Linux, so from a base of 19 a lowered thread cannot show a
        // larger value.
        if (base < 19) {
          EXPECT_GT(seen->nice, base) << "priority " << priority;
        }
        break;
    }
  }
}

// Scheduling attributes are inherited on Linux; a normal thread started by a
// time-critical one must still run at normal priority.
TEST(Thread, NormalThreadStartedFromTimeCriticalOneIsNormal) {
  const int base = process_nice();
  // The parent at priority 20 starts a priority-10 child and returns the child's report; a failed
  // child yields the default Observed, whose policy -1 fails the checks.
  const auto seen = run_thread("parent", 20, 0, [] { return run_thread("child", 10, 0).value_or(Observed{}); });
  ASSERT_TRUE(seen.has_value());
  // The name shows that the report came from the child, not the parent.
  EXPECT_EQ(seen->name, "child");
  EXPECT_EQ(seen->policy, SCHED_OTHER);
  EXPECT_EQ(seen->nice, base);
}

// A thread started by a library from a time-critical thread (std::thread
// here, a web server's workers in the process) never keeps the boost.
TEST(Thread, ForeignThreadStartedFromTimeCriticalOneIsNormal) {
  const int base = process_nice();
  const auto seen = run_thread("parent", 20, 0, [] {
    Observed child;
    std::thread([&] { child = observe_self(); }).join();
    return child;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->policy, SCHED_OTHER);
  // The foreign thread may sit at the process nice or at 0, whichever is lower; with a base of 0,
  // an inherited nice below 0 fails.
  EXPECT_GE(seen->nice, std::min(base, 0));
}

}  // namespace
}  // namespace vexa::test
