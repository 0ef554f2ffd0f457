// Activation and adapter start.
#include <gtest/gtest.h>

#include "adapters/adapter.h"
#include "adapters/ethernetip/ethernetip.h"
#include "adapters/profinet/profinet.h"
#include "core/vx_core.h"
#include "adapters/vx_activate.h"
#include "model/vx_images.h"
#include "tests/support/stdout_capture.h"
#include "tests/unit/adapters/adapters_fixture.h"

namespace vexa::test {
namespace {

using Activation = AdaptersTest;

// Where the parameter image lies (tests compare storage, never touch it).
std::span<uint8_t> param_image() {
  std::span<uint8_t> where;
  // The callback only records the span; tests compare its data pointer later to tell whether the
  // image was rebuilt.
  vx_core_with_param_image([&](std::span<uint8_t> image) { where = image; });
  return where;
}

// The log of a successful mock activation; the status line shows only CONFIGURED because no host
// is connected (compare StatusLineShowsConnectedWhenAHostIsThere).
const std::vector<LogLine> kMockActivated = {
    info("Activate configuration\n"),
    info("Start mock adapter\n"),
    info("Status: 0x0002 [-|CONFIGURED|-]\n"),
    info("Configuration activated\n"),
};

// add_device leaves the stored device on the mock bus type, so activating with no bus
// configuration at all starts the mock adapter.
TEST_F(Activation, DeviceWithoutBusConfigStartsTheMock) {
  add_device();
  StdoutCapture out;
  vx_activate_config();
  // The mock prints its start line on standard output, apart from the captured log.
  EXPECT_EQ(out.finish(), "Starting mock adapter\n");
  EXPECT_EQ(LogCapture::take(), kMockActivated);
  EXPECT_TRUE(vx_core_is_configured());
  // Other event bits may be set too; only the status-changed bit is required.
  EXPECT_EQ(vx::core().take_events() & VX_EVENT_STATUS_CHANGED, VX_EVENT_STATUS_CHANGED);

  vx_adapter_t* adapter = vx_core_adapter();
  ASSERT_NE(adapter, nullptr);
  // The mock installs no handler for a lost host.
  EXPECT_EQ(adapter->on_host_lost, nullptr);
  // Sizes: inputs 2 + 1 data bytes + 3 status bytes, outputs 2 + 1.
  EXPECT_EQ(vx_core_input_sizes().whole, 6);
  EXPECT_EQ(vx_core_output_sizes().whole, 3);
  ASSERT_EQ(adapter->input_size, 6);
  ASSERT_EQ(adapter->output_size, 3);
  // Before anything is written, the adapter's inputs and the outputs read back hold the mock's
  // fill bytes.
  EXPECT_EQ(std::vector<uint8_t>(adapter->inputs, adapter->inputs + 6), std::vector<uint8_t>(6, 0xAA));
  EXPECT_EQ(vx_get_outputs(), std::vector<uint8_t>(3, 0x55));

  const std::vector<uint8_t> frame = {1, 2, 3, 4, 5, 6};
  // vx_set_inputs writes through to the adapter's own input buffer; all six bytes, status bytes
  // included, are compared.
  vx_set_inputs(frame);
  EXPECT_EQ(std::vector<uint8_t>(adapter->inputs, adapter->inputs + 6), frame);

  // The parameter image exists with its default, and the tree is published.
  vx_binary_t value;
  EXPECT_EQ(vx_get_param(0, 0, &value), 0);
  // The default {0x34, 0x12} that add_device gives the parameter at slot 0, index 0.
  EXPECT_EQ(value, (vx_binary_t{0x34, 0x12}));
  // Pointer equality: the core works on the stored device itself.
  EXPECT_EQ(vx_core_device(), vx_stored_device());
  // No bus configuration was added, so the core holds none.
  EXPECT_EQ(vx_core_busconf(), nullptr);
}

TEST_F(Activation, MockBusConfigStartsTheMockAndIsHandedOver) {
  add_device();
  ASSERT_EQ(vx_add_bus_config(busconf(VX_BUSTYPE_MOCK)), 0);
  // Drops the line logged by adding the bus configuration, so only activation's lines are
  // compared.
  LogCapture::take();
  StdoutCapture out;
  vx_activate_config();
  EXPECT_EQ(out.finish(), "Starting mock adapter\n");
  EXPECT_EQ(LogCapture::take(), kMockActivated);
  ASSERT_NE(vx_core_busconf(), nullptr);
  // The core keeps the bus configuration that chose the adapter.
  EXPECT_EQ(vx_core_busconf()->bustype, VX_BUSTYPE_MOCK);
}

class UnsupportedBusType : public AdaptersTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(UnsupportedBusType, FailsAndLeavesTheCoreInBuilding) {
  const int32_t bustype = GetParam();
  add_device();
  ASSERT_EQ(vx_add_bus_config(busconf(bustype)), 0);
  LogCapture::take();
  StdoutCapture out;
  vx_activate_config();
  // Nothing printed: no adapter was started.
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(LogCapture::take(),
            (std::vector<LogLine>{info("Activate configuration\n"),
                                  error("Adapter type " + std::to_string(bustype) + " not supported\n"),
                                  error("Failed to configure adapter\n")}));
  uint32_t status = 0;
  vx_get_status(&status);
  // Neither CONFIGURED nor CONNECTED is set.
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(vx_core_adapter(), nullptr);
  // No status change, so no events are pending.
  EXPECT_EQ(vx::core().pending_events(), 0u);

  // Still building: the host corrects the bus configuration and activates again.
  ASSERT_EQ(vx_add_bus_config(busconf(VX_BUSTYPE_MOCK)), 0);
  LogCapture::take();
  vx_activate_config();
  // The later bus configuration is the one used: the mock now starts.
  EXPECT_EQ(LogCapture::take(), kMockActivated);
}

// Bus type 2 has no start table entry (see StartTableHasNoEntryForEtherCatOrUnknownTypes); 7 and
// -1 match no type in the table.
INSTANTIATE_TEST_SUITE_P(Types, UnsupportedBusType, ::testing::Values(2, 7, -1));

// An adapter that has a start table entry but refuses to start here; start_line is logged before
// its start function runs.
struct LaterAdapter {
  int32_t bustype;
  const char* start_line;
  vx_adapter_start_fn start;
  std::vector<LogLine> refusal;  // the adapter's lines for an empty bus configuration
};

class LaterAdapters : public AdaptersTest, public ::testing::WithParamInterface<LaterAdapter> {};

// The start line appears although start fails, and the adapter's own refusal lines follow it
// before the core's failure line.
TEST_P(LaterAdapters, LogTheirStartLineThenFailUntilTheyExist) {
  const LaterAdapter c = GetParam();
  add_device();
  ASSERT_EQ(vx_add_bus_config(busconf(c.bustype)), 0);
  LogCapture::take();
  vx_activate_config();
  std::vector<LogLine> expected = {info("Activate configuration\n"), info(c.start_line)};
  expected.insert(expected.end(), c.refusal.begin(), c.refusal.end());
  expected.push_back(error("Failed to configure adapter\n"));
  EXPECT_EQ(LogCapture::take(), expected);
  EXPECT_FALSE(vx_core_is_configured());
  EXPECT_EQ(vx_core_adapter(), nullptr);
}

TEST_P(LaterAdapters, AreNotStartedWithoutABusConfiguration) {
  const LaterAdapter c = GetParam();
  add_device();
  // Setting the bus type directly skips vx_add_bus_config, so no bus configuration is stored.
  vx_stored_device()->bustype = c.bustype;  // as if the host had added none
  ASSERT_EQ(vx_stored_busconf(), nullptr);
  vx_activate_config();
  // needs_busconf stops activation right after the start line: the adapter's own lines never
  // appear, so its start function did not run.
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{info("Activate configuration\n"), info(c.start_line),
                                                      error("Failed to configure adapter\n")}));
  EXPECT_FALSE(vx_core_is_configured());
}

TEST_P(LaterAdapters, HaveAnEntryInTheStartTable) {
  const LaterAdapter c = GetParam();
  const vx_adapter_entry_t* entry = vx_adapter_entry(c.bustype);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->start_line, c.start_line);
  EXPECT_TRUE(entry->needs_busconf);
  // The table holds the very start function, compared by address.
  EXPECT_EQ(entry->start, c.start);
}

// Profinet (bus type 1): with an empty bus configuration it logs the missing network interface,
// then that the device's 2 slots outnumber the 0 configured slot modules, then a fatal line.
INSTANTIATE_TEST_SUITE_P(Types, LaterAdapters,
                         ::testing::Values(LaterAdapter{
                             1, "Start profinet\n", vx_profinet_start,
                             {error("PROFINET needs a network interface: start vexa-core with its name, e.g. "
                                    "\"vexa-core eth0\" (\"vexa-core lo\" for this machine only)\n"),
                              error("Profinet - The device has 2 slots but slot_modules has only 0 entries\n"),
                              fatal("Failed to configure Profinet. Aborting configuration\n")}}));

// Only the table entry is checked; the EtherNet/IP adapter is not started here.
TEST_F(Activation, EtherNetIpStartsItsAdapterAndNeedsItsBusConfiguration) {
  const vx_adapter_entry_t* entry = vx_adapter_entry(VX_BUSTYPE_ETHERNETIP);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->start_line, "Start EtherNet/IP adapter\n");
  EXPECT_TRUE(entry->needs_busconf);
  EXPECT_EQ(entry->start, vx_ethernetip_start);
}

TEST_F(Activation, StartTableHasNoEntryForEtherCatOrUnknownTypes) {
  EXPECT_EQ(vx_adapter_entry(VX_BUSTYPE_ETHERCAT), nullptr);
  EXPECT_EQ(vx_adapter_entry(6), nullptr);
  ASSERT_NE(vx_adapter_entry(VX_BUSTYPE_MOCK), nullptr);
  // The mock's entry needs no bus configuration, which is why DeviceWithoutBusConfigStartsTheMock
  // can activate.
  EXPECT_FALSE(vx_adapter_entry(VX_BUSTYPE_MOCK)->needs_busconf);
}

TEST_F(Activation, WithoutDeviceIsIgnored) {
  // No device was added: activation stops after its first line and starts nothing.
  vx_activate_config();
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{info("Activate configuration\n"),
                                                      error("Activation failed - no device config \n")}));
  EXPECT_FALSE(vx_core_is_configured());
  EXPECT_EQ(vx_core_adapter(), nullptr);
}

TEST_F(Activation, SecondActivationIsIgnored) {
  add_device();
  vx_activate_config();
  vx_adapter_t* first = vx_core_adapter();
  // Taken now so that after the second call the test can show the image was not rebuilt.
  const auto image = param_image();
  LogCapture::take();
  StdoutCapture out;
  vx_activate_config();
  // The second call logs a warning and changes nothing: same adapter, same image.
  EXPECT_EQ(out.finish(), "") << "the mock is not started again";
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{info("Activate configuration\n"),
                                                      warn("Configuration already activated\n")}));
  EXPECT_EQ(vx_core_adapter(), first);
  EXPECT_EQ(param_image().data(), image.data()) << "the parameter image is not rebuilt";
}

// Once activated, every configuration call returns -1. The log shows vx_add_device logging two
// warnings and each other call one error, in call order.
TEST_F(Activation, ConfigurationRefusedAfterwards) {
  add_device();
  vx_activate_config();
  LogCapture::take();
  const vx_device_cfg_t d = device_cfg(1);
  const vx_slot_cfg_t s = slot_cfg(8, 8, 1, 1, 1);
  const vx_signal_t sig = signal("x", VX_DTYPE_UINT8, 8, 0);
  const vx_param_t p = param("x", VX_DTYPE_UINT8, 8, 0);
  EXPECT_EQ(vx_add_device(&d), -1);
  EXPECT_EQ(vx_add_slot(1, &s), -1);
  EXPECT_EQ(vx_add_input_signal(0, 0, &sig), -1);
  EXPECT_EQ(vx_add_output_signal(0, 0, &sig), -1);
  EXPECT_EQ(vx_add_param(0, 0, &p), -1);
  EXPECT_EQ(vx_add_bus_config(busconf(VX_BUSTYPE_MODBUS)), -1);
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{
                                    warn("Core reconfiguration not allowed\n"),
                                    warn("Reset core before setting new configuration\n"),
                                    error("Add slot failed - device not in configuration mode \n"),
                                    error("Add signal failed - device not in configuration mode \n"),
                                    error("Add signal failed - device not in configuration mode \n"),
                                    error("Add param failed - device not in configuration mode \n"),
                                    error("Add bus config failed - device not in configuration mode \n"),
                                }));
  // The refused Modbus bus configuration left the stored device's bus type as it was.
  EXPECT_EQ(vx_stored_device()->bustype, VX_BUSTYPE_MOCK);
}

// Counts calls of the start hook so the test can tell whether the webserver was started.
int g_webserver_starts = 0;
void count_webserver_start() { ++g_webserver_starts; }

TEST_F(Activation, WebServerStartedOnlyWhenEnabled) {
  g_webserver_starts = 0;
  // The hook is global: it is set back to null at the end, and WebServerHookAbsentIsOnlyLogged
  // asserts it is null.
  vx_webserver_start_hook = count_webserver_start;
  add_device(/*web=*/false);
  vx_activate_config();
  EXPECT_EQ(LogCapture::take(), kMockActivated);
  EXPECT_EQ(g_webserver_starts, 0);

  // Starts over with a fresh model, since a second activation would otherwise be ignored (see
  // SecondActivationIsIgnored).
  fresh();
  add_device(/*web=*/true);
  vx_activate_config();
  std::vector<LogLine> expected = kMockActivated;
  // The webserver line comes after the activation lines, and the hook runs once.
  expected.push_back(info("Start webserver\n"));
  EXPECT_EQ(LogCapture::take(), expected);
  EXPECT_EQ(g_webserver_starts, 1);
  vx_webserver_start_hook = nullptr;
}

TEST_F(Activation, WebServerHookAbsentIsOnlyLogged) {
  ASSERT_EQ(vx_webserver_start_hook, nullptr);
  add_device(/*web=*/true);
  vx_activate_config();
  // With no hook set, enabling the webserver only adds its log line; activation still succeeds.
  EXPECT_EQ(LogCapture::take().back(), info("Start webserver\n"));
  EXPECT_TRUE(vx_core_is_configured());
}

TEST_F(Activation, DefaultsFailureIsLoggedAndActivationGoesOn) {
  // The parameter's two bytes would end past the two-byte data part, so writing its default fails.
  add_device(false, /*param_offset=*/1);  // 2 bytes at 1..2 of a 2-byte data part
  vx_activate_config();
  // The defaults failure is logged but does not stop activation: the mock starts and the status is
  // set.
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{
                                    info("Activate configuration\n"),
                                    error("Failed to init default parameters\n"),
                                    info("Start mock adapter\n"),
                                    info("Status: 0x0002 [-|CONFIGURED|-]\n"),
                                    info("Configuration activated\n"),
                                }));
  EXPECT_TRUE(vx_core_is_configured());
  const auto image = param_image();
  // The image is still made, four bytes long, and does not hold the default bytes 0x34, 0x12.
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end()), (std::vector<uint8_t>{2, 0, 0, 0}));
}

// Images travel whole in one message of the host link (1012 bytes at most,
// data and status bytes): larger ones are refused before anything starts.
struct ImageCase {
  // Gives the case its name in test output, through PrintTo and the suite's name generator.
  const char* name;
  // One slot per entry, added in order from slot 0; the device gets as many slots.
  std::vector<vx_slot_cfg_t> slots;
  // The error lines expected between the first and the last line of the log.
  std::vector<LogLine> refusal;  // the lines between the first and the last; none: activated
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageLimit : public AdaptersTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageLimit, ImagesTheHostLinkCannotCarryAreRefused) {
  const ImageCase& c = GetParam();
  const vx_device_cfg_t d = device_cfg(static_cast<uint16_t>(c.slots.size()));
  ASSERT_EQ(vx_add_device(&d), 0);
  for (size_t s = 0; s < c.slots.size(); ++s) ASSERT_EQ(vx_add_slot(static_cast<uint16_t>(s), &c.slots[s]), 0);
  const vx_param_t p = param("p", VX_DTYPE_UINT8, 8, 0);
  // The parameter makes the refused cases meaningful: an empty parameter image then shows the
  // refusal came before the image was built.
  ASSERT_EQ(vx_add_param(0, 0, &p), 0);
  LogCapture::take();
  StdoutCapture out;
  vx_activate_config();
  if (c.refusal.empty()) {
    EXPECT_EQ(out.finish(), "Starting mock adapter\n");
    EXPECT_EQ(LogCapture::take(), kMockActivated);
    EXPECT_TRUE(vx_core_is_configured());
    return;
  }
  EXPECT_EQ(out.finish(), "");
  std::vector<LogLine> expected = {info("Activate configuration\n")};
  expected.insert(expected.end(), c.refusal.begin(), c.refusal.end());
  expected.push_back(error("Failed to configure adapter\n"));
  EXPECT_EQ(LogCapture::take(), expected);
  EXPECT_FALSE(vx_core_is_configured());
  EXPECT_EQ(vx_core_adapter(), nullptr);
  // The size check runs before the parameter image and before the mock starts, so nothing is left
  // behind.
  EXPECT_TRUE(param_image().empty()) << "refused before the parameter image";
  EXPECT_EQ(vx::core().pending_events(), 0u);
}

// A size is data bytes plus status bytes, as the numbers show. 1011 input bytes and one status
// byte make 1012, accepted, while 1012 and one make 1013, refused. 1000 output bytes with 12
// status bytes make 1012, and with 13 they make 1013. BothOver has 600 and 600 data bytes plus one
// status byte from each slot in each direction, 1202, and both directions are reported. The wrap
// case has 8 times 8192 bytes plus 8 status bytes: 65544.
INSTANTIATE_TEST_SUITE_P(
    Activation, ImageLimit,
    ::testing::Values(
        ImageCase{"InputsAtTheLimit", {slot_cfg(1011 * 8, 0, 1, 0, 1)}, {}},
        ImageCase{"OutputsAtTheLimit", {slot_cfg(0, 1000 * 8, 0, 12, 1)}, {}},
        ImageCase{"InputsOneOver",
                  {slot_cfg(1012 * 8, 0, 1, 0, 1)},
                  {error("Input image too large for the host link (1013 bytes, at most 1012)\n")}},
        ImageCase{"OutputStatusBytesOneOver",
                  {slot_cfg(0, 1000 * 8, 0, 13, 1)},
                  {error("Output image too large for the host link (1013 bytes, at most 1012)\n")}},
        ImageCase{"BothOver",
                  {slot_cfg(600 * 8, 600 * 8, 1, 1, 1), slot_cfg(600 * 8, 600 * 8, 1, 1, 0)},
                  {error("Input image too large for the host link (1202 bytes, at most 1012)\n"),
                   error("Output image too large for the host link (1202 bytes, at most 1012)\n")}},
        // 8 x 8192 data bytes wrap the 16-bit size to 8 bytes; counted in full.
        ImageCase{"SizesThatWrapInSixteenBits",
                  std::vector<vx_slot_cfg_t>(8, slot_cfg(65535, 0, 1, 0, 1)),
                  {error("Input image too large for the host link (65544 bytes, at most 1012)\n")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Activation, StatusLineShowsConnectedWhenAHostIsThere) {
  add_device();
  // Sets the connected bit before activation, as if a host were already there.
  vx_core_set_status(VX_STATUS_CONNECTED);
  LogCapture::take();
  vx_activate_config();
  const auto lines = LogCapture::take();
  // Four lines as in kMockActivated; the third is the status line, now showing both bits.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], info("Status: 0x0003 [-|CONFIGURED|CONNECTED]\n"));
  vx_core_clear_status(VX_STATUS_CONNECTED);
}

}  // namespace
}  // namespace vexa::test
