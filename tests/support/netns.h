// Work inside a network namespace that the test set-up made (a name under
// /run/netns): a socket opened there stays in it, whichever thread uses it
// later.
#pragma once

#include <functional>
#include <string>

namespace vexa::test {

// Runs `f` on a thread of its own that entered the namespace, and waits for
// it. False (and `f` not run) when the namespace cannot be entered.
bool in_netns(const std::string& name, const std::function<void()>& f);

// The two namespaces that `scripts/netns-run --peer` made, as it hands them
// to the test program in its environment.
struct PeerNetns {
  std::string name;       // the peer's namespace (NETNS_PEER)
  std::string device_ip;  // the device side's address (NETNS_DEV_IP)
  std::string peer_if;    // the peer's end of the veth pair (NETNS_PEER_IF)

  // Empty names when the program was not started with --peer.
  static PeerNetns from_env();
  bool present() const { return !name.empty() && !device_ip.empty(); }
  // Takes the peer's link down or up again; false when `ip` failed.
  bool set_link(bool up) const;
};

}  // namespace vexa::test
