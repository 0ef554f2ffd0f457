#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace vexa::test {

bool in_netns(const std::string& name, const std::function<void()>& f) {
  bool entered = false;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) f();
  }).join();
  return entered;
}

}  // namespace vexa::test
