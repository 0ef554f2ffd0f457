// Saving the settings file without losing what the file is beside its
// content: its owner, its mode and its other names (hard links), and saving
// at all where the file is writable but its directory takes no new file.
// The cases that need another user or another mount run in a child
// process, which drops privileges or enters a mount namespace of its own.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "services/net_settings_format.h"
#include "services/net_settings_store.h"
#include "tests/unit/services/settings_files.h"

namespace {

using vexa::test::read_file;
using vexa::test::TempDir;
using vexa::test::write_file;

constexpr uid_t kUser = 65534;   // nobody
constexpr gid_t kGroup = 65534;  // nogroup
constexpr int kCannotRun = 77;   // the child could not set up its case

const char kOriginal[] = "[network]\nipaddr = 10.0.0.5\n";
const char kSavedLine[] = "\nhostname = saved\n";

// Runs `body` in a child process; its return value, or -1 when the child
// did not exit normally.
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Loads `path`, changes the host name and saves: 0 when the save succeeded.
int save_changed(const std::string& path) {
  vx::NetSettingsStore store;
  store.load(path);
  store.set_text(&net_settings_t::hostname, "saved");
  return store.save() == 0 ? 0 : 1;
}

struct FileState {
  ino_t inode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t links = 0;
};

FileState state_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), st.st_nlink};
}

bool saved(const std::string& path) { return read_file(path).find(kSavedLine) != std::string::npos; }

TEST(SaveKeeps, OwnerAndModeWhenReplacingAtomically) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  TempDir dir;
  const std::string path = dir.file("INFO");
  write_file(path, kOriginal);
  ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  const FileState before = state_of(path);

  ASSERT_EQ(save_changed(path), 0);
  const FileState after = state_of(path);
  EXPECT_TRUE(saved(path)) << read_file(path);
  EXPECT_NE(after.inode, before.inode) << "a writable directory keeps the atomic replace";
  EXPECT_EQ(after.uid, kUser);
  EXPECT_EQ(after.gid, kGroup);
  EXPECT_EQ(after.mode, 0604u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"INFO"});
}

TEST(SaveKeeps, HardLinksShareTheNewContent) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  const std::string other = dir.file("INFO.factory");
  write_file(path, kOriginal);
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const FileState before = state_of(path);

  ASSERT_EQ(save_changed(path), 0);
  EXPECT_TRUE(saved(path)) << read_file(path);
  EXPECT_EQ(read_file(other), read_file(path));
  EXPECT_EQ(state_of(path).inode, before.inode);
  EXPECT_EQ(state_of(other).links, 2u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"INFO", "INFO.factory"}));
}

TEST(SaveKeeps, ShorterContentLeavesNoTailWhenWrittenInPlace) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  const std::string other = dir.file("INFO.link");
  write_file(path, std::string(4096, ';') + "\n");  // longer than any saved file
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);

  ASSERT_EQ(save_changed(path), 0);
  vx::NetSettingsStore expected;
  expected.set_text(&net_settings_t::hostname, "saved");
  EXPECT_EQ(read_file(other), vx::net_settings_detail::render(expected.snapshot()));
}

// A save made by an unprivileged user (nobody) in a directory owned by
// root: who owns the file, its mode and the directory's mode decide.
struct UserCase {
  const char* name;
  bool file_of_user;  // else root's
  mode_t file_mode;
  mode_t dir_mode;
  bool saves;
  bool in_place;  // when it saves: the same file, written over
};

void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class SaveAsUser : public testing::TestWithParam<UserCase> {};

TEST_P(SaveAsUser, KeepsOwnerModeAndDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const UserCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("INFO");
  write_file(path, kOriginal);
  if (c.file_of_user) {
    ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), c.dir_mode), 0);
  const FileState before = state_of(path);

  const int rc = in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) return kCannotRun;
    if (::access(path.c_str(), R_OK) != 0) return kCannotRun;  // a temporary directory nobody can reach
    return save_changed(path);
  });
  if (rc == kCannotRun) GTEST_SKIP() << "cannot act as user " << kUser << " on " << path;
  ASSERT_EQ(rc, c.saves ? 0 : 1);

  const FileState after = state_of(path);
  EXPECT_EQ(saved(path), c.saves) << read_file(path);
  if (!c.saves) {
    EXPECT_EQ(read_file(path), kOriginal);
  }
  if (c.in_place) {
    EXPECT_EQ(after.inode, before.inode);
  }
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.gid, before.gid);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"INFO"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveAsUser,
    testing::Values(UserCase{"WritableFileInReadOnlyDirectory", true, 0640, 0755, true, true},
                    UserCase{"WritableFileInSharedDirectory", true, 0600, 01777, true, false},
                    UserCase{"OthersFileWritableByAll", false, 0666, 0777, true, true},
                    UserCase{"ReadOnlyFileInWritableDirectory", false, 0644, 0777, false, false},
                    UserCase{"ReadOnlyFileInReadOnlyDirectory", false, 0644, 0755, false, false}),
    [](const testing::TestParamInfo<UserCase>& info) { return std::string(info.param.name); });

// The settings file bound into place by a mount of its own (as a container
// gets it), alone or inside a directory mounted read-only.
struct MountCase {
  const char* name;
  bool read_only_directory;
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class SaveBoundFile : public testing::TestWithParam<MountCase> {};

TEST_P(SaveBoundFile, IsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  const std::string path = dir.file("INFO");
  const std::string directory = dir.path().string();
  write_file(path, kOriginal);
  const FileState before = state_of(path);

  const int rc = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return kCannotRun;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kCannotRun;
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return kCannotRun;
    if (GetParam().read_only_directory) {
      if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return kCannotRun;
      if (::mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return kCannotRun;
      }
      // The directory takes no new file, the file itself is writable.
      if (::access(directory.c_str(), W_OK) == 0 || errno != EROFS) return kCannotRun;
    }
    return save_changed(path);
  });
  if (rc == kCannotRun) GTEST_SKIP() << "cannot mount in a mount namespace of its own here";
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(saved(path)) << read_file(path);
  EXPECT_EQ(state_of(path).inode, before.inode);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"INFO"});
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveBoundFile,
                         testing::Values(MountCase{"FileBoundOverItself", false},
                                         MountCase{"FileBoundIntoReadOnlyDirectory", true}),
                         [](const testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

}  // namespace
