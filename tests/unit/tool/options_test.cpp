// The command line of vexa-host.
#include <gtest/gtest.h>

#include <vector>

#include "host/tool/options.h"

namespace vexa::tool {
namespace {

// env_port stands for the value of VEXA_RPC_PORT, with nullptr meaning it is not set.
OptionsResult parse(std::vector<std::string_view> args, const char* env_port = nullptr) {
  return parse_options(args, env_port);
}

// Only the description file is given, so every other field must hold its default, including
// activation on and no cycle or duration limit.
TEST(Options, DefaultsWithOnlyADescription) {
  const auto r = parse({"dev.json"});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->description_file, "dev.json");
  EXPECT_EQ(r.options->host, "127.0.0.1");
  EXPECT_EQ(r.options->port, 5150);
  EXPECT_TRUE(r.options->activate);
  EXPECT_FALSE(r.options->cycles);
  EXPECT_FALSE(r.options->duration);
  EXPECT_FALSE(r.options->show_outputs);
}

// Mixes the "--opt value" and "--opt=value" forms; the duration is in seconds, so 2.5 becomes 2500
// ms.
TEST(Options, EveryOptionInBothSpellings) {
  const auto r = parse({"--host", "10.0.0.2", "--port=6000", "--inputs", "0a0b", "--show-outputs", "--verbose",
                        "--cycles=12", "--duration", "2.5", "--no-activate", "dev.json"},
                       "7000");
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->host, "10.0.0.2");
  EXPECT_EQ(r.options->port, 6000);  // the option wins over VEXA_RPC_PORT
  EXPECT_EQ(r.options->inputs_hex, "0a0b");
  EXPECT_TRUE(r.options->show_outputs);
  EXPECT_TRUE(r.options->verbose);
  EXPECT_EQ(r.options->cycles, 12u);
  EXPECT_EQ(r.options->duration, std::chrono::milliseconds(2500));
  EXPECT_FALSE(r.options->activate);
}

// The default is 10, and 0 is accepted here, unlike --cycles.
TEST(Options, ReconnectLimit) {
  EXPECT_EQ(parse({"dev.json"}).options->reconnect_limit, 10u);
  EXPECT_EQ(parse({"--reconnect-limit", "3", "dev.json"}).options->reconnect_limit, 3u);
  EXPECT_EQ(parse({"--reconnect-limit=0", "dev.json"}).options->reconnect_limit, 0u);
}

// The option may come before or after the description file, in either spelling, and must not take
// the file name as its value.
TEST(Options, ExportDirectory) {
  EXPECT_FALSE(parse({"dev.json"}).options->export_dir);
  const auto r = parse({"--export-device-files", "out", "dev.json"});
  EXPECT_EQ(r.options->export_dir, "out");
  EXPECT_EQ(r.options->description_file, "dev.json");
  EXPECT_EQ(parse({"dev.json", "--export-device-files=x/y"}).options->export_dir, "x/y");
}

TEST(Options, PortFromTheEnvironment) {
  const auto r = parse({"dev.json"}, "5999");
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->port, 5999);
}

// Each flag alone parses successfully although no description file is given.
TEST(Options, HelpAndVersionNeedNoDescription) {
  EXPECT_TRUE(parse({"--help"}).options->help);
  EXPECT_TRUE(parse({"--version"}).options->version);
}

struct BadOptionCase {
  std::vector<std::string_view> args;
  const char* env_port;
  const char* error;
};

class BadOptionTest : public testing::TestWithParam<BadOptionCase> {};

// The error text is compared exactly, so rewording a message breaks these cases.
TEST_P(BadOptionTest, IsRefusedWithAReason) {
  const auto r = parse(GetParam().args, GetParam().env_port);
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.error, GetParam().error);
}

// Ports 0 and 70000 fall outside 1..65535; an option at the end with no value gets the same error
// as a bad value; an empty "=" value is refused, and a non-numeric VEXA_RPC_PORT fails even when
// no --port is given.
INSTANTIATE_TEST_SUITE_P(
    Table, BadOptionTest,
    testing::Values(BadOptionCase{{}, nullptr, "no description file given"},
                    BadOptionCase{{"a.json", "b.json"}, nullptr, "more than one description file given"},
                    BadOptionCase{{"--port", "0", "a.json"}, nullptr, "--port: needs a port number (1..65535)"},
                    BadOptionCase{{"--port", "70000", "a.json"}, nullptr, "--port: needs a port number (1..65535)"},
                    BadOptionCase{{"a.json", "--port"}, nullptr, "--port: needs a port number (1..65535)"},
                    BadOptionCase{{"--cycles", "0", "a.json"}, nullptr, "--cycles: needs a positive number"},
                    BadOptionCase{{"--duration", "-1", "a.json"}, nullptr, "--duration: needs a number of seconds"},
                    BadOptionCase{{"--reconnect-limit", "-1", "a.json"}, nullptr,
                                  "--reconnect-limit: needs a number of attempts (0 or more)"},
                    BadOptionCase{{"a.json", "--reconnect-limit"}, nullptr,
                                  "--reconnect-limit: needs a number of attempts (0 or more)"},
                    BadOptionCase{{"--frobnicate", "a.json"}, nullptr, "unknown option --frobnicate"},
                    BadOptionCase{{"a.json", "--export-device-files"}, nullptr,
                                  "--export-device-files: needs a directory"},
                    BadOptionCase{{"--export-device-files="}, nullptr, "--export-device-files: needs a directory"},
                    BadOptionCase{{"a.json"}, "fifty", "VEXA_RPC_PORT: \"fifty\" is not a port number"}));

}  // namespace
}  // namespace vexa::tool
