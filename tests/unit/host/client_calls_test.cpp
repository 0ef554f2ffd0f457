// Typed calls of the core service: the bytes each call puts on the wire and
// how each reply is decoded, against a fake core that answers with canned
// reply bodies.
#include <gtest/gtest.h>

#include <atomic>

#include "fake_core.h"
#include "host/client.h"
#include "model/vx_model.h"

namespace vexa::host::test {
namespace {

using namespace std::chrono_literals;

// Exact wire bytes expected for ping(5) sent with sequence 7. The test compares them with the raw
// frame the core receives, so any change in framing, header layout or checksum shows up here.
const Bytes kPingRequestSeq7 = {0x0C, 0x00, 0xC2, 0x13, 0x00, 0x02, 0x01, 0x01,
                                0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
// Canned reply that the responder returns whole for any request. It only completes the ping
// because the test first sets the client's next sequence to 7.
const Bytes kPingReplySeq7 = {0x0C, 0x00, 0x28, 0x15, 0x02, 0x02, 0x01, 0x01,
                              0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};

// Answers every invocation with `payload` under the request's method and
// sequence number.
FakeCore::Responder reply_with(Bytes payload) {
  // Captures the payload by value, so the responder stays usable after reply_with returns.
  return [payload](const ReceivedFrame& f) -> Bytes {
    const auto request = parse_body(f.body);
    // Oneway messages (type 1) and bodies that do not parse get no bytes back, so oneway calls in
    // the tables are never answered.
    if (!request || request->type != 0) return {};
    // Echoing the request's own method and sequence makes the reply match the waiting call,
    // whatever sequence the client chose.
    return reply_frame(request->method, request->sequence, payload);
  };
}

// Fixture shared by the parameterized suites below. Each test gets a fresh fake core and a fresh
// client, which is why the first request of every test carries sequence 1.
class CallTest : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test before its body runs when the fake core has no listening
    // port.
    ASSERT_TRUE(core_.listening());
    ASSERT_TRUE(client_.connect("127.0.0.1", core_.port(), 5s));
  }

  // The single request the fake core has seen.
  Request only_request() {
    // These are EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
    // returning void. On failure the method still returns a value.
    EXPECT_TRUE(core_.wait_frames(1));
    const auto frames = core_.frames();
    EXPECT_EQ(frames.size(), 1u);
    // An empty or unparsable capture yields a default Request, so the caller's field checks fail
    // instead of indexing past the vector.
    if (frames.empty()) return {};
    // A bad checksum on the captured frame is reported, but the body is still parsed and returned.
    EXPECT_TRUE(frames[0].crc_ok);
    const auto request = parse_body(frames[0].body);
    EXPECT_TRUE(request.has_value());
    return request.value_or(Request{});
  }

  // The core is declared before the client, so it is constructed first and destroyed after the
  // client.
  FakeCore core_;
  Client client_;
};

TEST_F(CallTest, PingWithSequenceSevenSendsTheKnownFrame) {
  // The responder ignores the request and always returns the same reply frame.
  core_.set_responder([](const ReceivedFrame&) { return kPingReplySeq7; });
  // Sequence 7 makes the request equal kPingRequestSeq7 and makes the canned reply's sequence
  // match the waiting call.
  client_.set_next_sequence(7);
  EXPECT_EQ(client_.ping(5), 5u);
  ASSERT_TRUE(core_.wait_frames(1));
  EXPECT_EQ(core_.frames()[0].raw, kPingRequestSeq7);
  // One request takes one sequence number: 7 was used, so 8 comes next.
  EXPECT_EQ(client_.next_sequence(), 8u);
}

TEST_F(CallTest, EveryRequestTakesTheNextSequence) {
  // Every invocation is answered with a 4-byte zero, which is a valid result for both ping and
  // set_event_mask. The oneway core_reset gets no reply.
  core_.set_responder(reply_with(le32(0)));
  EXPECT_TRUE(client_.ping(0).has_value());
  EXPECT_TRUE(client_.core_reset());
  EXPECT_TRUE(client_.set_event_mask(0).has_value());
  ASSERT_TRUE(core_.wait_frames(3));
  const auto frames = core_.frames();
  // Sequences count up from 1 on a fresh client, and the oneway call in the middle takes one too:
  // ping gets 1, core_reset 2, set_event_mask 3. The loop relies on frames being recorded in
  // arrival order.
  for (uint32_t i = 0; i < 3; ++i) {
    const auto request = parse_body(frames[i].body);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->sequence, i + 1);
  }
}

// Records of the configuration calls; their expected bytes below are written
// out from the field tables.
vx_signal_t signal_x() {
  vx_signal_t s;
  // A one-character name encodes as a 4-byte length of 1 followed by 'x', as kSignalXArgs shows.
  s.name = "x";
  s.tag = 5;
  s.datatype = VX_DTYPE_UINT8;
  s.bitlength = 8;
  s.frame_offset = 2;
  s.flags = 0x40;
  s.default_value = 0xAB;
  // Eight distinct bytes make the little-endian order visible: 0x0102030405060708 goes out as 08
  // 07 06 05 04 03 02 01.
  s.aux_value1 = 0x0102030405060708ull;
  s.aux_value2 = 0;
  return s;
}

// Encoded signal record shared by AddInputSignal and AddOutputSignal. Each call prefixes it with
// its two 16-bit indices; for example, add_output_signal(3, 0x0102, ...) sends 03 00 02 01 ahead
// of it.
const Bytes kSignalXArgs = {0x01, 0x00, 0x00, 0x00, 'x',                      // name
                            0x05, 0x00,                                       // tag
                            0x01, 0x00, 0x00, 0x00,                           // datatype UINT8
                            0x08, 0x00,                                       // bitlength
                            0x02, 0x00,                                       // frame_offset
                            0x40, 0x00, 0x00, 0x00,                           // flags
                            0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // default_value
                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,   // aux_value1
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // aux_value2

vx_param_t param_p() {
  vx_param_t p;
  p.name = "p";
  p.tag = 1;
  p.datatype = VX_DTYPE_UINT16;
  p.bitlength = 16;
  p.frame_offset = 6;
  p.flags = 0x02;
  p.aux_word = 0x01020304;
  // default_value goes out as a 4-byte length of 2 followed by 34 12. aux_value1 is left empty and
  // so appears as a zero length, while aux_value2 appears as length 1 followed by FF.
  p.default_value = {0x34, 0x12};
  p.aux_value2 = {0xFF};
  return p;
}

// Builds a bus configuration whose type and active member agree; RecordSend shows that a
// disagreeing pair is refused.
vx_busconf_t modbus_conf(uint8_t unit_id, uint16_t port) {
  vx_busconf_t conf;
  conf.bustype = VX_BUSTYPE_MODBUS;
  // With unit_id 1 and port 502, AddBusConfigModbus expects 01 and then F6 01 after the type word.
  conf.member = vx_modbus_config_t{unit_id, port};
  return conf;
}

// One typed call: what it must send and what it makes of a canned reply.
struct CallCase {
  // Also used as the test name suffix, so every entry's name must be unique and consist only of
  // letters, digits and underscores.
  const char* name;
  uint8_t type;    // 0 invocation, 1 oneway
  uint8_t method;
  Bytes args;      // expected arguments on the wire
  Bytes reply;     // reply payload of the fake core (invocations only)
  std::function<void(Client&)> call;  // makes the call and checks the result
};

// gtest prints parameters through PrintTo, so a failure names the case instead of dumping its
// bytes and function object.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class TypedCall : public CallTest, public testing::WithParamInterface<CallCase> {};

TEST_P(TypedCall, SendsArgumentsAndDecodesReply) {
  const CallCase& c = GetParam();
  core_.set_responder(reply_with(c.reply));
  // The call's result is checked inside the lambda; this test body only checks what went out on
  // the wire.
  c.call(client_);
  const Request request = only_request();
  EXPECT_EQ(request.type, c.type);
  // Every typed call addresses service 1 with codec version 1.
  EXPECT_EQ(request.service, 1);
  EXPECT_EQ(request.version, 1);
  EXPECT_EQ(request.method, c.method);
  // It is the first and only request on the fresh client.
  EXPECT_EQ(request.sequence, 1u);
  EXPECT_EQ(request.args, c.args);
  // The client is still connected afterwards: no case in the table drops the link.
  EXPECT_TRUE(client_.connected());
}

// Integers go out little-endian, and byte strings as a 4-byte length followed by the bytes. For
// example, ping(0xDEADBEEF) sends EF BE AD DE and reads 04 03 02 01 as 0x01020304, and "gw" is
// sent as 02 00 00 00 'g' 'w'. A result of FF FF FF FF decodes to -1. Entries sharing a method
// number, such as the three GetMessage cases, differ only in the reply they decode.
const CallCase kTypedCalls[] = {
    {"CoreReset", 1, 1, {}, {}, [](Client& c) { EXPECT_TRUE(c.core_reset()); }},
    {"Ping", 0, 2, {0xEF, 0xBE, 0xAD, 0xDE}, {0x04, 0x03, 0x02, 0x01},
     [](Client& c) { EXPECT_EQ(c.ping(0xDEADBEEF), 0x01020304u); }},
    {"SetEventMask", 0, 3, {0x1F, 0, 0, 0}, {0, 0, 0, 0}, [](Client& c) { EXPECT_EQ(c.set_event_mask(0x1F), 0); }},
    {"GetEvents", 0, 4, {}, {0x11, 0, 0, 0, 0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.get_events(), (Events{0x11, 0})); }},
    {"GetStatus", 0, 5, {}, {0x07, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
     [](Client& c) { EXPECT_EQ(c.get_status(), (CoreStatus{7, -1})); }},
    {"GetMessageError", 0, 6, {}, {1, 0, 0, 0, 0x02, 0x01, 0, 0, 1, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.get_message(), (MessageReply{{1, 0x0102}, 1})); }},
    {"GetMessageSignalLed", 0, 6, {}, {2, 0, 0, 0, 0x09, 0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.get_message(), (MessageReply{{2, 9}, 0})); }},
    {"GetMessageEmptyQueue", 0, 6, {}, {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
     [](Client& c) { EXPECT_EQ(c.get_message(), (MessageReply{{0, 0}, -1})); }},
    {"EnableWatchdog", 0, 7, {0x01}, {0, 0, 0, 0}, [](Client& c) { EXPECT_EQ(c.enable_watchdog(true), 0); }},
    {"DisableWatchdog", 0, 7, {0x00}, {0, 0, 0, 0}, [](Client& c) { EXPECT_EQ(c.enable_watchdog(false), 0); }},
    {"AddDevice", 0, 8, {2, 0, 0, 0, 'g', 'w', 1, 0, 0, 0, '7', 0x01, 0x02, 0x00}, {0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.add_device(vx_device_cfg_t{"gw", "7", true, 2}), 0); }},
    {"AddSlot", 0, 9, {0x01, 0x00, 1, 0, 0, 0, 's', 0x08, 0x00, 0x10, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00},
     {0xFF, 0xFF, 0xFF, 0xFF}, [](Client& c) { EXPECT_EQ(c.add_slot(1, vx_slot_cfg_t{"s", 8, 16, 1, 2, 0}), -1); }},
    {"AddInputSignal", 0, 10, concat({{0x00, 0x00, 0x01, 0x00}, kSignalXArgs}), {0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.add_input_signal(0, 1, signal_x()), 0); }},
    {"AddOutputSignal", 0, 11, concat({{0x03, 0x00, 0x02, 0x01}, kSignalXArgs}), {0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.add_output_signal(3, 0x0102, signal_x()), 0); }},
    {"AddParam", 0, 12,
     {0x02, 0x00, 0x03, 0x00,                      // slot, parameter index
      0x01, 0x00, 0x00, 0x00, 'p',                 // name
      0x01, 0x00, 0x03, 0x00, 0x00, 0x00,          // tag, datatype UINT16
      0x10, 0x00, 0x06, 0x00,                      // bitlength, frame_offset
      0x02, 0x00, 0x00, 0x00,                      // flags
      0x04, 0x03, 0x02, 0x01,                      // aux_word
      0x02, 0x00, 0x00, 0x00, 0x34, 0x12,          // default_value
      0x00, 0x00, 0x00, 0x00,                      // aux_value1
      0x01, 0x00, 0x00, 0x00, 0xFF},               // aux_value2
     {0, 0, 0, 0}, [](Client& c) { EXPECT_EQ(c.add_param(2, 3, param_p()), 0); }},
    {"AddBusConfigModbus", 0, 13, {0x04, 0x00, 0x00, 0x00, 0x01, 0xF6, 0x01}, {0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.add_bus_config(modbus_conf(1, 502)), 0); }},
    {"AddBusConfigUnknownType", 0, 13, {0x07, 0x00, 0x00, 0x00}, {0, 0, 0, 0},
     [](Client& c) {
       // Default-constructed configuration whose type is then set to a value that has no matching
       // member.
       vx_busconf_t conf;
       // An unknown bus type is still sent, as just its 4-byte type word with nothing after it.
       conf.bustype = 7;
       EXPECT_EQ(c.add_bus_config(conf), 0);
     }},
    {"ReservedCall", 0, 14, {3, 0, 0, 0, 1, 2, 3}, {0xFF, 0xFF, 0xFF, 0xFF},
     [](Client& c) { EXPECT_EQ(c.reserved_call(Bytes{1, 2, 3}), -1); }},
    {"ActivateConfig", 1, 15, {}, {}, [](Client& c) { EXPECT_TRUE(c.activate_config()); }},
    {"GetOutputs", 0, 16, {}, {3, 0, 0, 0, 0x0A, 0x0B, 0x0C},
     [](Client& c) { EXPECT_EQ(c.get_outputs(), (Bytes{0x0A, 0x0B, 0x0C})); }},
    {"GetOutputsBeforeActivation", 0, 16, {}, {0, 0, 0, 0}, [](Client& c) { EXPECT_EQ(c.get_outputs(), Bytes{}); }},
    {"SetInputs", 1, 17, {2, 0, 0, 0, 0x01, 0x02}, {}, [](Client& c) { EXPECT_TRUE(c.set_inputs(Bytes{1, 2})); }},
    {"GetWrittenParam", 0, 18, {}, {1, 0, 2, 0, 2, 0, 0, 0, 0xAA, 0xBB, 0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.get_written_param(), (WrittenParam{1, 2, {0xAA, 0xBB}, 0})); }},
    {"GetWrittenParamNoneWritten", 0, 18, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
     [](Client& c) { EXPECT_EQ(c.get_written_param(), (WrittenParam{0xFFFF, 0xFFFF, {}, -1})); }},
    {"SetParam", 0, 19, {3, 0, 4, 0, 2, 0, 0, 0, 0xAA, 0xBB}, {0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.set_param(3, 4, Bytes{0xAA, 0xBB}), 0); }},
    {"GetParam", 0, 20, {0x02, 0x01, 0x05, 0x00}, {1, 0, 0, 0, 0x7F, 0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.get_param(0x0102, 5), (ParamValue{{0x7F}, 0})); }},
    {"AddAlarm", 0, 21, {1, 0, 0x10, 0, 0, 0, 0x03, 0x02}, {0, 0, 0, 0},
     [](Client& c) { EXPECT_EQ(c.add_alarm(1, Alarm{0x10, 0x0203}), 0); }},
    {"RemoveAlarm", 0, 22, {2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF},
     [](Client& c) { EXPECT_EQ(c.remove_alarm(2, Alarm{-1, 0xFFFF}), -1); }},
    {"GenericInvoke", 0, 23, {9}, {1, 2, 3},
     [](Client& c) { EXPECT_EQ(c.invoke(23, Bytes{9}), (Bytes{1, 2, 3})); }},
    {"GenericOneway", 1, 12, {7, 7}, {}, [](Client& c) { EXPECT_TRUE(c.oneway(Method::kAddParam, Bytes{7, 7})); }},
};

// The name generator turns each case's name into the test name, so names in kTypedCalls must stay
// unique.
INSTANTIATE_TEST_SUITE_P(CoreService, TypedCall, testing::ValuesIn(kTypedCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply that does not hold exactly the results of its method.
struct BadReply {
  const char* name;
  Bytes reply;
  std::function<bool(Client&)> decodes;  // true when the call produced a value
};

void PrintTo(const BadReply& c, std::ostream* os) { *os << c.name; }

class StrictDecoding : public CallTest, public testing::WithParamInterface<BadReply> {};

// Only the reply's payload is malformed; its framing, method and sequence are right.
TEST_P(StrictDecoding, MalformedReplyYieldsNothing) {
  core_.set_responder(reply_with(GetParam().reply));
  EXPECT_FALSE(GetParam().decodes(client_));
  // replies being 1 shows the reply was matched to the call, so the empty result comes from
  // decoding rather than from a time-out.
  EXPECT_EQ(client_.counters().replies, 1u);  // the reply did arrive
  EXPECT_TRUE(client_.connected());
}

// Both short and overlong payloads are refused: ping needs exactly 4 bytes, so 3 or 5 fail.
// GetMessage's value width follows the id, so id 1 with a one-byte value and id 2 with a four-byte
// value both fail. A length prefix of 10 with only 2 bytes after it, or 0xFFFFFFFF with none,
// yields nothing.
const BadReply kBadReplies[] = {
    {"PingEmpty", {}, [](Client& c) { return c.ping(1).has_value(); }},
    {"PingShort", {1, 0, 0}, [](Client& c) { return c.ping(1).has_value(); }},
    {"PingTrailingByte", {1, 0, 0, 0, 0}, [](Client& c) { return c.ping(1).has_value(); }},
    {"SetEventMaskShort", {0, 0, 0}, [](Client& c) { return c.set_event_mask(1).has_value(); }},
    {"GetEventsWithoutRc", {1, 0, 0, 0}, [](Client& c) { return c.get_events().has_value(); }},
    {"GetStatusTrailingByte", {1, 0, 0, 0, 0, 0, 0, 0, 0}, [](Client& c) { return c.get_status().has_value(); }},
    {"GetMessageErrorWithByteValue", {1, 0, 0, 0, 5, 0, 0, 0, 0}, [](Client& c) { return c.get_message().has_value(); }},
    {"GetMessageOtherIdWithWordValue", {2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0},
     [](Client& c) { return c.get_message().has_value(); }},
    {"EnableWatchdogEmpty", {}, [](Client& c) { return c.enable_watchdog(true).has_value(); }},
    {"GetOutputsLengthBeyondBody", {10, 0, 0, 0, 1, 2}, [](Client& c) { return c.get_outputs().has_value(); }},
    {"GetOutputsHugeLength", {0xFF, 0xFF, 0xFF, 0xFF}, [](Client& c) { return c.get_outputs().has_value(); }},
    {"GetWrittenParamWithoutRc", {1, 0, 2, 0, 1, 0, 0, 0, 0xAA}, [](Client& c) { return c.get_written_param().has_value(); }},
    {"GetParamTrailingByte", {0, 0, 0, 0, 0, 0, 0, 0, 0}, [](Client& c) { return c.get_param(0, 0).has_value(); }},
    {"SetParamShort", {0}, [](Client& c) { return c.set_param(0, 0, Bytes{1}).has_value(); }},
    {"AddAlarmTrailingByte", {0, 0, 0, 0, 0}, [](Client& c) { return c.add_alarm(0, {}).has_value(); }},
    {"RemoveAlarmEmpty", {}, [](Client& c) { return c.remove_alarm(0, {}).has_value(); }},
    {"ReservedCallShort", {0xFF, 0xFF}, [](Client& c) { return c.reserved_call({}).has_value(); }},
    {"AddDeviceTrailingByte", {0, 0, 0, 0, 0}, [](Client& c) { return c.add_device({}).has_value(); }},
    {"AddBusConfigShort", {0, 0}, [](Client& c) { return c.add_bus_config(modbus_conf(1, 2)).has_value(); }},
};

INSTANTIATE_TEST_SUITE_P(CoreService, StrictDecoding, testing::ValuesIn(kBadReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// Arguments must fit one message body of 1024 bytes, 8 of them the header.
struct SizeCase {
  const char* name;
  size_t data_size;  // bytes of binary data in a reserved_call
  // Whether the call should reach the core and produce a result.
  bool sent;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ArgumentSize : public CallTest, public testing::WithParamInterface<SizeCase> {};

// reserved_call sends a 4-byte length before the data, so 1012 data bytes make exactly the 1016
// argument bytes a body holds after its 8-byte header.
TEST_P(ArgumentSize, OversizedArgumentsAreNotSent) {
  core_.set_responder(reply_with({0xFF, 0xFF, 0xFF, 0xFF}));
  const SizeCase& c = GetParam();
  // Filler content; only the size matters.
  const Bytes data(c.data_size, 0x5A);
  const auto rc = client_.reserved_call(data);
  EXPECT_EQ(rc.has_value(), c.sent);
  // A ping behind it shows what reached the core and that the link is intact.
  EXPECT_TRUE(client_.ping(1).has_value());
  // When the call is refused, only the following ping reaches the core.
  ASSERT_TRUE(core_.wait_frames(c.sent ? 2 : 1));
  const auto frames = core_.frames();
  // There must be exactly one or two frames, so a refused call has written no partial frame.
  ASSERT_EQ(frames.size(), c.sent ? 2u : 1u);
  if (c.sent) {
    // The frame is 4 bytes of framing, the 8-byte header, the length word and the data; for
    // FullBody that is 4 + 8 + 4 + 1012 = 1028.
    EXPECT_EQ(frames[0].raw.size(), 4 + 8 + 4 + c.data_size);
  }
}

INSTANTIATE_TEST_SUITE_P(CoreService, ArgumentSize,
                         testing::Values(SizeCase{"FullBody", 1012, true}, SizeCase{"OneByteOver", 1013, false},
                                         SizeCase{"FarOver", 5000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A configuration record goes out only when it fits one message and the wire
// can carry it; otherwise nothing at all is sent.
struct RecordSendCase {
  const char* name;
  std::function<std::optional<int32_t>(Client&)> call;
  size_t frame_size;  // 0: nothing may be sent
};

void PrintTo(const RecordSendCase& c, std::ostream* os) { *os << c.name; }

class RecordSend : public CallTest, public testing::WithParamInterface<RecordSendCase> {};

TEST_P(RecordSend, RefusedRecordsAreNotSent) {
  // A 4-byte zero is a valid result for every record call in this suite.
  core_.set_responder(reply_with({0, 0, 0, 0}));
  const RecordSendCase& c = GetParam();
  // A frame_size of 0 marks a record that must be refused.
  const bool sent = c.frame_size != 0;
  EXPECT_EQ(c.call(client_).has_value(), sent);
  // When the record was refused, this ping must be the only frame the core sees.
  EXPECT_TRUE(client_.ping(1).has_value());
  ASSERT_TRUE(core_.wait_frames(sent ? 2 : 1));
  const auto frames = core_.frames();
  ASSERT_EQ(frames.size(), sent ? 2u : 1u);
  if (sent) {
    EXPECT_EQ(frames[0].raw.size(), c.frame_size);
  }
}

// A parameter with an empty name and empty default and second byte string
// encodes to 38 bytes plus its first byte string; 1016 is the most a request
// can carry after its header.
std::optional<int32_t> add_param_of_size(Client& client, size_t aux_size) {
  // Fields other than name and aux_value1 are left at their defaults.
  vx_param_t p;
  // An empty name is sent, as a zero length; only a missing name is refused.
  p.name = "";
  p.aux_value1.assign(aux_size, 0x5A);
  return client.add_param(0, 0, p);
}

// With 38 fixed bytes, an aux_size of 978 gives 1016 argument bytes and a frame of 4 + 8 + 1016 =
// 1028 bytes, while 979 gives 1017 and is refused. A 1010-character device name also exceeds the
// limit: 4 + 1010 for the name, 4 for the empty second string, 1 for the flag and 2 for the number
// make 1021.
INSTANTIATE_TEST_SUITE_P(
    CoreService, RecordSend,
    testing::Values(
        RecordSendCase{"ParamFillingTheBody", [](Client& c) { return add_param_of_size(c, 978); }, 1028},
        RecordSendCase{"ParamOneByteOver", [](Client& c) { return add_param_of_size(c, 979); }, 0},
        RecordSendCase{"ParamFarOver", [](Client& c) { return add_param_of_size(c, 4000); }, 0},
        RecordSendCase{"SignalWithoutName",
                       [](Client& c) {
                         vx_signal_t s = signal_x();
                         // Resetting the optional name, as opposed to leaving it empty, makes the
                         // record unsendable.
                         s.name.reset();
                         return c.add_input_signal(0, 0, s);
                       },
                       0},
        RecordSendCase{"ParamWithoutName",
                       [](Client& c) {
                         vx_param_t p = param_p();
                         p.name.reset();
                         return c.add_param(0, 0, p);
                       },
                       0},
        RecordSendCase{"BusTypeAndMemberDisagree",
                       [](Client& c) {
                         vx_busconf_t conf = modbus_conf(1, 2);
                         // The type claims Profinet while the member still holds a Modbus config,
                         // so nothing is sent; by contrast, an unknown type with no member does go
                         // out.
                         conf.bustype = VX_BUSTYPE_PROFINET;
                         return c.add_bus_config(conf);
                       },
                       0},
        RecordSendCase{"ProfinetTooLong",
                       [](Client& c) {
                         vx_profinet_config_t pn;
                         // 600 module entries make the record too long to send, and nothing goes
                         // out.
                         pn.slot_modules.assign(600, 0);
                         vx_busconf_t conf;
                         conf.bustype = VX_BUSTYPE_PROFINET;
                         conf.member = pn;
                         return c.add_bus_config(conf);
                       },
                       0},
        RecordSendCase{"DeviceNameTooLong",
                       [](Client& c) { return c.add_device(vx_device_cfg_t{std::string(1010, 'n'), "", false, 1}); },
                       0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallTest, OversizedOnewayAndRawArgumentsAreRefused) {
  // 1013 bytes plus the 4-byte length make 1017, one over the 1016 a body can carry. The raw
  // oneway and invoke calls take their bytes without a length word, so 1017 bytes is one over for
  // them too.
  EXPECT_FALSE(client_.set_inputs(Bytes(1013, 0)));
  EXPECT_FALSE(client_.oneway(17, Bytes(1017, 0)));
  EXPECT_FALSE(client_.invoke(2, Bytes(1017, 0)).has_value());
  // 1012 bytes fit exactly and make a 1028-byte frame.
  EXPECT_TRUE(client_.set_inputs(Bytes(1012, 0)));
  ASSERT_TRUE(core_.wait_frames(1));
  // The first frame the core saw is the accepted one, so none of the refused calls wrote anything
  // ahead of it.
  EXPECT_EQ(core_.frames()[0].raw.size(), 1028u);
  EXPECT_TRUE(client_.connected());
}

// No fixture is used, so this client has never connected.
TEST(CallsWithoutConnection, FailWithoutBlocking) {
  Client client;
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.ping(1).has_value());
  EXPECT_FALSE(client.core_reset());
  EXPECT_FALSE(client.set_inputs(Bytes{1}));
  EXPECT_FALSE(client.get_written_param().has_value());
  EXPECT_FALSE(client.send_raw(Bytes{1, 2, 3}));
  // reconnect needs an address from an earlier connect.
  EXPECT_FALSE(client.reconnect());  // no address yet
  EXPECT_FALSE(client.wait_notifications(1, 5s));
  // Calls that fail for want of a connection leave every counter at zero.
  EXPECT_EQ(client.counters(), LinkCounters{});
}

}  // namespace
}  // namespace vexa::host::test
