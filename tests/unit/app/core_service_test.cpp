// Methods 8 to 22 of the core service, request bytes in, status and reply
// bytes out, over the real model and the mock adapter: what reaches the
// stored tree, which requests are answered, and that a request whose
// arguments do not decode runs nothing. The model is process-wide, so every
// case starts from a fresh one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "app/core_service.h"
#include "rpc/server.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace vexa::rpc_model_methods_test {
namespace {

using vx::rpc::MessageBuffer;
using vx::rpc::MessageBufferFactory;
using vx::rpc::Status;
using vx::rpc::kBufferOverrun;
using vx::rpc::kInvalidArgument;
using vx::rpc::kSuccess;

// Bytes, the test side's own encoder of wire values (u8 ... u64, str, bin) and
// the log capture.
using namespace vexa::test;

constexpr uint8_t kInvocation = 0;
constexpr uint8_t kOneway = 1;

// Message body: type, method, service 1, version 1, sequence, arguments.
Bytes request(uint8_t method, const Bytes& args = {}, uint8_t type = kInvocation, uint32_t sequence = 5) {
  return cat({{type, method, 0x01, 0x01}, u32(sequence), args});
}
Bytes reply(uint8_t method, const Bytes& results, uint32_t sequence = 5) {
  return cat({{0x02, method, 0x01, 0x01}, u32(sequence), results});
}

// Records, field by field from the wire tables.
Bytes device_args(const std::string& name, uint16_t n_slots) { return cat({str(name), str("SN-1"), u8(0), u16(n_slots)}); }
Bytes slot_args(uint16_t index, uint16_t in_bits, uint16_t out_bits, uint16_t n_in, uint16_t n_out, uint16_t n_params) {
  return cat({u16(index), str("slot"), u16(in_bits), u16(out_bits), u16(n_in), u16(n_out), u16(n_params)});
}
Bytes signal_args(uint16_t slot, uint16_t index, const std::string& name, uint16_t offset) {
  return cat({u16(slot), u16(index), str(name), u16(0x0A0B), i32(3), u16(16), u16(offset), u32(0x100),
              u64(0x1234), u64(7), u64(8)});
}
Bytes param_args(uint16_t slot, uint16_t index, const Bytes& default_value) {
  return cat({u16(slot), u16(index), str("limit"), u16(1), i32(3), u16(16), u16(0), u32(0), u32(0xA5A5A5A5),
              bin(default_value), bin({1, 2, 3}), bin({})});
}
Bytes mock_busconf_args() { return cat({i32(0), u8(0)}); }

// ---- log capture -------------------------------------------------------------------
// The fixture replaces vx_log (LogCapture); the lines are compared text only.

size_t log_count(const std::string& line) {
  size_t n = 0;
  for (const auto& l : captured_texts()) n += l == line;
  return n;
}

// ---- fixture -------------------------------------------------------------------------

class NullTransport final : public vx::rpc::Transport {
 public:
  Status receive(MessageBuffer&) override { return vx::rpc::kConnectionClosed; }
  Status send(std::span<const uint8_t>) override { return kSuccess; }
};

struct Served {
  Status status = kSuccess;
  bool replied = false;
  Bytes bytes;  // the buffer after serving: the reply, or the request when untouched
};

class ModelMethods : public testing::Test {
 protected:
  void SetUp() override {
    vx::adapters_reset_for_tests();
    vx::core().set_event_mask(0);
    vx::core().take_events();
    server_.add_service(&service_);
    clear_captured_log();
  }
  void TearDown() override { vx::adapters_reset_for_tests(); }

  Served serve(const Bytes& body) {
    auto buffer = std::make_unique<MessageBuffer>();
    EXPECT_TRUE(buffer->assign(body));
    Served out;
    out.status = server_.process(*buffer, &out.replied);
    out.bytes.assign(buffer->bytes().begin(), buffer->bytes().end());
    return out;
  }

  // Serves a two-way request and returns its rc, or a sentinel when the
  // reply is not exactly header + rc.
  int64_t rc_of(uint8_t method, const Bytes& args) {
    const Served s = serve(request(method, args));
    if (s.status != kSuccess || !s.replied || s.bytes.size() != 12) return 0x100000000;
    if (Bytes(s.bytes.begin(), s.bytes.begin() + 8) != Bytes(reply(method, {}))) return 0x100000001;
    return static_cast<int32_t>(s.bytes[8] | s.bytes[9] << 8 | s.bytes[10] << 16 | uint32_t(s.bytes[11]) << 24);
  }

  // One slot with 2 input and 1 output signals (4 + 2 data bytes) and one
  // 16-bit parameter with the default 0x34 0x12, on the mock bus.
  void configure_mock_device() {
    ASSERT_EQ(rc_of(8, device_args("dev", 1)), 0);
    ASSERT_EQ(rc_of(9, slot_args(0, 32, 16, 2, 1, 1)), 0);
    ASSERT_EQ(rc_of(10, signal_args(0, 0, "in0", 0)), 0);
    ASSERT_EQ(rc_of(10, signal_args(0, 1, "in1", 2)), 0);
    ASSERT_EQ(rc_of(11, signal_args(0, 0, "out0", 0)), 0);
    ASSERT_EQ(rc_of(12, param_args(0, 0, {0x34, 0x12})), 0);
    ASSERT_EQ(rc_of(13, mock_busconf_args()), 0);
  }

  void activate() {
    const Served s = serve(request(15, {}, kOneway));
    ASSERT_EQ(s.status, kSuccess);
    ASSERT_FALSE(s.replied);
  }

  vx::rpc::VexaCoreService service_;
  NullTransport transport_;
  MessageBufferFactory factory_;
  vx::rpc::SimpleServer server_{transport_, factory_};
  // Last: replaces vx_log after the other members are built and restores it
  // before they are destroyed.
  LogCapture log_;
};

// ---- configuration methods ----------------------------------------------------------

TEST_F(ModelMethods, ConfigurationReachesTheStoredTreeFieldForField) {
  configure_mock_device();
  const vx_device_t* device = vx_stored_device();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->name, "dev");
  EXPECT_EQ(device->serial_number, "SN-1");
  EXPECT_EQ(device->n_slots, 1);
  const vx_slot_t& slot = device->slots.at(0);
  EXPECT_EQ(slot.name, "slot");
  EXPECT_EQ(slot.input_bitlength, 32);
  EXPECT_EQ(slot.output_bitlength, 16);
  // Method 10 fills the inputs, method 11 the outputs.
  ASSERT_EQ(slot.inputs.size(), 2u);
  ASSERT_EQ(slot.outputs.size(), 1u);
  EXPECT_EQ(slot.inputs[1].name, "in1");
  EXPECT_EQ(slot.inputs[1].frame_offset, 2);
  EXPECT_EQ(slot.outputs[0].name, "out0");
  const vx_signal_t& in0 = slot.inputs[0];
  EXPECT_EQ(in0.tag, 0x0A0B);
  EXPECT_EQ(in0.datatype, VX_DTYPE_UINT16);
  EXPECT_EQ(in0.bitlength, 16);
  EXPECT_EQ(in0.flags, 0x100u);
  EXPECT_EQ(in0.default_value, 0x1234u);
  EXPECT_EQ(in0.aux_value1, 7u);
  EXPECT_EQ(in0.aux_value2, 8u);
  const vx_param_t& param = slot.params.at(0);
  EXPECT_EQ(param.name, "limit");
  EXPECT_EQ(param.aux_word, 0xA5A5A5A5u);
  EXPECT_EQ(param.default_value, (Bytes{0x34, 0x12}));
  EXPECT_EQ(param.aux_value1, (Bytes{1, 2, 3}));
  EXPECT_TRUE(param.aux_value2.empty());
  const vx_busconf_t* busconf = vx_stored_busconf();
  ASSERT_NE(busconf, nullptr);
  EXPECT_EQ(busconf->bustype, VX_BUSTYPE_MOCK);
  EXPECT_TRUE(std::holds_alternative<vx_mock_config_t>(busconf->member));
}

TEST_F(ModelMethods, RefusedConfigurationCallsAnswerMinusOne) {
  EXPECT_EQ(rc_of(9, slot_args(0, 8, 8, 1, 1, 0)), -1);  // no device yet
  ASSERT_EQ(rc_of(8, device_args("dev", 1)), 0);
  EXPECT_EQ(rc_of(8, device_args("again", 1)), -1);
  EXPECT_EQ(vx_stored_device()->name, "dev");
  EXPECT_EQ(rc_of(9, slot_args(1, 8, 8, 1, 1, 0)), -1);  // slot index beyond n_slots
  EXPECT_EQ(log_count("Add slot failed - slot index not supported by device config\n"), 1u);
}

TEST_F(ModelMethods, BusConfigurationIsHandedOverWithItsNestedLists) {
  ASSERT_EQ(rc_of(8, device_args("dev", 2)), 0);
  const Bytes profinet = cat({i32(1), u16(0x0493), u16(2), u32(1), u32(1), u32(0x8000), u32(0x8001), u32(0x8002),
                              u16(0), u16(0), u16(32), str("station"), str("order"), u16(1), u8('V'), u8(1), u8(0),
                              u8(0), u16(0), u32(1), u32(0x30), u32(0x31), u32(2), u32(0x100), u32(0x101), u32(2),
                              u16(0), u16(0)});
  ASSERT_EQ(rc_of(13, profinet), 0);
  const vx_busconf_t* stored = vx_stored_busconf();
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->bustype, VX_BUSTYPE_PROFINET);
  const auto& pn = std::get<vx_profinet_config_t>(stored->member);
  EXPECT_EQ(pn.default_station_name, "station");
  EXPECT_EQ(pn.order_id, "order");
  ASSERT_EQ(pn.modules.size(), 1u);
  EXPECT_EQ(pn.n_modules, 1);
  EXPECT_EQ(pn.modules[0].param_indices, (std::vector<uint32_t>{0x100, 0x101}));
  EXPECT_EQ(pn.slot_modules, (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(vx_stored_device()->bustype, VX_BUSTYPE_PROFINET);
}

TEST_F(ModelMethods, UnknownBusTypeReadsNothingMoreAndIsStored) {
  ASSERT_EQ(rc_of(8, device_args("dev", 0)), 0);
  // Bytes after the discriminator are left unread, like any trailing bytes.
  ASSERT_EQ(rc_of(13, cat({i32(7), {0xDE, 0xAD}})), 0);
  ASSERT_NE(vx_stored_busconf(), nullptr);
  EXPECT_EQ(vx_stored_busconf()->bustype, 7);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(vx_stored_busconf()->member));
  EXPECT_EQ(vx_stored_device()->bustype, 7);
  activate();
  EXPECT_EQ(log_count("Adapter type 7 not supported\n"), 1u);
  EXPECT_FALSE(vx::core().status() & VX_STATUS_CONFIGURED);
}

// ---- requests whose arguments do not decode ----------------------------------------

struct TruncatedCase {
  const char* name;
  uint8_t method;
  Bytes args;
  bool needs_device;  // a stored device with one slot of 1 input, 1 output, 1 parameter
};

void PrintTo(const TruncatedCase& c, std::ostream* os) { *os << c.name; }

class TruncatedArguments : public ModelMethods, public testing::WithParamInterface<TruncatedCase> {
 protected:
  // Nothing of the call may have reached the model.
  void expect_untouched(const TruncatedCase& c) {
    const vx_device_t* device = vx_stored_device();
    if (!c.needs_device) {
      EXPECT_EQ(device, nullptr);
      return;
    }
    ASSERT_NE(device, nullptr);
    const vx_slot_t& slot = device->slots.at(0);
    switch (c.method) {
      case 9: EXPECT_FALSE(slot.name.has_value()); break;
      case 10: EXPECT_FALSE(slot.inputs.at(0).name.has_value()); break;
      case 11: EXPECT_FALSE(slot.outputs.at(0).name.has_value()); break;
      case 12: EXPECT_FALSE(slot.params.at(0).name.has_value()); break;
      case 13: EXPECT_EQ(vx_stored_busconf(), nullptr); break;
      default: break;
    }
  }
};

TEST_P(TruncatedArguments, EveryCutEndsTheRequestWithoutRunningIt) {
  const TruncatedCase& c = GetParam();
  for (size_t cut = 0; cut < c.args.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    vx::adapters_reset_for_tests();
    if (c.needs_device) {
      ASSERT_EQ(rc_of(8, device_args("dev", 1)), 0);
      if (c.method != 9) {
        ASSERT_EQ(rc_of(9, slot_args(0, 16, 16, 1, 1, 1)), 0);
      }
    }
    clear_captured_log();
    const Bytes body = request(c.method, Bytes(c.args.begin(), c.args.begin() + static_cast<long>(cut)));
    const Served s = serve(body);
    EXPECT_EQ(s.status, kBufferOverrun);
    EXPECT_FALSE(s.replied);
    const std::vector<std::string> log = captured_texts();
    EXPECT_TRUE(log.empty()) << "the operation ran: " << log.front();
    expect_untouched(c);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CoreService, TruncatedArguments,
    testing::Values(TruncatedCase{"AddDevice", 8, device_args("dev", 1), false},
                    TruncatedCase{"AddSlot", 9, slot_args(0, 16, 16, 1, 1, 1), true},
                    TruncatedCase{"AddInputSignal", 10, signal_args(0, 0, "in", 0), true},
                    TruncatedCase{"AddOutputSignal", 11, signal_args(0, 0, "out", 0), true},
                    TruncatedCase{"AddParam", 12, param_args(0, 0, {1, 2}), true},
                    TruncatedCase{"AddBusConfigMock", 13, mock_busconf_args(), true},
                    TruncatedCase{"AddBusConfigCclink", 13,
                                  cat({i32(5), u16(1), u32(2), u16(3), u32(1), u32(1), u16(4), u8(1), u32(0), u32(1),
                                       u8(0)}),
                                  true},
                    TruncatedCase{"AddAlarm", 21, cat({u16(0), i32(1), u16(2)}), false},
                    TruncatedCase{"RemoveAlarm", 22, cat({u16(0), i32(1), u16(2)}), false},
                    TruncatedCase{"SetParam", 19, cat({u16(0), u16(0), bin({1, 2})}), false},
                    TruncatedCase{"GetParam", 20, cat({u16(0), u16(0)}), false},
                    TruncatedCase{"ReservedCall", 14, bin({1, 2, 3}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelMethods, HugeListCountIsRefusedAndRunsNothing) {
  ASSERT_EQ(rc_of(8, device_args("dev", 1)), 0);
  clear_captured_log();
  const Served s = serve(request(13, cat({i32(5), u16(0), u32(0), u16(0), u32(0xFFFFFFFF), u32(0)})));
  EXPECT_EQ(s.status, kBufferOverrun);
  EXPECT_FALSE(s.replied);
  EXPECT_EQ(vx_stored_busconf(), nullptr);
  EXPECT_TRUE(captured_texts().empty());
}

// ---- reserved call, oneway methods, unknown methods ------------------------------------

TEST_F(ModelMethods, ReservedCallAnswersMinusOneWhateverItCarries) {
  for (const Bytes& data : {Bytes{}, Bytes{1, 2, 3}, Bytes(1000, 0xEE)}) {
    const Served s = serve(request(14, bin(data), kInvocation, 0x01020304));
    ASSERT_EQ(s.status, kSuccess);
    ASSERT_TRUE(s.replied);
    EXPECT_EQ(s.bytes, (Bytes{0x02, 0x0E, 0x01, 0x01, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
  }
}

TEST_F(ModelMethods, OnewayMethodsSentAsInvocationsEchoTheRequest) {
  for (const Bytes& body : {request(15), request(17, bin({})), request(17, bin({9, 9, 9}))}) {
    const Served s = serve(body);
    EXPECT_EQ(s.status, kSuccess);
    EXPECT_TRUE(s.replied);
    EXPECT_EQ(s.bytes, body);
  }
  // Sent as oneway they are not answered.
  const Served s = serve(request(17, bin({}), kOneway));
  EXPECT_EQ(s.status, kSuccess);
  EXPECT_FALSE(s.replied);
}

TEST_F(ModelMethods, MethodsBeyondTheTableAreInvalid) {
  for (uint8_t method : {0, 23, 255}) {
    const Served s = serve(request(method, u32(0)));
    EXPECT_EQ(s.status, kInvalidArgument) << int(method);
    EXPECT_FALSE(s.replied);
  }
}

// ---- before activation -------------------------------------------------------------------

TEST_F(ModelMethods, DataAndParameterCallsBeforeActivation) {
  configure_mock_device();
  EXPECT_EQ(serve(request(16)).bytes, reply(16, bin({})));
  EXPECT_EQ(serve(request(18)).bytes, reply(18, cat({u16(0xFFFF), u16(0xFFFF), bin({}), i32(-1)})));
  EXPECT_EQ(serve(request(20, cat({u16(0), u16(0)}))).bytes, reply(20, cat({bin({}), i32(-1)})));
  EXPECT_EQ(rc_of(19, cat({u16(0), u16(0), bin({1})})), -1);
  EXPECT_EQ(rc_of(21, cat({u16(0), i32(1), u16(2)})), -1);
}

// ---- after activation, mock adapter --------------------------------------------------------

TEST_F(ModelMethods, ProcessDataAndParametersOverTheWire) {
  configure_mock_device();
  activate();
  ASSERT_TRUE(vx::core().status() & VX_STATUS_CONFIGURED);

  // Output image: 2 data bytes and 1 status byte, all 0x55 under the mock.
  EXPECT_EQ(serve(request(16)).bytes, reply(16, bin({0x55, 0x55, 0x55})));

  // Input image: 4 data bytes and 2 status bytes.
  const Bytes inputs = {1, 2, 3, 4, 0x01, 0x01};
  Served s = serve(request(17, bin(inputs), kOneway));
  EXPECT_EQ(s.status, kSuccess);
  EXPECT_FALSE(s.replied);
  ASSERT_NE(vx_core_adapter(), nullptr);
  EXPECT_EQ(Bytes(vx_core_adapter()->inputs, vx_core_adapter()->inputs + inputs.size()), inputs);

  // Parameter: default, host write, read back; the bus side's mark.
  EXPECT_EQ(serve(request(20, cat({u16(0), u16(0)}))).bytes, reply(20, cat({bin({0x34, 0x12}), i32(0)})));
  EXPECT_EQ(rc_of(19, cat({u16(0), u16(0), bin({0xCD, 0xAB})})), 0);
  EXPECT_EQ(rc_of(19, cat({u16(0), u16(0), bin({1, 2, 3})})), -1);
  EXPECT_EQ(serve(request(20, cat({u16(0), u16(0)}))).bytes, reply(20, cat({bin({0xCD, 0xAB}), i32(0)})));
  EXPECT_EQ(serve(request(18)).bytes, reply(18, cat({u16(0xFFFF), u16(0xFFFF), bin({}), i32(-1)})));
  ASSERT_EQ(vx_core_param_write(0, 0, 0, nullptr), 0);
  EXPECT_EQ(serve(request(18)).bytes, reply(18, cat({u16(0), u16(0), bin({0xCD, 0xAB}), i32(0)})));
  EXPECT_EQ(serve(request(18)).bytes, reply(18, cat({u16(0xFFFF), u16(0xFFFF), bin({}), i32(-1)})));

  // Alarms under the mock: refused after the INFO line only.
  clear_captured_log();
  EXPECT_EQ(rc_of(21, cat({u16(0), i32(1), u16(2)})), -1);
  EXPECT_EQ(rc_of(22, cat({u16(0), i32(1), u16(2)})), -1);
  EXPECT_EQ(captured_texts(), (std::vector<std::string>{"Add alarm\n", "Remove alarm\n"}));

  // Configuration is over.
  EXPECT_EQ(rc_of(8, device_args("dev", 1)), -1);
  EXPECT_EQ(rc_of(13, mock_busconf_args()), -1);
}

TEST_F(ModelMethods, ImagesFillAtMostOneMessage) {
  // 1011 data bytes and one status byte: 8 header bytes, 4 length bytes and
  // the 1012-byte image fill a message exactly, both ways.
  ASSERT_EQ(rc_of(8, device_args("dev", 1)), 0);
  ASSERT_EQ(rc_of(9, slot_args(0, 1011 * 8, 1011 * 8, 1, 1, 0)), 0);
  activate();
  ASSERT_TRUE(vx::core().status() & VX_STATUS_CONFIGURED);
  const Served outputs = serve(request(16));
  EXPECT_EQ(outputs.status, kSuccess);
  EXPECT_EQ(outputs.bytes.size(), MessageBuffer::capacity());
  EXPECT_EQ(outputs.bytes, reply(16, bin(Bytes(1012, 0x55))));

  const Bytes inputs(1012, 0x11);
  const Bytes set_inputs = request(17, bin(inputs), kOneway);
  ASSERT_EQ(set_inputs.size(), MessageBuffer::capacity());
  EXPECT_EQ(serve(set_inputs).status, kSuccess);
  ASSERT_NE(vx_core_adapter(), nullptr);
  EXPECT_EQ(Bytes(vx_core_adapter()->inputs, vx_core_adapter()->inputs + inputs.size()), inputs);
}

TEST_F(ModelMethods, OutputImageLargerThanAReplyIsNotActivated) {
  // 1012 data bytes and one status byte: 8 header bytes, 4 length bytes and
  // the 1013-byte image are one byte more than a message holds, so the host
  // could never fetch it.
  ASSERT_EQ(rc_of(8, device_args("dev", 1)), 0);
  ASSERT_EQ(rc_of(9, slot_args(0, 0, 1012 * 8, 0, 1, 0)), 0);
  ASSERT_EQ(rc_of(11, signal_args(0, 0, "out", 0)), 0);
  activate();
  EXPECT_FALSE(vx::core().status() & VX_STATUS_CONFIGURED);
  EXPECT_EQ(log_count("Output image too large for the host link (1013 bytes, at most 1012)\n"), 1u);
  EXPECT_EQ(log_count("Failed to configure adapter\n"), 1u);
  EXPECT_EQ(serve(request(16)).bytes, reply(16, bin({}))) << "no adapter: an empty image";
}

// A parameter record of `bits` bits at `offset`, without values.
Bytes param_bits_args(uint16_t slot, uint16_t index, uint16_t bits, uint16_t offset) {
  return cat({u16(slot), u16(index), str("v"), u16(1), i32(1), u16(bits), u16(offset), u32(0), u32(0), bin({}),
              bin({}), bin({})});
}

TEST_F(ModelMethods, ParameterValuesFillAtMostOneReply) {
  // 1004 value bytes: the vx_get_written_param reply (8 header bytes, two
  // indexes, the length word and rc) fills a message exactly; one bit more
  // is refused at configuration.
  ASSERT_EQ(rc_of(8, device_args("dev", 1)), 0);
  ASSERT_EQ(rc_of(9, slot_args(0, 0, 0, 0, 0, 2)), 0);
  ASSERT_EQ(rc_of(12, param_bits_args(0, 0, 1004 * 8, 0)), 0);
  ASSERT_EQ(rc_of(12, param_bits_args(0, 1, 1004 * 8 + 1, 1004)), -1);
  EXPECT_EQ(log_count("Add param failed - bitlength too large for the host link\n"), 1u);
  activate();
  ASSERT_TRUE(vx::core().status() & VX_STATUS_CONFIGURED);
  Bytes value(1004);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(vx_core_param_write(0, 0, 1004 * 8, value.data()), 0);
  const Served written = serve(request(18));
  EXPECT_EQ(written.bytes.size(), MessageBuffer::capacity());
  EXPECT_EQ(written.bytes, reply(18, cat({u16(0), u16(0), bin(value), i32(0)})));
  EXPECT_EQ(serve(request(20, cat({u16(0), u16(0)}))).bytes, reply(20, cat({bin(value), i32(0)})));
}

TEST_F(ModelMethods, WrittenParameterTheReplyCannotCarryIsNotLost) {
  // Parameter 0 made 1005 bytes long behind the configuration check's back;
  // the bus writes it and then parameter 1.
  ASSERT_EQ(rc_of(8, device_args("dev", 1)), 0);
  ASSERT_EQ(rc_of(9, slot_args(0, 0, 0, 0, 0, 2)), 0);
  ASSERT_EQ(rc_of(12, param_bits_args(0, 0, 8, 0)), 0);
  ASSERT_EQ(rc_of(12, param_bits_args(0, 1, 8, 1005)), 0);
  vx_stored_device()->slots[0].params[0].bitlength = 1005 * 8;
  activate();
  ASSERT_TRUE(vx::core().status() & VX_STATUS_CONFIGURED);
  ASSERT_EQ(vx_core_param_write(0, 0, 0, nullptr), 0);
  ASSERT_EQ(vx_core_param_write(0, 1, 0, nullptr), 0);
  EXPECT_EQ(serve(request(18)).bytes, reply(18, cat({u16(0), u16(1), bin({0}), i32(0)})));
  EXPECT_EQ(serve(request(18)).bytes, reply(18, cat({u16(0xFFFF), u16(0xFFFF), bin({}), i32(-1)})));
  EXPECT_EQ(vx_stored_device()->slots[0].params[0].flags.load(), VX_PARAM_FLAG_WRITTEN) << "still marked";
}

}  // namespace
}  // namespace vexa::rpc_model_methods_test
