// No allocation on any adapter's cyclic path, nor on the way of its events
// to the host: after a warm-up, 10,000 exchanges of each bus's engine (and
// of the process's core port with the host notification behind it) allocate
// nothing. Counted with the replaced global operator new of
// tests/support/counting_alloc.h (this program only).
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "adapters/cclink/cclink_adapter.h"
#include "adapters/core_port.h"
#include "adapters/ethernetip/ethernetip_adapter.h"
#include "adapters/ethernetip/ethernetip_bridge.h"
#include "adapters/mock/mock_engine.h"
#include "adapters/modbus/mb_connection.h"
#include "adapters/profinet/profinet_adapter.h"
#include "core/vx_core.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "rpc/arbitrator.h"
#include "rpc/client.h"
#include "rpc/core_methods.h"
#include "app/core_service.h"
#include "rpc/host_notify.h"
#include "stacks/enip/enip_stack.h"
#include "stacks/orvo/orvo_sim.h"
#include "tests/support/counting_alloc.h"
#include "tests/support/orvo_fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "tests/unit/adapters/adapters_fixture.h"
#include "tests/unit/adapters/cclink/cl_peer.h"
#include "tests/support/fake_core_port.h"
#include "tests/unit/adapters/modbus/mb_frames.h"
#include "tests/unit/adapters/modbus/modbus_adapter_rig.h"

namespace vexa::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWarmUp = 100;
constexpr int kExchanges = 10'000;
constexpr uint64_t kMs = 1'000'000;

// The host at the far end of the notification path: each notification goes
// through the real client and arbitrator, and the host fetches the events at
// once, so that every exchange's events notify again.
class FetchingHost final : public vx::rpc::Transport {
 public:
  vx::rpc::Status receive(vx::rpc::MessageBuffer&) override { return vx::rpc::kConnectionFailure; }
  vx::rpc::Status send(std::span<const uint8_t> body) override {
    if (body.size() == 8) ++notifications;
    vx::core().take_events();
    return vx::rpc::kSuccess;
  }
  uint64_t notifications = 0;
};

// The core as the process runs it after activation: a host connected with
// every event enabled, and each notification owed sent through the host
// client (here at once, on the raising thread, in place of the host link's).
void send_owed() {
  for (uint32_t n = vx::core().take_owed_notifications(); n > 0; --n) vx_notify_events();
}

class HostNotification {
 public:
  HostNotification() {
    client_ = std::make_shared<vx::rpc::ArbitratedClient>(arbitrator_);
    vx::rpc::set_host_client(client_);
    vx::core().set_notifier(send_owed);
    vx::core().set_status(VX_STATUS_CONNECTED);
    vx::core().set_event_mask(0x1F);
    vx::core().take_events();
  }
  ~HostNotification() {
    vx::core().set_event_mask(0);
    vx::core().set_notifier(nullptr);
    vx::rpc::set_host_client(nullptr);
  }
  uint64_t notifications() const { return host_.notifications; }

 private:
  FetchingHost host_;
  vx::rpc::TransportArbitrator arbitrator_{host_};
  std::shared_ptr<vx::rpc::ArbitratedClient> client_;
};

// Runs `exchange(i)` kWarmUp times, then kExchanges times while counting;
// returns the allocations counted.
template <typename Exchange>
uint64_t allocations_of(Exchange&& exchange) {
  int i = 0;
  for (; i < kWarmUp; ++i) exchange(i);
  const AllocationCount count;
  for (; i < kWarmUp + kExchanges; ++i) exchange(i);
  return count.since();
}

using CyclicAllocation = AdaptersTest;

// The counts below mean something only if every allocation is seen.
TEST(CountingAllocator, CountsEveryForm) {
  const AllocationCount count;
  auto one = std::make_unique<int>(1);
  auto many = std::make_unique<int[]>(3);
  std::vector<uint8_t> bytes;
  bytes.reserve(100);
  struct alignas(64) Wide {
    uint8_t b[64];
  };
  auto wide = std::make_unique<Wide>();
  EXPECT_EQ(count.since(), 4u);
}

// ---- the process's core port and the host notification ------------------------------

TEST_F(CyclicAllocation, MockPeriodsOnTheProcessPortAndTheirNotifications) {
  HostNotification host;
  std::array<uint8_t, 16> inputs{}, outputs{};
  vx_adapter_t handle;
  handle.inputs = inputs.data();
  handle.outputs = outputs.data();
  handle.input_size = static_cast<uint16_t>(inputs.size());
  handle.output_size = static_cast<uint16_t>(outputs.size());
  vx::ProcessCorePort port(&handle);
  vx::mock::Engine engine(port);
  std::array<uint8_t, 4> in{}, out{1, 2, 3, 4};
  size_t seen = 0;

  const uint64_t allocated = allocations_of([&](int i) {
    engine.on_period(static_cast<uint64_t>(i) * 4 * kMs);
    port.write_outputs(4, out);
    port.read_inputs(8, in);
    // Callables larger than std::function keeps in place.
    port.with_input_image([&, i](std::span<const uint8_t> image) { seen += image.size() + in.size() + (i & 1); });
    port.with_output_image([&, i](std::span<uint8_t> image) { image[i % image.size()] = out[0]; seen += in.size(); });
    port.with_param_image([&, i](std::span<uint8_t> image) { seen += image.size() + in.size() + (i & 1); });
  });
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(engine.periods(), static_cast<uint64_t>(kWarmUp + kExchanges));
  EXPECT_EQ(host.notifications(), 2u * (kWarmUp + kExchanges)) << "new outputs, then inputs requested";
  EXPECT_GT(seen, 0u);
}

// The host's side of each exchange on the core's server: it fetches the
// events and the outputs and sends its inputs, one request per receive.
class ScriptedHost final : public vx::rpc::Transport {
 public:
  explicit ScriptedHost(std::vector<Bytes> requests) : requests_(std::move(requests)) {}
  vx::rpc::Status receive(vx::rpc::MessageBuffer& buffer) override {
    buffer.assign(requests_[next_++ % requests_.size()]);
    return vx::rpc::kSuccess;
  }
  vx::rpc::Status send(std::span<const uint8_t> body) override {
    last_reply_size = body.size();
    ++replies;
    return vx::rpc::kSuccess;
  }
  uint64_t replies = 0;
  size_t last_reply_size = 0;

 private:
  std::vector<Bytes> requests_;
  size_t next_ = 0;
};

TEST_F(CyclicAllocation, HostFetchesEventsAndOutputsAndSetsInputs) {
  add_device();
  vx_image_sizes_compute(vx_stored_device());
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx_adapter_images_create(&handle, &images, 0, 0x55);
  vx_core_set_adapter(&handle);
  const size_t input_size = vx_core_input_sizes().whole;
  Bytes inputs = {static_cast<uint8_t>(input_size), 0, 0, 0};
  inputs.resize(4 + input_size, 0xA5);
  ScriptedHost host({request(vx::rpc::kGetEvents, 1), request(vx::rpc::kGetOutputs, 2),
                     request(vx::rpc::kSetInputs, 3, inputs, 1)});
  vx::rpc::TransportArbitrator arbitrator(host);
  vx::rpc::MessageBufferFactory factory;
  vx::rpc::SimpleServer server(arbitrator, factory);
  vx::rpc::VexaCoreService service;
  server.add_service(&service);

  const uint64_t allocated = allocations_of([&](int) {
    for (int k = 0; k < 3; ++k) ASSERT_EQ(server.serve_one(), vx::rpc::kSuccess);
  });
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(host.replies, 2u * (kWarmUp + kExchanges)) << "the inputs are oneway";
  EXPECT_EQ(images.inputs, Bytes(input_size, 0xA5));
  vx_core_set_adapter(nullptr);
}

// ---- Modbus --------------------------------------------------------------------------

TEST(CyclicAllocationModbus, ReadAndWriteRequestsOfAMaster) {
  using namespace vexa::test::modbus;
  ModbusAdapterRig rig;
  rig.port.recording = false;
  mb::Connection connection(rig.iomap);
  // Every register (inputs, outputs, parameters) read while the outputs are
  // written; then the parameters written.
  const Bytes read_write = frame(1, 1, pdu_read_write(0, 15, 4, 4, 8, regs({1, 2, 3, 4})));
  const Bytes write_params = frame(2, 1, pdu_write_multiple(16, 8, 3, 6, regs({5, 6, 7})));
  size_t replied = 0;

  const uint64_t allocated = allocations_of([&](int i) {
    const uint64_t now = static_cast<uint64_t>(i) * 10 * kMs;
    connection.deliver(read_write, now);
    connection.deliver(write_params, now);
    replied += connection.step(now).reply.size();
    rig.adapter->raise_events();  // as the server does once the replies are sent
  });
  EXPECT_EQ(allocated, 0u);
  EXPECT_FALSE(connection.closing());
  // Code 23 answers 2 + 30 bytes of PDU, code 16 5 bytes; 7 of MBAP each.
  EXPECT_EQ(replied, static_cast<size_t>(kWarmUp + kExchanges) * (7 + 32 + 7 + 5));
  EXPECT_NE(rig.port.outputs, Bytes(rig.port.outputs.size(), 0)) << "the outputs were written";
}

// ---- CC-Link IE Field Basic ---------------------------------------------------------------

TEST(CyclicAllocationCclink, CyclicRequestsOfAMaster) {
  using namespace vexa::test::cclink;
  // One station: a UINT16 input at RWr word 0 and a UINT8 one at RX byte 0,
  // a UINT16 output at RWw word 0 and a UINT8 one at RY byte 0.
  vx_device_t device;
  device.bustype = VX_BUSTYPE_CCLINK;
  vx_slot_t slot;
  vx_signal_t word_signal;
  word_signal.datatype = VX_DTYPE_UINT16;
  word_signal.bitlength = 16;
  vx_signal_t byte_signal;
  byte_signal.datatype = VX_DTYPE_UINT8;
  byte_signal.bitlength = 8;
  byte_signal.frame_offset = 2;
  slot.inputs = slot.outputs = {word_signal, byte_signal};
  slot.n_inputs = slot.n_outputs = 2;
  slot.input_bitlength = slot.output_bitlength = 24;
  device.slots = {slot};
  device.n_slots = 1;
  vx_cclink_config_t config;
  config.vendor_code = 0x0F2A;
  vx_cclink_slot_map_t map;
  map.inputs = map.outputs = {{0, false}, {0, true}};
  map.n_inputs = map.n_outputs = 2;
  config.slot_maps = {map};
  config.n_slot_maps = 1;
  config.slot_map_ix = {0};
  config.n_slot_map_ix = 1;
  std::optional<vx::cclink::Layout> layout = vx::cclink::make_layout(device, config, 3, 3);
  ASSERT_TRUE(layout.has_value());

  FakeCorePort port;
  port.recording = false;
  port.inputs = {0x34, 0x12, 0x56, 1, 1};
  port.outputs.assign(5, 0);
  vx::cclink::Adapter adapter(device, config, std::move(*layout), port, 3);
  FakeNetif netif;
  ASSERT_TRUE(adapter.start(netif, 5000 * kMs));

  cclink::Request listing;
  listing.stations = {kSlaveIp};
  cclink::Request exchange = listing;
  exchange.active(1);
  exchange.rww[1] = Bytes(64, 0x21);
  exchange.ry[1] = Bytes(8, 0x43);
  const Bytes accept = encode(listing);
  const Bytes data = encode(exchange);
  const auto datagram = [](const Bytes& bytes) {
    cl_datagram_t d;
    d.port = CL_CYCLIC_PORT;
    d.source_ip = kMasterIp;
    d.source_port = kMasterPort;
    d.destination = kSlaveIp;
    d.ifindex = kSlaveIf;
    d.data = bytes;
    return d;
  };
  adapter.deliver(datagram(accept), 5001 * kMs);
  adapter.raise_events();
  size_t responses = 0;

  const uint64_t allocated = allocations_of([&](int i) {
    responses += adapter.deliver(datagram(data), (5002 + static_cast<uint64_t>(i) * 10) * kMs).sends.size();
    adapter.raise_events();
  });
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(responses, static_cast<size_t>(kWarmUp + kExchanges));
  EXPECT_EQ(cl_slave_state(adapter.engine()), CL_STATE_CYCLIC);
  EXPECT_EQ(port.outputs, (Bytes{0x21, 0x21, 0x43, 1, 1}));
}

// ---- EtherNet/IP ---------------------------------------------------------------------

void put16(Bytes& b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// An encapsulation frame: command, length, session, status 0, a context and
// options 0.
Bytes encapsulated(uint16_t command, uint32_t session, const Bytes& data) {
  Bytes f;
  put16(f, command);
  put16(f, static_cast<uint16_t>(data.size()));
  put32(f, session);
  put32(f, 0);
  f.insert(f.end(), 8, 0x11);
  put32(f, 0);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// SendRRData carrying a Forward_Open of the exclusive owner: class 1 cyclic,
// RPI 10 ms, O->T 2 + 4 + 2 bytes and T->O 2 + 4 bytes, fixed and
// point-to-point, path configuration 151, output 150, input 100.
Bytes forward_open_request(uint32_t session) {
  Bytes q = {0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
  put32(q, 0);
  put32(q, 0x44440001);
  put16(q, 7);
  put16(q, 0x1234);
  put32(q, 0xA0A0A0A0);
  q.insert(q.end(), {0, 0, 0, 0});
  put32(q, 10000);
  put16(q, 0x4000 | 8);
  put32(q, 10000);
  put16(q, 0x4000 | 6);
  q.insert(q.end(), {0x01, 4, 0x20, 0x04, 0x24, 0x97, 0x2C, 0x96, 0x2C, 0x64});
  Bytes rr;
  put32(rr, 0);
  put16(rr, 0);
  put16(rr, 2);
  put16(rr, 0x0000);
  put16(rr, 0);
  put16(rr, 0x00B2);
  put16(rr, static_cast<uint16_t>(q.size()));
  rr.insert(rr.end(), q.begin(), q.end());
  return encapsulated(0x6F, session, rr);
}

// A class-1 datagram to `connection_id`: sequenced address item, connected
// data item with the sequence count, the run header and two bytes.
Bytes class1(uint32_t connection_id, uint32_t sequence) {
  Bytes d = {0x02, 0x00, 0x02, 0x80, 0x08, 0x00};
  put32(d, connection_id);
  put32(d, sequence);
  d.insert(d.end(), {0xB1, 0x00, 0x08, 0x00});
  put16(d, static_cast<uint16_t>(sequence));
  put32(d, 1);
  d.insert(d.end(), {0x5A, 0xA5});
  return d;
}

TEST(CyclicAllocationEthernetip, ClassOneDataBothWays) {
  using vx::ethernetip::AssemblyData;
  using vx::ethernetip::AssemblyPlan;
  constexpr uint32_t kScanner = 0xC0A8000A;
  TempDir dir;
  vx_device_t device;
  device.name = "enip device";
  device.serial_number = "4711";
  FakeCorePort port;
  port.recording = false;
  port.inputs = {1, 2, 3, 4};
  port.outputs.assign(2 + 1, 0);
  vx_ethernetip_config_t config;
  config.vendor_id = 1234;
  config.device_type = 0x2B;
  config.product_code = 77;
  config.major_revision = 2;
  config.minor_revision = 5;
  config.input_assembly_id = 100;
  config.output_assembly_id = 150;
  config.config_assembly_id = 151;
  config.input_only_assembly_id = 152;
  config.listen_only_assembly_id = 153;

  vx::ethernetip::Bridge bridge;
  enip::Stack stack(bridge);
  bridge.set_stack(&stack);
  vx::ethernetip::Adapter adapter(device, config, port, bridge, vx::ethernetip::ImageLayout{4, 2, 3},
                                  dir.file("enip_qos.cfg"));
  bridge.set_adapter(&adapter, [&port](const AssemblyPlan& plan) -> std::span<uint8_t> {
    if (plan.data == AssemblyData::kInputData) return std::span<uint8_t>(port.inputs).first(plan.length);
    if (plan.data == AssemblyData::kOutputData) return std::span<uint8_t>(port.outputs).first(plan.length);
    return {};
  });
  ASSERT_EQ(stack.init(0x5A5A, 0), 0);
  stack.objects().identity = adapter.identity();
  stack.set_interface(0xC0A80005, 0xFFFFFF00);

  stack.tcp_opened(1, kScanner, 0);
  enip::StackOutput out = stack.tcp_received(1, encapsulated(0x65, 0, {1, 0, 0, 0}), 0);
  ASSERT_EQ(out.tcp.size(), 1u);
  const uint32_t session = get32(out.tcp[0].data, 4);
  out = stack.tcp_received(1, forward_open_request(session), 0);
  ASSERT_EQ(out.tcp.size(), 1u);
  const std::span<const uint8_t> reply = out.tcp[0].data;
  ASSERT_GE(reply.size(), 48u);
  ASSERT_EQ(reply[42], 0) << "Forward_Open status";
  const uint32_t ot_id = get32(reply, 44);
  ASSERT_TRUE(adapter.connected());

  // Every datagram prepared before counting.
  std::vector<Bytes> datagrams;
  for (int i = 0; i < kWarmUp + kExchanges; ++i) datagrams.push_back(class1(ot_id, static_cast<uint32_t>(i + 1)));
  size_t produced = 0;

  const uint64_t allocated = allocations_of([&](int i) {
    const uint64_t now = static_cast<uint64_t>(i + 1) * 10 * kMs;
    stack.udp_received(2222, datagrams[static_cast<size_t>(i)], kScanner, 2222, now);
    produced += stack.service(now).udp.size();
    (void)adapter.pass_done();
  });
  EXPECT_EQ(allocated, 0u);
  EXPECT_TRUE(adapter.connected());
  EXPECT_GE(produced, static_cast<size_t>(kExchanges));
  EXPECT_EQ(port.outputs, (Bytes{0x5A, 0xA5, 1}));
}

// ---- PROFINET ------------------------------------------------------------------------------

// The Profinet adapter on the real model, images and core port, with the
// host notification behind it; the controller simulator exchanges data with
// slot 1 (a UINT16 and a UINT8[3] input, an INT32 and a REAL32 output).
TEST_F(CyclicAllocation, ProfinetExchangesThroughTheUtilityLayerAndTheStack) {
  const vx_device_cfg_t d = device_cfg(1, "vexa PN");
  ASSERT_EQ(vx_add_device(&d), 0);
  const vx_slot_cfg_t s = slot_cfg(40, 64, 2, 2, 0, "io");
  ASSERT_EQ(vx_add_slot(0, &s), 0);
  const vx_signal_t in_word = signal("word", VX_DTYPE_UINT16, 16, 0);
  const vx_signal_t in_bytes = signal("bytes", VX_DTYPE_UINT8, 24, 2);
  const vx_signal_t out_int = signal("int32", VX_DTYPE_INT32, 32, 0);
  const vx_signal_t out_real = signal("real", VX_DTYPE_REAL32, 32, 4);
  ASSERT_EQ(vx_add_input_signal(0, 0, &in_word), 0);
  ASSERT_EQ(vx_add_input_signal(0, 1, &in_bytes), 0);
  ASSERT_EQ(vx_add_output_signal(0, 0, &out_int), 0);
  ASSERT_EQ(vx_add_output_signal(0, 1, &out_real), 0);
  vx_profinet_config_t c;
  c.vendor_id = 0x0F2A;
  c.device_id = 0x0001;
  c.dap_module_id = 0x1;
  c.dap_identity_submodule_id = 0x1;
  c.dap_interface_submodule_id = 0x8000;
  c.dap_port_1_submodule_id = 0x8001;
  c.dap_port_2_submodule_id = 0x8002;
  c.min_device_interval = 32;
  c.default_station_name = "vexa-dev";
  c.order_id = "VX-1";
  c.sw_revision_prefix = 'V';
  c.modules = {{0x10, 0x11, 0, {}}};
  c.n_modules = 1;
  c.slot_modules = {0};
  c.n_slot_modules = 1;
  auto bus = std::make_unique<vx_busconf_t>();
  bus->bustype = VX_BUSTYPE_PROFINET;
  bus->member = c;
  ASSERT_EQ(vx_add_bus_config(std::move(bus)), 0);
  const vx_device_t* device = vx_stored_device();
  vx_image_sizes_compute(device);
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx_adapter_images_create(&handle, &images, 0, 0);
  vx_core_set_adapter(&handle);
  vx_core_set_status(VX_STATUS_CONFIGURED);
  vx_set_inputs(Bytes{0x34, 0x12, 0x0A, 0x0B, 0x0C, 0x01, 0x01});

  vx::ProcessCorePort port(&handle);
  NullPersistence persistence;
  Eth0SystemPort system_port;
  const vx_profinet_config_t& stored = std::get<vx_profinet_config_t>(vx_stored_busconf()->member);
  vexa::plat::FakeClock clock;
  auto adapter = std::make_unique<vx::profinet::Adapter>(*device, stored, port, handle.input_size, handle.output_size,
                                                         persistence, system_port);
  ASSERT_EQ(adapter->configure("eth0"), 0);
  ASSERT_EQ(adapter->start(true, clock), 0);
  pul_t& pul = adapter->pul();
  // The test moves the PUL's clock by 1 ms and does pul_thread's work.
  const auto tick = [&pul, &clock] {
    clock.advance(1'000'000);
    for (int k = 0; k < 10 && pul_handle_one_event(&pul, 0); ++k) {
    }
  };
  orvo::Controller& controller = pul.stack->controller();
  const std::vector<orvo::ExpectedSubmodule> expected = {
      {0, 1, 0x1, 0x1, orvo::Direction::kNoIo, 0, 0},
      {0, 0x8000, 0x1, 0x8000, orvo::Direction::kNoIo, 0, 0},
      {0, 0x8001, 0x1, 0x8001, orvo::Direction::kNoIo, 0, 0},
      {1, 1, 0x10, 0x11, orvo::Direction::kInputOutput, 5, 8}};
  ASSERT_TRUE(controller.connect(expected).accepted);
  ASSERT_EQ(controller.prm_end(), 0);
  for (int k = 0; k < 100 && !controller.application_ready_received(); ++k) tick();
  ASSERT_TRUE(controller.application_ready_received());
  ASSERT_EQ(controller.ccontrol_confirm(), 0);
  ASSERT_EQ(controller.data_status(orvo::kDataStatusPrimary | orvo::kDataStatusValid | orvo::kDataStatusRun |
                                   orvo::kDataStatusNormal),
            0);
  ASSERT_EQ(controller.set_outputs(1, 1, {0x01, 0x02, 0x03, 0x04, 0x3F, 0x80, 0x00, 0x00}, orvo::kIoxsGood), 0);
  const uint32_t updates_before = controller.read_inputs(1, 1)->updates;

  HostNotification host;
  // An exchange is every 20th tick.
  const uint64_t allocated = allocations_of([&](int) {
    for (int t = 0; t < 20; ++t) tick();
  });
  EXPECT_EQ(allocated, 0u);
  const std::optional<orvo::InputSnapshot> io = controller.read_inputs(1, 1);
  ASSERT_TRUE(io);
  EXPECT_GE(io->updates - updates_before, static_cast<uint32_t>(kExchanges));
  EXPECT_EQ(io->data, (Bytes{0x12, 0x34, 0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(vx_get_outputs(), (Bytes{0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x80, 0x3F, 0x01, 0x01}));
  EXPECT_GE(host.notifications(), static_cast<uint64_t>(kExchanges));

  adapter.reset();
  vx_core_set_adapter(nullptr);
}

}  // namespace
}  // namespace vexa::test
