// The server and the core service's dispatch: request bytes in, status and
// reply bytes out, with no I/O. The core service works on the process-wide
// core state, so every case starts from (and leaves) a clean state: event
// mask 0, no pending events, an empty message queue, watchdog off.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/vx_core.h"
#include "app/core_service.h"
#include "rpc/server.h"
#include "tests/unit/rpc/wire.h"

namespace vexa::rpc_test {
namespace {

using vx::rpc::MessageBuffer;
using vx::rpc::MessageBufferFactory;
using vx::rpc::Status;

// Runs before and after every case because the service works on process-wide state. The drain is
// capped at 20 calls so a queue that never empties cannot hang the test. get_message returns -1
// once the queue is empty. take_events runs last because queuing messages and changing status
// raise events of their own (see ResetChangesNoState), so clearing them earlier could leave some
// pending.
void reset_core_state() {
  vx::CoreState& core = vx::core();
  core.set_event_mask(0);
  core.clear_status(VX_STATUS_CONNECTED | VX_STATUS_CONFIGURED | VX_STATUS_RUNNING);
  core.enable_watchdog(false);
  vx_message_t message;
  for (int i = 0; i < 20 && core.get_message(message) >= 0; ++i) {
  }
  core.take_events();
}

// Signed values such as the -1 that an empty get_message returns go on the wire as their 32-bit
// two's-complement pattern: -1 becomes four 0xFF bytes.
Bytes i32(int32_t v) { return le32(static_cast<uint32_t>(v)); }

// Message union on the wire: int32 id, then uint32 code (error) or one uint8.
Bytes error_message(uint32_t code) { return cat({le32(VX_MESSAGE_ID_ERROR), le32(code)}); }
// Any other id carries one value byte: the low byte of the message's code
// (0 for every message the core itself queues).
Bytes other_message(uint32_t id, uint8_t value = 0) { return cat({le32(id), {value}}); }

// One request handed to SimpleServer::process. status is what process must return. reply both says
// whether send_reply must come back true and gives the exact bytes expected in the buffer
// afterwards.
struct Step {
  Bytes request;
  Status status;
  std::optional<Bytes> reply;  // nullopt: nothing is sent back
};

// setup runs before clear_captured_log, so anything it logs is not part of log. Only what the
// steps log is compared, in order and in full.
struct DispatchCase {
  const char* name;
  std::function<void()> setup;  // on the process-wide core state; may be empty
  std::vector<Step> steps;
  std::function<void()> check;          // after the steps; may be empty
  std::vector<std::string> log;         // exactly what the steps log
};

// gtest calls this to print a parameter in failure output, so a failing case shows its name
// instead of a dump of its members.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// Each case goes straight through process() on a server that has the core service added, with no
// transport I/O and no threads.
class Dispatch : public testing::TestWithParam<DispatchCase> {
 protected:
  void SetUp() override {
    reset_core_state();
    server_.add_service(&service_);
  }
  void TearDown() override { reset_core_state(); }

  // The cases never call serve_one, so the transport only has to exist for SimpleServer's
  // constructor; it is declared first so it is built before server_ refers to it.
  ScriptedTransport unused_;
  MessageBufferFactory factory_;
  vx::rpc::SimpleServer server_{unused_, factory_};
  vx::rpc::VexaCoreService service_;
  // Last: replaces vx_log after the other members are built and restores it
  // before they are destroyed.
  LogCapture log_;
};

// Steps share one server and the core state, so a step sees whatever earlier steps changed, e.g.
// the second get-events call finds nothing left.
TEST_P(Dispatch, RequestBytesInReplyBytesOut) {
  const DispatchCase& c = GetParam();
  if (c.setup) c.setup();
  clear_captured_log();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step #" << i);
    const Step& step = c.steps[i];
    // A fresh buffer per step: process rewrites it in place into the reply, so a shared buffer
    // would carry one step's reply into the next step's request.
    MessageBuffer buffer;
    ASSERT_TRUE(buffer.assign(step.request));
    // Starts at true, so a process that never clears the flag counts as replying and fails every
    // case that expects no reply.
    bool send_reply = true;
    EXPECT_EQ(server_.process(buffer, &send_reply), step.status);
    EXPECT_EQ(send_reply, step.reply.has_value());
    // The bytes are compared only when a reply was both expected and sent; otherwise the line
    // above has already reported the mismatch.
    if (step.reply && send_reply) {
      EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), *step.reply);
    }
  }
  EXPECT_EQ(captured_log(), c.log);
  if (c.check) c.check();
}

const Status kOk = vx::rpc::kSuccess;
const Status kInvalid = vx::rpc::kInvalidArgument;
const Status kOverrun = vx::rpc::kBufferOverrun;

// request(method, sequence, args, 1) marks a oneway call; body(type, service, method, sequence,
// args, version) builds any header. Argument bytes decide the status: ping needs a full le32, so
// two bytes or none give kOverrun and no reply. Unknown ids keep only the low byte of their code,
// e.g. 0x1234 goes out as 0x34.
const DispatchCase kDispatchCases[] = {
    // ---- method 1, reset (oneway)
    {"ResetOneway", {}, {{request(1, 11, {}, 1), kOk, std::nullopt}}, {}, {"INFO Host reset request\n"}},
    // A oneway method sent as an invocation is answered with its own bytes.
    {"ResetAsInvocationEchoesTheRequest", {},
     {{request(1, 12), kOk, request(1, 12)}}, {}, {"INFO Host reset request\n"}},
    {"ResetChangesNoState",
     [] {
       // The event mask has no effect on which events become pending; both events raised here are
       // expected pending in the check below.
       vx::core().set_event_mask(0x10);
       vx_send_error(2);
       vx::core().set_status(VX_STATUS_CONFIGURED);
     },
     {{request(1, 1, {}, 1), kOk, std::nullopt}},
     [] {
       EXPECT_EQ(vx::core().status(), VX_STATUS_CONFIGURED);
       EXPECT_EQ(vx::core().event_mask(), 0x10u);
       // Events raised during setup are still pending after the reset request, so reset neither
       // takes events nor clears the mask or status.
       EXPECT_EQ(vx::core().pending_events(), VX_EVENT_MESSAGE | VX_EVENT_STATUS_CHANGED);
       vx_message_t m;
       // 0 means the one queued error was still there and none remain after it: reset does not
       // drain the queue.
       EXPECT_EQ(vx::core().get_message(m), 0);
     },
     {"INFO Host reset request\n"}},

    // ---- method 2, ping
    {"Ping", {}, {{request(2, 7, le32(5)), kOk, reply(2, 7, le32(5))}}, {}, {}},
    {"PingKeepsSequenceAndValue", {},
     {{request(2, 0xFFFFFFFE, le32(0xA1B2C3D4)), kOk, reply(2, 0xFFFFFFFE, le32(0xA1B2C3D4))}}, {}, {}},
    {"PingAsOnewayIsServedWithoutReply", {}, {{request(2, 3, le32(5), 1), kOk, std::nullopt}}, {}, {}},
    {"PingWithTwoBytesOfValue", {}, {{request(2, 7, {5, 0}), kOverrun, std::nullopt}}, {}, {}},
    {"PingWithoutValue", {}, {{request(2, 7), kOverrun, std::nullopt}}, {}, {}},

    // ---- method 3, set event mask
    {"SetEventMask", {}, {{request(3, 3, le32(0x15)), kOk, reply(3, 3, i32(0))}},
     [] { EXPECT_EQ(vx::core().event_mask(), 0x15u); }, {}},
    {"SetEventMaskTruncatedLeavesTheMask", [] { vx::core().set_event_mask(0x02); },
     {{request(3, 3, {0xFF, 0xFF, 0xFF}), kOverrun, std::nullopt}},
     [] { EXPECT_EQ(vx::core().event_mask(), 0x02u); }, {}},
    {"SetEventMaskDoesNotNotifyForPendingEvents", [] { vx::core().raise_event(VX_EVENT_PARAM_WRITTEN); },
     {{request(3, 4, le32(0x1F)), kOk, reply(3, 4, i32(0))}},
     [] { EXPECT_EQ(vx::core().pending_events(), VX_EVENT_PARAM_WRITTEN); }, {}},

    // ---- method 4, get events
    {"GetEventsTakesThePendingEvents",
     [] { vx::core().raise_event(VX_EVENT_PARAM_WRITTEN | VX_EVENT_STATUS_CHANGED); },
     {{request(4, 4), kOk, reply(4, 4, cat({le32(0x0C), i32(0)}))},
      {request(4, 5), kOk, reply(4, 5, cat({le32(0), i32(0)}))}},
     [] { EXPECT_EQ(vx::core().pending_events(), 0u); }, {}},

    // ---- method 5, get status
    {"GetStatus", [] { vx::core().set_status(VX_STATUS_CONFIGURED | VX_STATUS_RUNNING); },
     {{request(5, 9), kOk, reply(5, 9, cat({le32(0x06), i32(0)}))}},
     [] { EXPECT_EQ(vx::core().status(), VX_STATUS_CONFIGURED | VX_STATUS_RUNNING); }, {}},
    {"GetStatusNothingSet", {}, {{request(5, 1), kOk, reply(5, 1, cat({le32(0), i32(0)}))}}, {}, {}},

    // ---- method 6, get message
    {"GetMessageFromEmptyQueue", {}, {{request(6, 1), kOk, reply(6, 1, cat({other_message(0), i32(-1)}))}}, {}, {}},
    {"GetMessageOldestFirst",
     [] {
       // Queued oldest first: the error is fetched first, with count 1 because the LED message is
       // still queued. The next fetch returns count 0 and the third finds the queue empty (-1).
       vx_send_error(VX_ERROR_INVALID_PROFINET_MODULE_ID);
       vx_send({VX_MESSAGE_ID_PROFINET_SIGNAL_LED, 0});
     },
     {{request(6, 1), kOk, reply(6, 1, cat({error_message(4), i32(1)}))},
      {request(6, 2), kOk, reply(6, 2, cat({other_message(VX_MESSAGE_ID_PROFINET_SIGNAL_LED), i32(0)}))},
      {request(6, 3), kOk, reply(6, 3, cat({other_message(0), i32(-1)}))}},
     {}, {}},
    {"GetMessageErrorCarriesItsCode", [] { vx_send_error(0xDEADBEEF); },
     {{request(6, 8), kOk, reply(6, 8, cat({error_message(0xDEADBEEF), i32(0)}))}}, {}, {}},
    {"GetMessageOfUnknownIdCarriesOneByte", [] { vx_send({7, 0x1234}); },
     {{request(6, 8), kOk, reply(6, 8, cat({other_message(7, 0x34), i32(0)}))}}, {}, {}},

    // ---- method 7, watchdog
    {"EnableWatchdog", {}, {{request(7, 1, {1}), kOk, reply(7, 1, i32(0))}},
     [] { EXPECT_TRUE(vx::core().watchdog()); }, {"INFO Enable watchdog\n"}},
    {"WatchdogByteTwoEnables", {}, {{request(7, 2, {2}), kOk, reply(7, 2, i32(0))}},
     [] { EXPECT_TRUE(vx::core().watchdog()); }, {"INFO Enable watchdog\n"}},
    {"DisableWatchdog", [] { vx::core().enable_watchdog(true); },
     {{request(7, 3, {0}), kOk, reply(7, 3, i32(0))}}, [] { EXPECT_FALSE(vx::core().watchdog()); },
     {"INFO Disable watchdog\n"}},
    {"WatchdogWithoutArgumentRunsNothing", [] { vx::core().enable_watchdog(true); },
     {{request(7, 4), kOverrun, std::nullopt}}, [] { EXPECT_TRUE(vx::core().watchdog()); }, {}},

    // ---- requests the server or the service refuses: status 4, no reply
    {"UnknownMethod23", {}, {{request(23, 1, le32(5)), kInvalid, std::nullopt}}, {}, {}},
    {"UnknownMethod0", {}, {{request(0, 1), kInvalid, std::nullopt}}, {}, {}},
    {"UnknownMethod255", {}, {{request(255, 1), kInvalid, std::nullopt}}, {}, {}},
    {"UnknownMethodAsOneway", {}, {{request(23, 1, {}, 1), kInvalid, std::nullopt}}, {}, {}},
    {"ServiceId3", {}, {{body(0, 3, 2, 7, le32(5)), kInvalid, std::nullopt}}, {}, {}},
    {"HostServiceIdAtTheCore", {}, {{body(1, 2, 1, 1), kInvalid, std::nullopt}}, {}, {}},
    {"ReplyTypeAtTheServer", {}, {{body(2, 1, 2, 7, le32(5)), kInvalid, std::nullopt}}, {}, {}},
    {"NotificationTypeAtTheServer", {}, {{body(3, 1, 2, 7, le32(5)), kInvalid, std::nullopt}}, {}, {}},
    {"ReplyTypeForResetRunsNothing", {}, {{body(2, 1, 1, 7), kInvalid, std::nullopt}}, {}, {}},

    // ---- headers the codec refuses
    {"CodecVersion2", {}, {{body(0, 1, 2, 7, le32(5), 2), vx::rpc::kInvalidMessageVersion, std::nullopt}}, {}, {}},
    {"HeaderCutShort", {}, {{{0x00, 0x02, 0x01, 0x01, 0x07}, kOverrun, std::nullopt}}, {}, {}},
};

// gtest builds the test names from the case names, so each name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Dispatch, testing::ValuesIn(kDispatchCases),
                         [](const testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

// ---- serve_one: receive, process, send --------------------------------------------

class ServeOne : public testing::Test {
 protected:
  void SetUp() override { reset_core_state(); }
  void TearDown() override { reset_core_state(); }

  // A new server per call, so each scripted transport is served from a fresh start; the factory
  // and service are shared.
  Status serve(ScriptedTransport& transport) {
    vx::rpc::SimpleServer server(transport, factory_);
    server.add_service(&service_);
    return server.serve_one();
  }

  MessageBufferFactory factory_;
  vx::rpc::VexaCoreService service_;
  // Last: replaces vx_log after the other members are built and restores it
  // before they are destroyed.
  LogCapture log_;
};

// One receive and exactly one send, holding the ping's reply with the same sequence and value.
TEST_F(ServeOne, SendsTheReplyOnce) {
  ScriptedTransport transport({{kOk, request(2, 7, le32(5))}});
  EXPECT_EQ(serve(transport), kOk);
  EXPECT_EQ(transport.sent(), std::vector<Bytes>{reply(2, 7, le32(5))});
  EXPECT_EQ(transport.receives(), 1);
}

// Whether the request is oneway, refused, or never received because the transport failed, nothing
// is sent. Transport failure statuses come back from serve_one unchanged.
TEST_F(ServeOne, SendsNothingForFailuresAndOnewayCalls) {
  struct Case {
    const char* name;
    ScriptedTransport::Result received;
    Status status;
  };
  const Case cases[] = {
      {"oneway", {kOk, request(2, 7, le32(5), 1)}, kOk},
      {"unknown method", {kOk, request(23, 7)}, kInvalid},
      {"truncated arguments", {kOk, request(2, 7, {1})}, kOverrun},
      {"transport closed", {vx::rpc::kConnectionClosed, {}}, vx::rpc::kConnectionClosed},
      {"crc mismatch", {vx::rpc::kCrcCheckFailed, {}}, vx::rpc::kCrcCheckFailed},
      {"receive failed", {vx::rpc::kReceiveFailed, {}}, vx::rpc::kReceiveFailed},
  };
  // Each case gets its own transport with a one-entry script, so receives() counting 1 shows that
  // serve_one does not retry after any of these outcomes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport({c.received});
    EXPECT_EQ(serve(transport), c.status);
    EXPECT_TRUE(transport.sent().empty());
    EXPECT_EQ(transport.receives(), 1) << "exactly one request is served";
  }
}

// The request succeeds and the reply is built, but the failing send's status is what serve_one
// returns.
TEST_F(ServeOne, SendFailureIsTheResult) {
  ScriptedTransport transport({{kOk, request(2, 7, le32(5))}});
  transport.set_send_status(vx::rpc::kSendFailed);
  EXPECT_EQ(serve(transport), vx::rpc::kSendFailed);
}

// remove_service after add_service leaves the server with no service, so a ping that was answered
// above is now refused with kInvalid and nothing is sent.
TEST_F(ServeOne, WithoutTheServiceEveryRequestIsRefused) {
  ScriptedTransport transport({{kOk, request(2, 7, le32(5))}});
  vx::rpc::SimpleServer server(transport, factory_);
  server.add_service(&service_);
  server.remove_service(&service_);
  EXPECT_EQ(server.serve_one(), kInvalid);
  EXPECT_TRUE(transport.sent().empty());
}

}  // namespace
}  // namespace vexa::rpc_test
