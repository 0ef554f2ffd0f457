/*
 * Writes the device description files of a description's bus into a directory. export_device_files
 * builds the device with device_of, asks devfiles for its files, and treats an empty list as a
 * usage error. It then creates the directory and hands each file to write_file. write_file writes
 * a temporary file beside the target and renames it into place.
 */
#include "host/tool/export_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/tool/app.h"
#include "host/tool/device_model.h"
#include "host/tool/bus_parser.h"

namespace vexa::tool {
namespace {

// Writes `text` to a new file beside `path` and renames it over `path`, so
// a reader never sees half a file. The error text, or empty.
std::string write_file(const std::string& path, const std::string& text) {
  // The temporary sits in the same directory as the target ("out/a.eds" gives "out/a.eds.tmp"), so
  // the rename replaces the target in one step.
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried from the same offset.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as a short write, so the loop cannot spin without
    // progress.
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "short write";
      ::close(fd);
      ::unlink(temporary.c_str());
      return why;
    }
    done += static_cast<size_t>(n);
  }
  // Close is checked before the rename, so a file whose close failed is never published under its
  // name.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return why;
  }
  return {};
}

}  // namespace

int export_device_files(const Description& description, const std::string& description_file, const std::string& dir,
                        const vexa::devfiles::Date& date, std::ostream& out, std::ostream& err) {
  // Without a bus the list stays empty and the error names "bus"; with a bus that yields no files
  // it names "bus.type".
  const int32_t bus = description.bus ? description.bus->bustype : VX_BUSTYPE_MOCK;
  const std::vector<vexa::devfiles::File> files =
      description.bus ? vexa::devfiles::device_files(device_of(description), *description.bus, date)
                      : std::vector<vexa::devfiles::File>{};
  if (files.empty()) {
    err << format_error(description_file, {description.bus ? "bus.type" : "bus",
                                           std::string("a device on ") + bus_type_name(bus) +
                                               " has no description file; EtherNet/IP and PROFINET have one"})
        << '\n';
    return kExitUsage;
  }
  // An existing directory is reused; mkdir creates one level only, so the parent must exist.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    err << "vexa-host: cannot create " << dir << ": " << std::strerror(errno) << '\n';
    return kExitCore;
  }
  for (const vexa::devfiles::File& file : files) {
    // A slash is added only when dir lacks one: "out" and "a.eds" give "out/a.eds".
    const std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + file.name;
    // The first failure stops the loop; files already written stay.
    if (const std::string why = write_file(path, file.text); !why.empty()) {
      err << "vexa-host: cannot write " << path << ": " << why << '\n';
      return kExitCore;
    }
    out << "wrote " << path << '\n';
  }
  return kExitOk;
}

}  // namespace vexa::tool
