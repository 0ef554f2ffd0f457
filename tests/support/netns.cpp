/*
 * Runs test code inside a named network namespace under /run/netns, and controls a link of a peer
 * namespace that the environment names.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace vexa::test {

bool in_netns(const std::string& name, const std::function<void()>& f) {
  bool entered = false;
  // setns applies only to the calling thread, so a throwaway thread enters the namespace and the
  // caller's own namespace is left unchanged. f is skipped, and false is returned, if open or
  // setns fails.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) f();
  }).join();
  return entered;
}

namespace {
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

PeerNetns PeerNetns::from_env() { return {env("NETNS_PEER"), env("NETNS_DEV_IP"), env("NETNS_PEER_IF")}; }

bool PeerNetns::set_link(bool up) const {
  // Reports success only when the ip command exits with status 0.
  const std::string cmd = "ip -n " + name + " link set " + peer_if + (up ? " up" : " down");
  return std::system(cmd.c_str()) == 0;
}

}  // namespace vexa::test
