// The permanent station name and IP suite in the real network settings
// file, through the stack.
#include "adapters/profinet/profinet_persistence.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "services/net_settings.h"
#include "stacks/orvo/orvo.h"
#include "tests/support/orvo_fakes.h"
#include "tests/support/temp_dir.h"

namespace vx::profinet {
namespace {

using orvo::Config;
using orvo::IpSuite;
using orvo::Stack;

using FakeSystemPort = vexa::test::Eth0SystemPort;
using vexa::test::TempDir;

Config base_config() { return vexa::test::eth0_stack_config(); }

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(ProfinetSettingsPersistence, PermanentAssignmentWrittenFactoryResetNot) {
  const TempDir dir("vexa-pn-settings");
  const std::string path = dir.file("INFO");
  {
    std::ofstream file(path);
    file << "[network]\ndhcp = true\nipaddr = 10.1.2.3\nnetmask = 255.255.0.0\ngateway = 10.1.0.1\n"
            "hostname = plc-dev\n";
  }
  ASSERT_EQ(net_settings_load(path), 0);
  SettingsPersistence persistence;
  EXPECT_EQ(persistence.load_ip(), (IpSuite{0x0A010203, 0xFFFF0000, 0x0A010001}));
  EXPECT_EQ(persistence.load_station_name(), "plc-dev");

  // Through the stack: the file's values are the permanent identity, and a
  // permanent assignment is written in network order text.
  FakeSystemPort port;
  Config config = base_config();
  std::unique_ptr<Stack> stack = Stack::init(config, persistence, port);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->dcp_identity().station_name, "plc-dev");
  EXPECT_TRUE(stack->dcp_identity().ip_permanent);
  ASSERT_EQ(stack->dcp_set_ip({0xC0A8010A, 0xFFFF0000, 0xC0A80101}, true), 0);
  ASSERT_EQ(stack->dcp_set_station_name("new-name", true), 0);
  ASSERT_TRUE(SettingsPersistence::wait_saved(5000));
  const std::string text = read_text(path);
  for (const char* line : {"\ndhcp = false\n", "\nipaddr = 192.168.1.10\n", "\nnetmask = 255.255.0.0\n",
                           "\ngateway = 192.168.1.1\n", "\nhostname = new-name\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(net_settings_get_ipaddr(), net_settings_ipv4(192, 168, 1, 10));

  // Factory reset: the values go back to their defaults, the file stays.
  ASSERT_EQ(stack->dcp_reset_to_factory(2), 0);
  ASSERT_TRUE(SettingsPersistence::wait_saved(5000));
  EXPECT_EQ(read_text(path), text);
  EXPECT_EQ(net_settings_get_ipaddr(), net_settings_ipv4(0, 0, 0, 0));
  EXPECT_EQ(net_settings_get_netmask(), net_settings_ipv4(255, 255, 255, 0));
  EXPECT_EQ(net_settings_get_gateway(), net_settings_ipv4(192, 168, 0, 1));
  EXPECT_EQ(net_settings_get_hostname(), "vexa");
  EXPECT_EQ(persistence.load_ip(), std::nullopt) << "no address stored";
}

}  // namespace
}  // namespace vx::profinet
