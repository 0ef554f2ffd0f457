// Device description files from the host tool and from the running core:
// `vexa-host --export-device-files` for every example, and the core's web
// endpoint serving the same file for the device a host activated.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core_process.h"
#include "http_get.h"
#include "tests/support/temp_dir.h"

#ifndef VEXA_HOST_BIN
#error "VEXA_HOST_BIN must name the vexa-host binary"
#endif

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fixed date, so the tool and the core stamp the same one.
const char* const kEpoch = "1798761599";  // 2026-12-31 23:59:59 UTC
// The core gets this port through VEXA_HTTP_PORT in start(), and get() builds every URL with it,
// so the two always agree.
const char* const kHttpPort = "8088";

// A namespace-scope object, so it is constructed before any test runs and destroyed only at
// program exit.
CurlGlobal curl_global;

using Response = HttpResponse;
// `path` must begin with "/", since it is appended directly after the port.
Response get(const std::string& path) { return http_get(std::string("http://127.0.0.1:") + kHttpPort + path); }

// vexa-host --export-device-files OUT DESCRIPTION: its exit status and output.
std::pair<std::optional<int>, std::string> export_files(const std::string& out, const std::string& description,
                                                        const std::string& log) {
  ::setenv("SOURCE_DATE_EPOCH", kEpoch, 1);
  // SOURCE_DATE_EPOCH is set in this process only while the tool is started, and removed right
  // after.
  ChildProcess tool(command(VEXA_HOST_BIN, {"--export-device-files", out, description}), log);
  ::unsetenv("SOURCE_DATE_EPOCH");
  // The status is an optional, so comparing it with 0, 1 or 2 fails unless the tool actually
  // exited with that value.
  const auto status = tool.wait_exit(20s);
  return {status, tool.output()};
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  // With the error_code overload, a directory that does not exist gives an empty list instead of
  // throwing. The refused branch relies on this when the tool never created `out`.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  // Sorted because directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DeviceFilesExport, EveryExampleWithAnEtherNetIpOrProfinetBusGetsItsFile) {
  size_t exported = 0;
  for (const auto& entry : fs::directory_iterator(VEXA_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    const auto description = nlohmann::json::parse(in);
    // An example with no "bus" object, or a bus with no "type", gets an empty bus and so must be
    // refused.
    const std::string bus = description.contains("bus") ? description["bus"].value("type", "") : "";
    TempDir dir("vexa-devfiles");
    const std::string out = dir.str() + "/files";
    const auto [status, output] = export_files(out, entry.path().string(), dir.str() + "/tool.log");
    SCOPED_TRACE(entry.path().filename().string() + ": " + output);
    if (bus == "ethernetip" || bus == "profinet") {
      ASSERT_EQ(status, 0);
      const auto names = files_in(out);
      ASSERT_EQ(names.size(), 1u);
      const auto text = read_file(out + "/" + names[0]);
      ASSERT_TRUE(text);
      if (bus == "ethernetip") {
        EXPECT_EQ(names[0], "device.eds");
        // rfind(prefix, 0) == 0 is a starts-with check.
        EXPECT_EQ(text->rfind("[File]", 0), 0u);
      } else {
        // Named by the convention, dated by SOURCE_DATE_EPOCH.
        EXPECT_EQ(names[0].rfind("GSDML-V2.4-", 0), 0u);
        // kEpoch 1798761599 is 2026-12-31 in UTC, so the name carries 20261231.
        EXPECT_NE(names[0].find("-20261231.xml"), std::string::npos);
        EXPECT_EQ(text->rfind("<?xml", 0), 0u);
      }
      EXPECT_NE(output.find("wrote " + out + "/" + names[0]), std::string::npos);
      ++exported;
    } else {
      // Exit status 2 means refused; an unwritable directory gives 1 in the next test.
      EXPECT_EQ(status, 2) << "a bus without a description file is refused";
      EXPECT_TRUE(files_in(out).empty());
    }
  }
  // Exactly two examples qualify. Adding another EtherNet/IP or PROFINET example changes this
  // count.
  EXPECT_EQ(exported, 2u);
}

TEST(DeviceFilesExport, AnUnwritableDirectoryFailsWithTheReason) {
  TempDir dir("vexa-devfiles");
  // The parent directory "missing" is never created, so the tool cannot make `files` inside it.
  const auto [status, output] = export_files(dir.str() + "/missing/files",
                                             std::string(VEXA_EXAMPLES_DIR) + "/profinet.json", dir.str() + "/tool.log");
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("cannot create " + dir.str() + "/missing/files"), std::string::npos) << output;
}

// The core runs a device from an example with the web endpoint on; the tool
// exports the same example's file.
class DeviceFilesServed : public ::testing::Test {
 protected:
  // Writes the example with the web flag into the temp directory, so the tool, the host and the
  // core all read the same description. The export runs first, so exported_ holds the expected
  // file before the core starts.
  void start(const std::string& example, bool webserver = true) {
    std::ifstream in(std::string(VEXA_EXAMPLES_DIR) + "/" + example);
    auto description = nlohmann::json::parse(in);
    description["device"]["webserver_enabled"] = webserver;
    description_ = dir_.str() + "/" + example;
    std::ofstream(description_) << description.dump(2);

    const auto [status, output] = export_files(dir_.str() + "/exported", description_, dir_.str() + "/export.log");
    ASSERT_EQ(status, 0) << output;
    const auto names = files_in(dir_.str() + "/exported");
    ASSERT_EQ(names.size(), 1u);
    exported_name_ = names[0];
    // An unreadable file leaves exported_ empty, so the body comparisons fail instead of crashing.
    exported_ = read_file(dir_.str() + "/exported/" + names[0]).value_or("");

    CoreProcess::Options o;
    o.args = {"lo"};
    // The core gets the same kEpoch as the tool, so the date in the GSDML name it serves matches
    // the exported one.
    o.env = {{"SOURCE_DATE_EPOCH", kEpoch},
             {"VEXA_HTTP_PORT", kHttpPort},
             {"VEXA_SETTINGS_FILE", dir_.str() + "/INFO"},
             {"VEXA_QOS_FILE", dir_.str() + "/qos.cfg"}};
    core_ = std::make_unique<CoreProcess>(o);
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
  }

  void activate() {
    host_ = std::make_unique<ChildProcess>(
        command(VEXA_HOST_BIN, {"--port", std::to_string(core_->rpc_port()), description_}),
        dir_.str() + "/host.log");
    // Activation is logged before the file is served, so the tests still poll the endpoint
    // afterwards.
    ASSERT_TRUE(core_->wait_for_line("[INFO ] Configuration activated", 1, 10s)) << core_->log() << host_->output();
  }

  void TearDown() override {
    // The comma operator sends SIGTERM and then waits, both only when a host was started. The host
    // stops before the core.
    if (host_) host_->signal(SIGTERM), host_->wait_exit(5s);
    if (core_ && core_->running()) core_->stop(SIGTERM);
  }

  // Declared first, so it is destroyed last, after core_ and host_ have stopped.
  TempDir dir_{"vexa-devfiles"};
  std::string description_;
  std::string exported_name_;
  std::string exported_;
  std::unique_ptr<CoreProcess> core_;
  std::unique_ptr<ChildProcess> host_;
};

TEST_F(DeviceFilesServed, TheGsdmlFileOfTheActiveDeviceIsTheExportedOne) {
  ASSERT_NO_FATAL_FAILURE(start("profinet.json"));
  ASSERT_NO_FATAL_FAILURE(activate());
  ASSERT_TRUE(poll_until(5s, [&] { return get("/device.xml").status == 302; })) << core_->log();

  const Response redirect = get("/device.xml");
  // /device.xml redirects to the name the tool chose for the GSDML file.
  EXPECT_EQ(redirect.location, std::string("http://127.0.0.1:") + kHttpPort + "/" + exported_name_);
  const Response file = get("/" + exported_name_);
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.content_type, "application/xml; charset=utf-8");
  EXPECT_NE(file.headers.find("filename=\"" + exported_name_ + "\""), std::string::npos) << file.headers;
  EXPECT_EQ(file.body, exported_);

  EXPECT_EQ(get("/device.eds").status, 404) << "a PROFINET device has no EDS";
  // A GSDML-style name other than the device's own file is not found.
  EXPECT_EQ(get("/GSDML-V2.4-other-20261231.xml").status, 404);
}

TEST_F(DeviceFilesServed, TheEdsOfTheActiveDeviceIsTheExportedOne) {
  ASSERT_NO_FATAL_FAILURE(start("ethernetip.json"));
  EXPECT_NE(get("/device.eds").status, 200) << "nothing is served before activation";

  ASSERT_NO_FATAL_FAILURE(activate());
  Response file;
  // Each poll stores its response in `file`, so the checks below see the one that returned 200.
  ASSERT_TRUE(poll_until(5s, [&] { return (file = get("/device.eds")).status == 200; })) << core_->log();
  EXPECT_EQ(file.content_type, "text/plain; charset=us-ascii");
  EXPECT_NE(file.headers.find("filename=\"device.eds\""), std::string::npos) << file.headers;
  EXPECT_EQ(file.body, exported_);
  EXPECT_EQ(get("/device.xml").status, 404) << "an EtherNet/IP device has no GSDML file";
}

}  // namespace
}  // namespace vexa::test
