// Getting, setting and resetting single values, when a set counts as a
// change, the module's process-wide functions, and use from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "services/net_settings.h"
#include "services/net_settings_store.h"
#include "tests/unit/services/settings_files.h"

namespace {

using vexa::test::read_file;
using vexa::test::TempDir;
using vexa::test::write_file;

// One row of the parameterised test. name becomes the test's suffix, set acts on a freshly loaded
// store, and changes says whether that act must mark the store changed.
struct SetCase {
  const char* name;
  std::function<void(vx::NetSettingsStore&)> set;
  bool changes;
};

// Each field has one row with its default, which must not count as a change, and one with another
// value, which must. Text is compared exactly, so 'Vexa' against 'vexa' and ' ' against '' are
// changes. Text is cut at a zero byte, so "vexa", zero, 'x' equals the default.
const SetCase kSetCases[] = {
    {"version_same", [](auto& s) { s.set(&net_settings_t::version, 1u); }, false},
    {"version_new", [](auto& s) { s.set(&net_settings_t::version, 2u); }, true},
    {"dhcp_same", [](auto& s) { s.set(&net_settings_t::dhcp, true); }, false},
    {"dhcp_new", [](auto& s) { s.set(&net_settings_t::dhcp, false); }, true},
    {"ipaddr_same", [](auto& s) { s.set(&net_settings_t::ipaddr, net_settings_ipv4(0, 0, 0, 0)); }, false},
    {"ipaddr_new", [](auto& s) { s.set(&net_settings_t::ipaddr, net_settings_ipv4(10, 0, 0, 5)); }, true},
    {"netmask_same", [](auto& s) { s.set(&net_settings_t::netmask, net_settings_ipv4(255, 255, 255, 0)); }, false},
    {"netmask_new", [](auto& s) { s.set(&net_settings_t::netmask, net_settings_ipv4(255, 255, 0, 0)); }, true},
    {"gateway_same", [](auto& s) { s.set(&net_settings_t::gateway, net_settings_ipv4(192, 168, 0, 1)); }, false},
    {"gateway_new", [](auto& s) { s.set(&net_settings_t::gateway, net_settings_ipv4(192, 168, 0, 254)); }, true},
    {"nameserver_same", [](auto& s) { s.set(&net_settings_t::nameserver, net_settings_ipv4(192, 168, 0, 1)); }, false},
    {"nameserver_new", [](auto& s) { s.set(&net_settings_t::nameserver, net_settings_ipv4(1, 1, 1, 1)); }, true},
    {"hostname_same", [](auto& s) { s.set_text(&net_settings_t::hostname, "vexa"); }, false},
    {"hostname_new", [](auto& s) { s.set_text(&net_settings_t::hostname, "Vexa"); }, true},
    {"mdnsname_same", [](auto& s) { s.set_text(&net_settings_t::mdnsname, "vexa"); }, false},
    {"mdnsname_new", [](auto& s) { s.set_text(&net_settings_t::mdnsname, "vexa-2"); }, true},
    {"syscontact_same", [](auto& s) { s.set_text(&net_settings_t::syscontact, ""); }, false},
    {"syscontact_new", [](auto& s) { s.set_text(&net_settings_t::syscontact, "x"); }, true},
    {"sysname_same", [](auto& s) { s.set_text(&net_settings_t::sysname, "Vexa"); }, false},
    {"sysname_new", [](auto& s) { s.set_text(&net_settings_t::sysname, "vexa"); }, true},
    {"syslocation_same", [](auto& s) { s.set_text(&net_settings_t::syslocation, ""); }, false},
    {"syslocation_new", [](auto& s) { s.set_text(&net_settings_t::syslocation, " "); }, true},
    {"text_cut_at_zero_byte_same", [](auto& s) { s.set_text(&net_settings_t::hostname, std::string_view("vexa\0x", 6)); },
     false},
    {"reset_changes_nothing", [](auto& s) { s.reset(&net_settings_t::hostname); }, false},
};

class SetTest : public ::testing::TestWithParam<SetCase> {};

// No file exists, so load leaves the defaults. Save returns 0 either way but creates the file only
// for the rows that change something.
TEST_P(SetTest, MarksChangeOnlyWhenValueDiffers) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  vx::NetSettingsStore store;
  store.load(path);
  GetParam().set(store);
  EXPECT_EQ(store.snapshot().changed, GetParam().changes);
  EXPECT_EQ(store.save(), 0);
  EXPECT_EQ(std::filesystem::exists(path), GetParam().changes) << "save writes only after a change";
}

// Each instance is named after its row, and gtest needs these names unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, SetTest, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Text fields hold at most 79 characters: 100 characters come back as the first 79, and exactly 79
// are kept whole.
TEST(SetText, KeepsAtMost79Characters) {
  vx::NetSettingsStore store;
  const std::string long_name(100, 'a');
  store.set_text(&net_settings_t::hostname, long_name);
  EXPECT_EQ(store.get_text(&net_settings_t::hostname), long_name.substr(0, 79));
  store.set_text(&net_settings_t::syslocation, std::string(79, 'b'));
  EXPECT_EQ(store.get_text(&net_settings_t::syslocation), std::string(79, 'b'));
}

// Text is cut to 79 characters before it is compared, so 100 'a's against the loaded 79 'a's is no
// change.
TEST(SetText, LongerTextWithSameKeptPartIsNoChange) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  write_file(path, "[network]\nhostname = " + std::string(79, 'a') + "\n");
  vx::NetSettingsStore store;
  store.load(path);
  store.set_text(&net_settings_t::hostname, std::string(100, 'a'));
  EXPECT_FALSE(store.snapshot().changed);
}

// Every field is loaded off its default and then reset. The snapshot must equal a default-built
// record except for the path, with changed still false.
TEST(Reset, RestoresEveryDefaultWithoutMarkingChange) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  write_file(path,
             "[general]\nversion = 5\n[network]\ndhcp = false\nipaddr = 1.2.3.4\nnetmask = 255.0.0.0\n"
             "gateway = 1.2.3.1\nnameserver = 1.2.3.2\nhostname = h\nmdnsname = m\n"
             "[snmp]\nsyscontact = c\nsysname = n\nsyslocation = l\n");
  vx::NetSettingsStore store;
  store.load(path);
  store.reset(&net_settings_t::version);
  store.reset(&net_settings_t::dhcp);
  store.reset(&net_settings_t::ipaddr);
  store.reset(&net_settings_t::netmask);
  store.reset(&net_settings_t::gateway);
  store.reset(&net_settings_t::nameserver);
  store.reset(&net_settings_t::hostname);
  store.reset(&net_settings_t::mdnsname);
  store.reset(&net_settings_t::syscontact);
  store.reset(&net_settings_t::sysname);
  store.reset(&net_settings_t::syslocation);
  net_settings_t expected;
  expected.path = path;
  EXPECT_EQ(store.snapshot(), expected);
}

// Each store has its own record: a set on one leaves the other at its default hostname and
// unchanged.
TEST(Stores, AreIndependent) {
  vx::NetSettingsStore a;
  vx::NetSettingsStore b;
  a.set_text(&net_settings_t::hostname, "a");
  EXPECT_EQ(b.get_text(&net_settings_t::hostname), "vexa");
  EXPECT_FALSE(b.snapshot().changed);
}

// The process-wide record behind the module's free functions. One test, as
// the record lives for the whole test program.
TEST(ProcessWide, LoadGetSetResetSave) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  // No file exists yet, yet load returns 0 and each getter below reports its default.
  EXPECT_EQ(net_settings_load(path), 0);
  EXPECT_EQ(net_settings_get_hostname(), "vexa");
  EXPECT_EQ(net_settings_get_netmask(), net_settings_ipv4(255, 255, 255, 0));
  EXPECT_EQ(net_settings_get_version(), 1u);
  EXPECT_TRUE(net_settings_get_dhcp());
  EXPECT_EQ(net_settings_get_ipaddr(), 0u);
  EXPECT_EQ(net_settings_get_gateway(), net_settings_ipv4(192, 168, 0, 1));
  EXPECT_EQ(net_settings_get_nameserver(), net_settings_ipv4(192, 168, 0, 1));
  EXPECT_EQ(net_settings_get_mdnsname(), "vexa");
  EXPECT_EQ(net_settings_get_syscontact(), "");
  EXPECT_EQ(net_settings_get_sysname(), "Vexa");
  EXPECT_EQ(net_settings_get_syslocation(), "");

  net_settings_set_gateway(net_settings_get_gateway());
  net_settings_set_sysname("Vexa");
  EXPECT_EQ(net_settings_save(), 0);
  EXPECT_FALSE(std::filesystem::exists(path)) << "setting current values is no change";

  // As the PROFINET side does on a factory reset: values back, file unwritten.
  net_settings_set_dhcp(false);
  net_settings_set_ipaddr(net_settings_ipv4(10, 0, 0, 5));
  net_settings_set_hostname("station");
  net_settings_reset_ipaddr();
  net_settings_reset_hostname();
  net_settings_reset_dhcp();
  // Each reset brought back its default, and sets and resets touch only memory, so the file is
  // still absent without a save.
  EXPECT_EQ(net_settings_get_ipaddr(), 0u);
  EXPECT_EQ(net_settings_get_hostname(), "vexa");
  EXPECT_TRUE(net_settings_get_dhcp());
  EXPECT_FALSE(std::filesystem::exists(path));

  net_settings_set_version(3);
  net_settings_set_netmask(net_settings_ipv4(255, 255, 0, 0));
  net_settings_set_nameserver(net_settings_ipv4(9, 9, 9, 9));
  net_settings_set_mdnsname("m");
  net_settings_set_syscontact("c");
  net_settings_set_syslocation("l");
  net_settings_set_sysname("s");
  // These resets undo the sets just above, but the earlier dhcp set already left the change mark
  // on, so the save writes. ipaddr is the one value left off its default.
  net_settings_reset_version();
  net_settings_reset_netmask();
  net_settings_reset_gateway();
  net_settings_reset_nameserver();
  net_settings_reset_mdnsname();
  net_settings_reset_syscontact();
  net_settings_reset_syslocation();
  net_settings_reset_sysname();
  net_settings_set_ipaddr(net_settings_ipv4(10, 0, 0, 6));
  EXPECT_EQ(net_settings_save(), 0);
  const std::string content = read_file(path);
  // ipaddr is written plain, while netmask, reset to its default, follows it as a comment. sysname
  // likewise returns to its commented default.
  EXPECT_NE(content.find("\nipaddr = 10.0.0.6\n;netmask = 255.255.255.0\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\n;sysname = Vexa\n"), std::string::npos) << content;
}

// Sets and gets from fieldbus threads while another thread saves: every
// state of the file that a reader can see is a whole file, and the last save
// holds the last values.
TEST(Concurrency, SetsAndGetsDuringSaves) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  vx::NetSettingsStore store;
  store.load(path);
  // The file is saved once before the threads start so that it already exists; an empty read would
  // otherwise count as a partial file.
  store.set(&net_settings_t::dhcp, false);
  ASSERT_EQ(store.save(), 0);

  constexpr int kRounds = 300;
  std::atomic<bool> torn_text{false};
  std::atomic<int> failed_saves{0};
  std::atomic<int> partial_files{0};
  std::vector<std::thread> threads;
  // The writer moves ipaddr and alternates hostname between 5 'y's and 79 'x's.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      store.set(&net_settings_t::ipaddr, net_settings_ipv4(10, 0, 1, static_cast<uint8_t>(i)));
      store.set_text(&net_settings_t::hostname, i % 2 ? std::string(79, 'x') : std::string(5, 'y'));
    }
  });
  // The reader requires every hostname it sees to be one whole value (the default or one of the
  // two written), never a mix.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = store.get_text(&net_settings_t::hostname);
      const bool whole = name == "vexa" || name == std::string(79, 'x') || name == std::string(5, 'y');
      if (!whole) torn_text = true;
    }
  });
  // The saver makes 100 saves that race the writer, and each must succeed.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 3; ++i)
      if (store.save() != 0) ++failed_saves;
  });
  // The file reader requires any content it sees to start with '[general]\n' and end with the last
  // section's blank line; anything else counts as partial.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string content = read_file(path);
      if (content.rfind("[general]\n", 0) != 0 || content.size() < 3 ||
          content.compare(content.size() - 3, 3, "\n\n") == 0 ||
          content.compare(content.size() - 2, 2, "\n\n") != 0)
        ++partial_files;
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_FALSE(torn_text);
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(partial_files, 0);
  // A final save after all threads have joined writes the last values.
  ASSERT_EQ(store.save(), 0);
  vx::NetSettingsStore reread;
  reread.load(path);
  // The last round is i = 299, which the uint8_t cast turns into 299 - 256 = 43, the last octet
  // expected here.
  EXPECT_EQ(reread.get(&net_settings_t::ipaddr), net_settings_ipv4(10, 0, 1, kRounds - 1 - 256));
  // 299 is odd, so the last hostname written is the 79 'x's.
  const std::string last_name = (kRounds - 1) % 2 ? std::string(79, 'x') : std::string(5, 'y');
  EXPECT_EQ(reread.get_text(&net_settings_t::hostname), last_name);
  // No temporary file is left after all the saves.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"INFO"});
}

}  // namespace
