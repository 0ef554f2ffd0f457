// Bringing the core up from a description: connecting, describing the
// device call by call, activating and waiting until the core reports
// CONFIGURED. Every step returns the reason it failed, for the user.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "host/tool/core_link.h"
#include "host/tool/description.h"
#include "host/tool/mailbox.h"

namespace vexa::tool {

// The events the tool answers: new outputs, inputs requested, parameter
// written, status changed, message queued.
inline constexpr uint32_t kEventMask = 0x1F;

struct SessionTimes {
  std::chrono::milliseconds connect{5000};     // retrying a refused connection
  std::chrono::milliseconds configured{5000};  // activation until CONFIGURED
  std::chrono::milliseconds status_poll{50};   // between status reads while waiting
};

// Connects, retrying until `timeout` has passed or a stop is requested.
bool connect_core(CoreLink& link, Mailbox& mailbox, std::chrono::milliseconds timeout);

// Sends the device, its slots, signals, parameters
// and bus configuration. On a refusal: which call, which element, the rc.
std::optional<std::string> configure_core(CoreLink& link, const Description& d);

// Activates and waits for CONFIGURED.
std::optional<std::string> activate_core(CoreLink& link, Mailbox& mailbox, const SessionTimes& times);

// Leaves the core in an orderly way: with the link up, it clears the event
// mask and then disconnects. The mask outlives the connection in the core,
// and with events still enabled the core's next event (the status change
// that losing the host itself raises) would be sent to a host that is gone.
void leave_core(CoreLink& link);

// After a (re)connect: sets the event mask and, unless the core is
// CONFIGURED already, configures and (with `activate`) activates it and
// then writes `inputs` at once, so that the bus's first read finds them
// rather than zeros. `configured_before` tells the caller which of the two
// it was.
std::optional<std::string> bring_up(CoreLink& link, const Description& d, Mailbox& mailbox, const SessionTimes& times,
                                    bool activate, std::span<const uint8_t> inputs, bool& configured_before);

}  // namespace vexa::tool
