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

}  // namespace vexa::test
