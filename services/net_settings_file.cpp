#include "services/net_settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vx::net_settings_detail {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The file a save replaces: the target of a symbolic link, else `path`.
std::string target_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;  // a dangling link: replaced by the file itself
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name in the target's directory that no other save uses.
std::string temporary_name(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  return target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// The content over the open file: from its start, cut to the new length,
// flushed. Writing before cutting keeps the old content's tail, not an
// empty file, if the write fails part-way.
bool write_in_place(int fd, std::string_view content) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  if (!write_all(fd, content)) return false;
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return false;
  return ::fsync(fd) == 0;
}

enum class Atomic {
  kDone,     // the new file is in place
  kFailed,   // nothing changed; the save fails
  kInPlace,  // nothing changed; the existing file is to be written in place
};

// Errors creating the temporary file that leave a writable file writable
// in place: the directory (or the mount it is on) takes no new file.
bool directory_refuses(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A rename refused because the target is a mount point (a file bound in).
bool rename_refused_for_mount(int error) { return error == EBUSY || error == EXDEV; }

// Writes a temporary file beside `target` and renames it over it.
// `existing` is the file it replaces, or null when there is none.
Atomic replace_atomically(const std::string& target, const struct stat* existing, std::string_view content) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = temporary_name(target);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      return existing != nullptr && directory_refuses(errno) ? Atomic::kInPlace : Atomic::kFailed;
    }
  }
  if (fd < 0) return Atomic::kFailed;
  Fd file(fd);
  auto give_up = [&](Atomic outcome) {
    ::unlink(temporary.c_str());
    return outcome;
  };

  if (existing != nullptr) {
    // The replacement must look like the file it replaces. Only a
    // privileged process may give a file away; without that, the owner
    // is kept by writing in place.
    const mode_t mode = existing->st_mode & 07777;
    (void)::fchown(file.get(), existing->st_uid, existing->st_gid);
    (void)::fchmod(file.get(), mode);
    struct stat made {};
    if (::fstat(file.get(), &made) != 0) return give_up(Atomic::kFailed);
    if (made.st_uid != existing->st_uid || made.st_gid != existing->st_gid || (made.st_mode & 07777) != mode) {
      return give_up(Atomic::kInPlace);
    }
  }

  bool ok = write_all(file.get(), content);
  if (ok) ok = ::fsync(file.get()) == 0;
  ok = file.close() && ok;
  if (!ok) return give_up(Atomic::kFailed);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    return give_up(existing != nullptr && rename_refused_for_mount(error) ? Atomic::kInPlace : Atomic::kFailed);
  }
  // Make the rename itself durable; the new file is in place either way.
  Fd dir(::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) (void)::fsync(dir.get());
  return Atomic::kDone;
}

}  // namespace

bool replace_file(const std::string& path, std::string_view content) {
  if (path.empty()) return false;
  const std::string target = target_of(path);

  struct stat existing {};
  if (::stat(target.c_str(), &existing) != 0) {
    // No file yet: only a new one can be made.
    return replace_atomically(target, nullptr, content) == Atomic::kDone;
  }
  if (!S_ISREG(existing.st_mode)) return false;
  // Refuse a file that may not be written, as opening it for writing would;
  // this descriptor is also the one a write in place goes through.
  // O_NONBLOCK guards against a FIFO put there since the stat; a regular
  // file ignores it.
  Fd file(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) return false;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;

  // A rename would leave the file's other names with the old content.
  if (opened.st_nlink <= 1) {
    switch (replace_atomically(target, &opened, content)) {
      case Atomic::kDone:
        return true;
      case Atomic::kFailed:
        return false;
      case Atomic::kInPlace:
        break;
    }
  }
  const bool written = write_in_place(file.get(), content);
  return file.close() && written;
}

}  // namespace vx::net_settings_detail
