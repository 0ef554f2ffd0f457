// The controller's expectation built from a device description.
#include "pn_device.h"

#include <gtest/gtest.h>

#include "host/tool/description_parser.h"

namespace vexa::pn {
namespace {

TEST(ConnectLine, ExpectsTheDapAndEachSlotAsTheAdapterPlugsIt) {
  const auto parsed = vexa::tool::load_description(VEXA_EXAMPLES_DIR "/profinet.json");
  ASSERT_TRUE(parsed.description) << parsed.error.path << ": " << parsed.error.reason;
  std::string error;
  // Slot 0 is expected at subslots 1, 0x8000 and 0x8001, each with direction none and zero
  // lengths. The later entries give slot, subslot, module, submodule, direction, input and output
  // bytes; for example, slot 3 expects 3 input bytes.
  EXPECT_EQ(connect_line(*parsed.description, &error),
            "connect 0:1:0x1:0x1:none:0:0 0:0x8000:0x1:0x8000:none:0:0 0:0x8001:0x1:0x8001:none:0:0 "
            "1:1:0x10:0x11:1:2:0 2:1:0x20:0x21:2:0:1 3:1:0x30:0x31:1:3:0")
      << error;
}

TEST(ConnectLine, RefusesDescriptionsWithoutAUsableProfinetBus) {
  auto parsed = vexa::tool::load_description(VEXA_EXAMPLES_DIR "/modbus.json");
  ASSERT_TRUE(parsed.description);
  std::string error;
  // Without a PROFINET bus the result is nullopt, and the reason is written to error.
  EXPECT_EQ(connect_line(*parsed.description, &error), std::nullopt);
  EXPECT_EQ(error, "the description has no PROFINET bus configuration");

  parsed = vexa::tool::load_description(VEXA_EXAMPLES_DIR "/profinet.json");
  ASSERT_TRUE(parsed.description);
  // Index 2 of the slot module list now holds 7, and the expected error names slot 2 as having no
  // module entry.
  std::get<vx_profinet_config_t>(parsed.description->bus->member).slot_modules = {0, 1, 7};
  EXPECT_EQ(connect_line(*parsed.description, &error), std::nullopt);
  EXPECT_EQ(error, "slot 2 has no module entry");
}

}  // namespace
}  // namespace vexa::pn
