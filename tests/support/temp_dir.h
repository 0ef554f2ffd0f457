// A private temporary directory (under TMPDIR, or /tmp), removed with
// everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::test {

class TempDir {
 public:
  // The directory's name is `prefix` and six random characters; throws when
  // it cannot be made.
  explicit TempDir(std::string_view prefix = "vexa-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

}  // namespace vexa::test
