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
#include <vector>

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

// The settings' default host name is no stored name; an assigned name is
// kept whole beside the settings file (the settings hold 79 characters of
// it), and so are written I&M records; a store without a suite leaves the
// file's address alone.
TEST(ProfinetSettingsPersistence, WholeNameAndImRecordsBesideTheSettingsFile) {
  const TempDir dir("vexa-pn-settings");
  const std::string path = dir.file("INFO");
  ASSERT_EQ(net_settings_load(path), 0);  // no file: the defaults
  net_settings_reset_hostname();
  net_settings_reset_ipaddr();
  SettingsPersistence persistence(path);
  EXPECT_EQ(persistence.load_station_name(), std::nullopt) << "the default host name";

  const std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(48, 'd');
  persistence.store(std::nullopt, name);
  const std::vector<uint8_t> im1(54, 'x');
  persistence.store_im(1, im1);
  ASSERT_TRUE(SettingsPersistence::wait_saved(5000));
  EXPECT_EQ(net_settings_get_hostname(), name.substr(0, 79));
  const std::string text = read_text(path);
  EXPECT_NE(text.find("\nhostname = " + name.substr(0, 79) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n;ipaddr = 0.0.0.0\n"), std::string::npos) << "no suite stored:\n" << text;

  SettingsPersistence after_restart(path);
  EXPECT_EQ(after_restart.load_station_name(), name);
  EXPECT_EQ(after_restart.load_im(1), im1);
  EXPECT_EQ(after_restart.load_im(2), std::nullopt);
  EXPECT_EQ(SettingsPersistence().load_station_name(), name.substr(0, 79)) << "without the file: the host name";
}

}  // namespace
}  // namespace vx::profinet
