// The model web endpoint of the real vexa-core: a host describes and
// activates a device, and HTTP clients (libcurl) read /model.json.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core_process.h"
#include "http_get.h"
#include "host/client.h"
#include "model/vx_model.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

CurlGlobal curl_global;

using Response = HttpResponse;
Response get(CURL* handle, const std::string& url) { return http_get(handle, url); }
Response get(const std::string& url) { return http_get(url); }

vx_signal_t signal(std::string name, int32_t dtype, uint16_t bits, uint16_t offset, uint32_t flags = 0) {
  vx_signal_t s;
  s.name = std::move(name);
  s.datatype = dtype;
  s.bitlength = bits;
  s.frame_offset = offset;
  s.flags = flags;
  return s;
}

vx_param_t param(std::string name, uint16_t bits, uint16_t offset, uint32_t flags = 0) {
  vx_param_t p;
  p.name = std::move(name);
  p.datatype = VX_DTYPE_UINT16;
  p.bitlength = bits;
  p.frame_offset = offset;
  p.flags = flags;
  return p;
}

// Names that a JSON text must escape.
const std::string kDeviceName = "dev \"one\"";
const std::string kSlotName = "back\\slash\ttab";
const std::string kSignalName = std::string("ctl\x01\x1f\n", 6) + "end";

class WebEndpoint : public ::testing::Test {
 protected:
  void start_core(std::map<std::string, std::string> env = {}) {
    core_ = std::make_unique<CoreProcess>(CoreProcess::Options{{}, std::move(env)});
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
  }
  void TearDown() override {
    client_.disconnect();
    if (core_) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  // Slot 0: an input array of 4 UINT8 and a plain input, one parameter with
  // a host flag bit; slot 1: one output, no inputs; slot 2 never added.
  void describe(bool web, int32_t bustype = VX_BUSTYPE_MOCK) {
    ASSERT_EQ(client_.add_device({kDeviceName, "SN-1", web, 3}), 0);
    ASSERT_EQ(client_.add_slot(0, {kSlotName, 40, 0, 2, 0, 1}), 0);
    ASSERT_EQ(client_.add_slot(1, {"out", 0, 16, 0, 1, 0}), 0);
    ASSERT_EQ(client_.add_input_signal(0, 0, signal("arr", VX_DTYPE_UINT8, 32, 0)), 0);
    ASSERT_EQ(client_.add_input_signal(0, 1, signal(kSignalName, VX_DTYPE_INT8, 8, 4, 0x20)), 0);
    ASSERT_EQ(client_.add_output_signal(1, 0, signal("o", VX_DTYPE_REAL32, 32, 0)), 0);
    ASSERT_EQ(client_.add_param(0, 0, param("p", 16, 0, 0x02)), 0);
    vx_busconf_t bus;
    bus.bustype = bustype;
    if (bustype == VX_BUSTYPE_MOCK) bus.member = vx_mock_config_t{};
    if (bustype == VX_BUSTYPE_ETHERCAT) bus.member = vx_ethercat_config_t{};
    ASSERT_EQ(client_.add_bus_config(bus), 0);
  }

  // The document of describe(), built here from the description.
  static json expected_document() {
    auto entry = [](const std::string& name, const char* dtype, int bits, unsigned flags) {
      return json{{"name", name}, {"datatype", dtype}, {"bitlength", bits}, {"flags", flags}};
    };
    json slot0{{"name", kSlotName},
               {"inputs", json::array({entry("arr", "UINT8", 32, 1), entry(kSignalName, "INT8", 8, 0x20)})},
               {"outputs", json::array()},
               {"parameters", json::array({entry("p", "UINT16", 16, 2)})}};
    json slot1{{"name", "out"},
               {"inputs", json::array()},
               {"outputs", json::array({entry("o", "REAL32", 32, 0)})},
               {"parameters", json::array()}};
    json slot2{{"name", ""}, {"inputs", json::array()}, {"outputs", json::array()}, {"parameters", json::array()}};
    return json{{"device", {{"name", kDeviceName}, {"slots", json::array({slot0, slot1, slot2})}}}};
  }

  bool activate_and_wait() {
    if (!client_.activate_config()) return false;
    for (int i = 0; i < 200; ++i) {
      auto s = client_.get_status();
      if (s && (s->status & host::kStatusConfigured)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The endpoint answers once its start line is logged; the listener may
  // still be a moment behind it.
  Response get_when_up(const std::string& url) {
    Response r;
    for (int i = 0; i < 100; ++i) {
      r = get(url);
      if (r.result != CURLE_COULDNT_CONNECT) break;
      std::this_thread::sleep_for(20ms);
    }
    return r;
  }

  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
};

const std::string kUrl = "http://127.0.0.1:8080/model.json";

TEST_F(WebEndpoint, ServesTheStoredDevice) {
  start_core();
  describe(true);
  ASSERT_TRUE(activate_and_wait()) << core_->log();
  ASSERT_TRUE(core_->wait_for_line("[INFO ] Start webserver")) << core_->log();
  const Response r = get_when_up(kUrl);
  ASSERT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  ASSERT_TRUE(json::accept(r.body)) << r.body;
  EXPECT_EQ(json::parse(r.body), expected_document()) << r.body;
  // No whitespace between the tokens, and the escapes as written.
  EXPECT_NE(r.body.find(R"({"device":{"name":"dev \"one\"","slots":[{"name":"back\\slash\u0009tab","inputs":[)"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"({"name":"","inputs":[],"outputs":[],"parameters":[]}]}})"), std::string::npos) << r.body;
  EXPECT_EQ(core_->count("[INFO ] Start webserver"), 1u);
}

TEST_F(WebEndpoint, NotServedBeforeActivationNorWithoutAnAdapter) {
  start_core();
  describe(true, VX_BUSTYPE_ETHERCAT);
  EXPECT_EQ(get(kUrl).result, CURLE_COULDNT_CONNECT);
  // EtherCAT has no adapter: activation fails and starts no endpoint.
  ASSERT_TRUE(client_.activate_config());
  ASSERT_TRUE(core_->wait_for_line("[ERROR] Failed to configure adapter")) << core_->log();
  ASSERT_TRUE(client_.ping(1));
  EXPECT_EQ(core_->count("[INFO ] Start webserver"), 0u);
  EXPECT_EQ(get(kUrl).result, CURLE_COULDNT_CONNECT);
  // With a mock bus configuration the second activation starts it.
  vx_busconf_t bus;
  bus.member = vx_mock_config_t{};
  ASSERT_EQ(client_.add_bus_config(bus), 0);
  ASSERT_TRUE(activate_and_wait()) << core_->log();
  const Response r = get_when_up(kUrl);
  ASSERT_EQ(r.result, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), expected_document());
}

TEST_F(WebEndpoint, DisabledEndpointDoesNotListen) {
  start_core();
  describe(false);
  ASSERT_TRUE(activate_and_wait()) << core_->log();
  ASSERT_TRUE(client_.ping(1));
  EXPECT_EQ(core_->count("[INFO ] Start webserver"), 0u);
  EXPECT_EQ(get(kUrl).result, CURLE_COULDNT_CONNECT);
}

TEST_F(WebEndpoint, PortComesFromTheSetting) {
  start_core({{"VEXA_HTTP_PORT", "8181"}});
  describe(true);
  ASSERT_TRUE(activate_and_wait()) << core_->log();
  const Response r = get_when_up("http://127.0.0.1:8181/model.json");
  ASSERT_EQ(r.result, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), expected_document());
  EXPECT_EQ(get(kUrl).result, CURLE_COULDNT_CONNECT);
}

TEST_F(WebEndpoint, AddressComesFromTheSetting) {
  start_core({{"VEXA_HTTP_ADDRESS", "127.0.0.1"}});
  describe(true);
  ASSERT_TRUE(activate_and_wait()) << core_->log();
  ASSERT_EQ(get_when_up(kUrl).status, 200);
  EXPECT_EQ(core_->count("[INFO ] Webserver listening on 127.0.0.1:8080"), 1u) << core_->log();
  EXPECT_EQ(get("http://127.0.0.2:8080/model.json").result, CURLE_COULDNT_CONNECT);
}

TEST(WebEndpointSettings, MalformedSettingsEndTheCoreAtStart) {
  // CivetWeb would take lists, "s" (TLS) and "r" (redirect) suffixes and
  // host names; the core accepts one port and one IPv4 address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VEXA_HTTP_PORT", "8080,8443s"}, {"VEXA_HTTP_PORT", "8443s"}, {"VEXA_HTTP_PORT", "0"},
      {"VEXA_HTTP_PORT", "65536"},      {"VEXA_HTTP_PORT", "+80"},   {"VEXA_HTTP_ADDRESS", "localhost"},
      {"VEXA_HTTP_ADDRESS", "::1"},     {"VEXA_HTTP_ADDRESS", "1.2.3.4:80"},
  };
  for (const auto& [name, value] : cases) {
    CoreProcess core({.args = {}, .env = {{name, value}}});
    EXPECT_EQ(core.stop(0, 5s), 2) << name << "=" << value;  // signal 0: only waits for the exit
    EXPECT_NE(core.log().find(name), std::string::npos) << core.log();
  }
}

// Scheduling policy and nice value of every thread of a process.
struct ThreadClass {
  std::string name;
  int policy = -1;
  long nice = 0;
};

std::vector<ThreadClass> thread_classes(pid_t pid) {
  std::vector<ThreadClass> out;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task_dir)) {
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ThreadClass t;
    t.name = stat.substr(open + 1, close - open - 1);
    // Fields after the name, counted from 3 (state): nice is 19, policy 41.
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields{"", "", ""};
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() <= 41) continue;
    t.nice = std::stol(fields[19]);
    t.policy = std::stoi(fields[41]);
    out.push_back(t);
  }
  return out;
}

// Only the threads the core names as time-critical run above the normal
// class; HTTP workers, the host link's accept thread and any other thread a
// library starts stay in it, so no network peer can starve the data cycle.
TEST_F(WebEndpoint, OnlyTheCoreServerAndTheTimerAreTimeCritical) {
  start_core();
  describe(true);
  ASSERT_TRUE(activate_and_wait()) << core_->log();
  ASSERT_EQ(get_when_up(kUrl).status, 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(get(kUrl).status, 200);

  const auto threads = thread_classes(core_->pid());
  long main_nice = 0;
  std::set<std::string> names;
  for (const auto& t : threads) {
    names.insert(t.name);
    if (t.name == "vexa-core") main_nice = t.nice;
  }
  for (const char* expected : {"core_server", "plat_timer", "mock", "rpc_accept"}) {
    EXPECT_TRUE(names.count(expected)) << expected;
  }
  EXPECT_GT(threads.size(), 6u) << "the web server's threads are missing";
  const std::set<std::string> time_critical{"core_server", "plat_timer"};
  for (const auto& t : threads) {
    if (time_critical.count(t.name)) continue;
    EXPECT_EQ(t.policy, SCHED_OTHER) << t.name;
    EXPECT_GE(t.nice, main_nice) << t.name;
  }
}

TEST_F(WebEndpoint, HostParameterWritesLeaveTheFlagsAlone) {
  // The mock adapter never writes a parameter from the bus side; the
  // WRITTEN flag of such a write is covered by the endpoint's unit test.
  start_core();
  describe(true);
  ASSERT_TRUE(activate_and_wait()) << core_->log();
  ASSERT_EQ(client_.set_param(0, 0, std::vector<uint8_t>{0x11, 0x22}), 0);
  const Response r = get_when_up(kUrl);
  ASSERT_EQ(r.result, CURLE_OK);
  EXPECT_EQ(json::parse(r.body)["device"]["slots"][0]["parameters"][0]["flags"], 2);
}

TEST_F(WebEndpoint, OtherPathsAreNotFound) {
  start_core();
  describe(true);
  ASSERT_TRUE(activate_and_wait()) << core_->log();
  ASSERT_EQ(get_when_up(kUrl).status, 200);
  for (const char* path : {"/", "/model.json.txt", "/INFO", "/../../etc/passwd"}) {
    const Response r = get(std::string("http://127.0.0.1:8080") + path);
    EXPECT_EQ(r.result, CURLE_OK) << path;
    EXPECT_EQ(r.status, 404) << path;
  }
}

TEST_F(WebEndpoint, SeveralClientsAtOnce) {
  start_core();
  describe(true);
  ASSERT_TRUE(activate_and_wait()) << core_->log();
  const Response first = get_when_up(kUrl);
  ASSERT_EQ(first.status, 200);
  constexpr int kThreads = 8, kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CURL* handle = curl_easy_init();
      for (int i = 0; i < kRequests; ++i) {
        const Response r = get(handle, kUrl);
        if (r.result == CURLE_OK && r.status == 200 && r.body == first.body && json::accept(r.body)) {
          ++good;
        } else if (failures[t].empty()) {
          failures[t] = std::string(curl_easy_strerror(r.result)) + " " + std::to_string(r.status) + " " + r.body;
        }
      }
      curl_easy_cleanup(handle);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace vexa::test
