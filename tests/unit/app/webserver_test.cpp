// The endpoint in this process, over loopback: the start-once rule and its
// lines, the exact response before and after activation, the WRITTEN flag of
// a bus-side write, and paths without a handler.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "adapters/vx_activate.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "app/webserver.h"
#include "tests/support/model_fixture.h"
#include "tests/support/ports.h"
#include "tests/support/stdout_capture.h"

namespace vexa::test {
namespace {

constexpr const char* kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";

// The whole raw response to one request (until the server closes), or "".
std::string request(uint16_t port, const std::string& method, const std::string& path,
                    const char* address = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (int i = 0; i < 10000; ++i) {  // bounded: at most 40 MB
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return out;
}

void reset_all() {
  vx::webserver_reset_for_tests();
  vx::core().set_notifier(nullptr);
  vx::adapters_reset_for_tests();
}

class WebServer : public FreshModelTest<reset_all> {
 protected:
  void SetUp() override {
    FreshModelTest::SetUp();
    port_ = free_port();
    vx_webserver_configure("127.0.0.1", port_);
  }

  // Starts the server, expecting nothing on standard output and the log
  // line that names where it listens.
  void start() {
    LogCapture::take();
    StdoutCapture out;
    vx_webserver_start();
    ASSERT_EQ(out.finish(), "");
    EXPECT_EQ(LogCapture::take(),
              std::vector<LogLine>{info("Webserver listening on 127.0.0.1:" + std::to_string(port_) + "\n")});
  }

  // Device "web dev" on the mock adapter: slot 0 with an input array and a
  // parameter, slot 1 with one output.
  static void activate() {
    const vx_device_cfg_t d = device_cfg(2, "web dev", true);
    ASSERT_EQ(vx_add_device(&d), 0);
    const vx_slot_cfg_t s0 = slot_cfg(32, 0, 1, 0, 1, "in");
    const vx_slot_cfg_t s1 = slot_cfg(0, 16, 0, 1, 0, "out");
    ASSERT_EQ(vx_add_slot(0, &s0), 0);
    ASSERT_EQ(vx_add_slot(1, &s1), 0);
    const vx_signal_t arr = signal("arr", VX_DTYPE_UINT8, 32, 0);
    ASSERT_EQ(vx_add_input_signal(0, 0, &arr), 0);
    const vx_signal_t o = signal("o", VX_DTYPE_INT16, 16, 0, 0x10);
    ASSERT_EQ(vx_add_output_signal(1, 0, &o), 0);
    const vx_param_t p = param("p", VX_DTYPE_UINT16, 16, 0, {1, 0}, 0x02);
    ASSERT_EQ(vx_add_param(0, 0, &p), 0);
    StdoutCapture out;  // the mock's start line
    vx_activate_config();
    out.finish();
    ASSERT_TRUE(vx_core_is_configured());
  }

  uint16_t port_ = 0;
};

TEST_F(WebServer, StartsOnceAndWarnsAfterwards) {
  start();
  for (int i = 0; i < 2; ++i) {
    StdoutCapture out;
    vx_webserver_start();
    EXPECT_EQ(out.finish(), "Warning - Httpd already started. Request ignored\n");
  }
  EXPECT_EQ(request(port_, "GET", "/model.json"), std::string(kHead) + "{}");
}

TEST_F(WebServer, FailedStartIsReportedAndCountsAsTheStart) {
  // A port CivetWeb cannot listen on; its own reason goes to standard output too.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  StdoutCapture out;
  vx_webserver_start();
  ::close(taken);
  const std::string text = out.finish();
  const std::string failed = "Cannot start CivetWeb - mg_start failed.\n";
  ASSERT_GE(text.size(), failed.size()) << text;
  EXPECT_EQ(text.substr(text.size() - failed.size()), failed) << text;
  // CivetWeb's own reason comes first, through the log callback, each
  // message on a line of its own.
  const std::string reason = text.substr(0, text.size() - failed.size());
  ASSERT_FALSE(reason.empty());
  EXPECT_EQ(reason.back(), '\n') << reason;
  StdoutCapture again;
  vx_webserver_start();
  EXPECT_EQ(again.finish(), "Warning - Httpd already started. Request ignored\n");
}

TEST_F(WebServer, ListensOnTheConfiguredAddressOnly) {
  start();
  EXPECT_EQ(request(port_, "GET", "/model.json", "127.0.0.1"), std::string(kHead) + "{}");
  EXPECT_EQ(request(port_, "GET", "/model.json", "127.0.0.2"), "") << "127.0.0.2 is another loopback address";
}

TEST_F(WebServer, EmptyObjectWithoutAnActiveAdapter) {
  start();
  for (const char* method : {"GET", "POST", "HEAD", "PUT"}) {
    EXPECT_EQ(request(port_, method, "/model.json"), std::string(kHead) + "{}") << method;
  }
}

TEST_F(WebServer, ServesTheActivatedDevice) {
  activate();
  start();
  const std::string expected =
      R"({"device":{"name":"web dev","slots":[{"name":"in","inputs":[)"
      R"({"name":"arr","datatype":"UINT8","bitlength":32,"flags":1}],"outputs":[],"parameters":[)"
      R"({"name":"p","datatype":"UINT16","bitlength":16,"flags":2}]},)"
      R"({"name":"out","inputs":[],"outputs":[)"
      R"({"name":"o","datatype":"INT16","bitlength":16,"flags":16}],"parameters":[]}]}})";
  EXPECT_EQ(request(port_, "GET", "/model.json"), std::string(kHead) + expected);
  // A query string still reaches the handler.
  EXPECT_EQ(request(port_, "GET", "/model.json?x=1"), std::string(kHead) + expected);
}

TEST_F(WebServer, WrittenFlagWhileABusWriteWaits) {
  activate();
  start();
  auto flags = [&] {
    const std::string r = request(port_, "GET", "/model.json");
    if (r.rfind(kHead, 0) != 0) return -1;
    return nlohmann::json::parse(r.substr(std::string(kHead).size()))["device"]["slots"][0]["parameters"][0]["flags"]
        .get<int>();
  };
  EXPECT_EQ(flags(), 2);
  const uint8_t value[2] = {0xAA, 0x55};
  ASSERT_EQ(vx_core_param_write(0, 0, 16, value), 0);
  EXPECT_EQ(flags(), 130);
  EXPECT_EQ(flags(), 130);  // reading the document does not fetch it
  uint16_t slot = 0, index = 0;
  vx_binary_t fetched;
  ASSERT_EQ(vx_get_written_param(&slot, &index, &fetched), 0);
  EXPECT_EQ(fetched, (vx_binary_t{0xAA, 0x55}));
  EXPECT_EQ(flags(), 2);
}

TEST_F(WebServer, OtherPathsHaveNoDocument) {
  activate();
  start();
  for (const char* path : {"/", "/model.json.bak", "/model.jsonx", "/index.html", "/../etc/passwd", "/etc/passwd"}) {
    const std::string r = request(port_, "GET", path);
    EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u) << path << "\n" << r;
    EXPECT_EQ(r.find("\"device\""), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace vexa::test
