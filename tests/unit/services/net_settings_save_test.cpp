// Writing the settings file: the layout, when it is written at all, and that
// a save replaces the file whole or not at all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "services/net_settings_format.h"
#include "services/net_settings_store.h"
#include "tests/unit/services/settings_files.h"

namespace {

using vexa::test::read_file;
using vexa::test::TempDir;
using vexa::test::write_file;

// The file expected when every value equals its default: each key is a commented ';key = value'
// line showing the default, every section ends with one blank line, and empty text defaults keep
// the space after '=' (';syscontact = ').
const char kAllDefaults[] =
    "[general]\n"
    ";version = 1\n"
    "\n"
    "[network]\n"
    ";dhcp = true\n"
    ";ipaddr = 0.0.0.0\n"
    ";netmask = 255.255.255.0\n"
    ";gateway = 192.168.0.1\n"
    ";nameserver = 192.168.0.1\n"
    ";hostname = vexa\n"
    ";mdnsname = vexa\n"
    "\n"
    "[snmp]\n"
    ";syscontact = \n"
    ";sysname = Vexa\n"
    ";syslocation = \n"
    "\n";

// Only ipaddr differs from its default, so only its line loses the leading ';'. The path does not
// exist yet, so save creates the file.
TEST(SaveLayout, NewAddressUncommentedDefaultsCommented) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  vx::NetSettingsStore store;
  store.load(path);
  store.set(&net_settings_t::ipaddr, net_settings_ipv4(192, 168, 0, 50));
  ASSERT_EQ(store.save(), 0);
  EXPECT_EQ(read_file(path),
            "[general]\n"
            ";version = 1\n"
            "\n"
            "[network]\n"
            ";dhcp = true\n"
            "ipaddr = 192.168.0.50\n"
            ";netmask = 255.255.255.0\n"
            ";gateway = 192.168.0.1\n"
            ";nameserver = 192.168.0.1\n"
            ";hostname = vexa\n"
            ";mdnsname = vexa\n"
            "\n"
            "[snmp]\n"
            ";syscontact = \n"
            ";sysname = Vexa\n"
            ";syslocation = \n"
            "\n");
}

// The set marks a change and the reset does not clear it, so save still writes. With every value
// back at its default the result is the all-comments layout.
TEST(SaveLayout, ChangedBackToDefaultsIsAllComments) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  vx::NetSettingsStore store;
  store.load(path);
  store.set_text(&net_settings_t::hostname, "other");
  store.reset(&net_settings_t::hostname);
  ASSERT_EQ(store.save(), 0);
  EXPECT_EQ(read_file(path), kAllDefaults);
}

// With every value off its default, no line is commented. The largest 32-bit version prints in
// full, an empty mdnsname counts as changed against 'vexa', 'vexa' counts as changed against
// 'Vexa', and the ';' inside syslocation stays part of the value.
TEST(SaveLayout, EveryValueChanged) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  vx::NetSettingsStore store;
  store.load(path);
  store.set(&net_settings_t::version, 4294967295u);
  store.set(&net_settings_t::dhcp, false);
  store.set(&net_settings_t::ipaddr, net_settings_ipv4(10, 0, 0, 5));
  store.set(&net_settings_t::netmask, net_settings_ipv4(255, 0, 0, 0));
  store.set(&net_settings_t::gateway, net_settings_ipv4(10, 0, 0, 1));
  store.set(&net_settings_t::nameserver, net_settings_ipv4(255, 255, 255, 255));
  store.set_text(&net_settings_t::hostname, "station-1");
  store.set_text(&net_settings_t::mdnsname, "");
  store.set_text(&net_settings_t::syscontact, "ops@example.com");
  store.set_text(&net_settings_t::sysname, "vexa");
  store.set_text(&net_settings_t::syslocation, "hall 3; rack 2");
  ASSERT_EQ(store.save(), 0);
  EXPECT_EQ(read_file(path),
            "[general]\n"
            "version = 4294967295\n"
            "\n"
            "[network]\n"
            "dhcp = false\n"
            "ipaddr = 10.0.0.5\n"
            "netmask = 255.0.0.0\n"
            "gateway = 10.0.0.1\n"
            "nameserver = 255.255.255.255\n"
            "hostname = station-1\n"
            "mdnsname = \n"
            "\n"
            "[snmp]\n"
            "syscontact = ops@example.com\n"
            "sysname = vexa\n"
            "syslocation = hall 3; rack 2\n"
            "\n");
}

// The 100-character hostname is held as its first 79 characters, and the '=', ':' and '#' in
// syslocation must survive the write and the reread.
TEST(SaveLayout, SavedFileReadsBackToTheSameValues) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  vx::NetSettingsStore store;
  store.load(path);
  store.set(&net_settings_t::version, 9u);
  store.set(&net_settings_t::dhcp, false);
  store.set(&net_settings_t::gateway, net_settings_ipv4(172, 16, 0, 1));
  store.set_text(&net_settings_t::hostname, std::string(100, 'n'));
  store.set_text(&net_settings_t::syslocation, "a=b:c #d");
  ASSERT_EQ(store.save(), 0);

  vx::NetSettingsStore reread;
  reread.load(path);
  net_settings_t expected = store.snapshot();
  // A freshly loaded store reports no change, so the expected record is the saved store's with
  // changed cleared. Every other field, path included, must match.
  expected.changed = false;
  EXPECT_EQ(reread.snapshot(), expected);
}

// Text is written only up to its first '\n' or '\r', so the injected '[general]' and 'dhcp' lines
// never reach the file, and mdnsname's line follows hostname's directly.
TEST(SaveLayout, LineBreakInTextEndsTheWrittenValue) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  vx::NetSettingsStore store;
  store.load(path);
  store.set_text(&net_settings_t::hostname, "name\n[general]\nversion = 99");
  store.set_text(&net_settings_t::sysname, "sys\rdhcp = false");
  ASSERT_EQ(store.save(), 0);
  const std::string content = read_file(path);
  EXPECT_NE(content.find("hostname = name\n;mdnsname = vexa\n"), std::string::npos) << content;
  EXPECT_NE(content.find("sysname = sys\n"), std::string::npos) << content;
  EXPECT_EQ(content.find('\r'), std::string::npos);

  // The reread shows the injected lines set nothing: version and dhcp keep their defaults and
  // hostname is just 'name'.
  vx::NetSettingsStore reread;
  reread.load(path);
  EXPECT_EQ(reread.get(&net_settings_t::version), 1u);
  EXPECT_TRUE(reread.get(&net_settings_t::dhcp));
  EXPECT_EQ(reread.get_text(&net_settings_t::hostname), "name");
}

// Without a change, save succeeds and creates nothing: no settings file and no temporary beside
// it.
TEST(SaveWhen, NothingChangedWritesNoFile) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  vx::NetSettingsStore store;
  store.load(path);
  EXPECT_EQ(store.save(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(dir.entries().empty());
}

TEST(SaveWhen, NothingChangedLeavesExistingFileUntouched) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  const std::string original = "[network]\n  # hand-written\nipaddr = 10.0.0.5\nextra = kept\n";
  write_file(path, original);
  // Both timestamps are set to a fixed old time, so any rewrite during the test, even within the
  // same second, would move st_mtim off it.
  const timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  vx::NetSettingsStore store;
  store.load(path);
  store.set(&net_settings_t::ipaddr, net_settings_ipv4(10, 0, 0, 5));  // the value it already has
  // hostname is absent from the file, so it already holds its default and this reset changes
  // nothing.
  store.reset(&net_settings_t::hostname);
  EXPECT_EQ(store.save(), 0);

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // An unchanged inode rules out the file having been replaced by another file with the same
  // content.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// The change mark stays set after a successful save, so the second save writes the same content
// again over the outside edit.
TEST(SaveWhen, ChangeIsNeverClearedSoEverySaveWrites) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  vx::NetSettingsStore store;
  store.load(path);
  store.set(&net_settings_t::dhcp, false);
  ASSERT_EQ(store.save(), 0);
  const std::string first = read_file(path);
  write_file(path, "edited elsewhere\n");
  ASSERT_EQ(store.save(), 0);
  EXPECT_EQ(read_file(path), first);
  EXPECT_TRUE(store.snapshot().changed);
}

// Without a load there is no path, so save returns -1 while the new value stays in memory.
TEST(SaveWhen, UnloadedStoreHasNoFileToWrite) {
  vx::NetSettingsStore store;
  store.set(&net_settings_t::dhcp, false);
  EXPECT_EQ(store.save(), -1);
  EXPECT_FALSE(store.get(&net_settings_t::dhcp)) << "memory keeps the new value";
}

// The file's directory does not exist. Save returns -1, the value stays in memory, and nothing is
// created in the parent directory.
TEST(SaveFailure, MissingDirectoryFailsAndKeepsValues) {
  TempDir dir;
  vx::NetSettingsStore store;
  store.load(dir.file("absent/INFO"));
  store.set_text(&net_settings_t::hostname, "kept");
  EXPECT_EQ(store.save(), -1);
  EXPECT_EQ(store.get_text(&net_settings_t::hostname), "kept");
  EXPECT_TRUE(dir.entries().empty());
}

// A directory sits at the file's path. Save fails, and it must neither remove that directory nor
// leave another entry beside it.
TEST(SaveFailure, DirectoryInPlaceOfFileIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  std::filesystem::create_directory(path);
  vx::NetSettingsStore store;
  store.load(path);
  store.set(&net_settings_t::dhcp, false);
  EXPECT_EQ(store.save(), -1);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"INFO"});
}

// Limits the size of files this process may write, for as long as it lives.
class FileSizeLimit {
 public:
  // Saves the current limit, then ignores SIGXFSZ so that a write past the limit fails with an
  // error instead of ending the process. It lowers only the soft limit and records in ok_ whether
  // that worked.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // Puts back the saved limit and the earlier handler, so that later tests can write files of any
  // size.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
  bool ok_ = false;
};

// A save that cannot write the whole file returns -1, leaves the old content as it was, and leaves
// no partly written file in the directory.
TEST(SaveFailure, FailedWriteLeavesOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  const std::string original = "[network]\nipaddr = 10.0.0.5\n";
  write_file(path, original);
  vx::NetSettingsStore store;
  store.load(path);
  store.set_text(&net_settings_t::syslocation, "somewhere");
  {
    FileSizeLimit limit(64);  // the whole file is longer than this
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(store.save(), -1);
  }
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"INFO"});

  // The change mark survived the failed save, so this save still writes once the limit is gone.
  EXPECT_EQ(store.save(), 0) << "a later save succeeds";
  EXPECT_NE(read_file(path).find("syslocation = somewhere\n"), std::string::npos);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"INFO"});
}

// The test is skipped for the super-user, whom mode bits do not bind. Otherwise a 0444 file must
// make save fail with its content intact, even though the directory stays writable.
TEST(SaveFailure, ReadOnlyFileIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the super-user";
  TempDir dir;
  const std::string path = dir.file("INFO");
  write_file(path, "[general]\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  vx::NetSettingsStore store;
  store.load(path);
  store.set(&net_settings_t::dhcp, false);
  EXPECT_EQ(store.save(), -1);
  EXPECT_EQ(read_file(path), "[general]\n");
}

TEST(SaveReplace, KeepsPermissionsOfExistingFile) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  write_file(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  vx::NetSettingsStore store;
  store.load(path);
  store.set(&net_settings_t::dhcp, false);
  ASSERT_EQ(store.save(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking st_mode with 07777 drops the file-type bits, so only the permission bits are compared
  // with 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A save through a symbolic link writes into its target: the link stays a link, real.ini gains the
// value, and no third entry is left behind.
TEST(SaveReplace, WritesThroughSymbolicLink) {
  TempDir dir;
  const std::string real = dir.file("real.ini");
  const std::string link = dir.file("INFO");
  write_file(real, "");
  std::filesystem::create_symlink("real.ini", link);
  vx::NetSettingsStore store;
  store.load(link);
  store.set(&net_settings_t::dhcp, false);
  ASSERT_EQ(store.save(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(read_file(real).find("\ndhcp = false\n"), std::string::npos);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"INFO", "real.ini"}));
}

TEST(SaveReplace, RelativePathInWorkingDirectory) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  vx::NetSettingsStore store;
  store.load("INFO");
  store.set(&net_settings_t::version, 2u);
  const int rc = store.save();
  // The working directory is restored before checking, which is why the save's result is kept in
  // rc rather than checked in place.
  std::filesystem::current_path(previous);
  EXPECT_EQ(rc, 0);
  // The 22 characters are '[general]\n' (10) plus 'version = 2\n' (12), so version is written
  // uncommented right after the header.
  EXPECT_EQ(read_file(dir.file("INFO")).substr(0, 22), "[general]\nversion = 2\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"INFO"});
}

}  // namespace
