// The CivetWeb side of the model web endpoint: the start-once rule, the
// options, the log callback and the /model.json handler.

#include <civetweb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "platform/plat.h"
#include "model/vx_config.h"
#include "services/webserver.h"

namespace {

constexpr const char* kDefaultAddress = "0.0.0.0";
constexpr uint16_t kDefaultPort = 8080;
constexpr uint32_t kHttpThreadPriority = 10;  // normal class
constexpr const char* kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";

std::atomic<bool> g_started{false};
mg_context* g_context = nullptr;  // lives until the process ends (tests may stop it)
std::string g_address = kDefaultAddress;
uint16_t g_port = kDefaultPort;

// CivetWeb's messages go to standard output; 1 keeps the library from writing
// them anywhere else.
int log_message(const mg_connection*, const char* message) {
  std::printf("%s\n", message);
  std::fflush(stdout);
  return 1;
}

// CivetWeb's listening_ports entry: the bare port listens on every IPv4
// address.
std::string listening_port() {
  const std::string port = std::to_string(g_port);
  return g_address == kDefaultAddress ? port : g_address + ":" + port;
}

// Every thread CivetWeb starts (master, workers, timer) serves the network,
// not the data cycle: it runs in the normal class whoever started the server.
void* init_thread(const mg_context*, int) {
  plat_thread_set_priority(kHttpThreadPriority);
  return nullptr;
}

}  // namespace

void vx_webserver_configure(std::string_view address, uint16_t port) {
  g_address = address;
  g_port = port;
}

int vx_model_json_handler(mg_connection* connection, void*) {
  // The stored device is present only while CONFIGURED is set; from then on
  // it no longer changes apart from the parameters' flags.
  const vx_device_t* device = vx_core_device();
  const std::string body = vx_model_json_render(vx_core_adapter() ? device : nullptr);
  mg_write(connection, kHead, std::char_traits<char>::length(kHead));
  mg_write(connection, body.data(), body.size());
  return 1;
}

void vx_webserver_start() {
  if (g_started.load()) {
    std::printf("Warning - Httpd already started. Request ignored\n");
    std::fflush(stdout);
    return;
  }
  const std::string port = listening_port();
  const char* options[] = {
      "listening_ports", port.c_str(),
      "enable_keep_alive", "no",
      "request_timeout_ms", "10000",
      "enable_auth_domain_check", "no",
      nullptr,
  };
  mg_callbacks callbacks{};
  callbacks.log_message = log_message;
  callbacks.init_thread = init_thread;
  g_context = mg_start(&callbacks, nullptr, options);
  if (g_context == nullptr) {
    std::printf("Cannot start CivetWeb - mg_start failed.\n");
    std::fflush(stdout);
  } else {
    mg_set_request_handler(g_context, "/model.json$", vx_model_json_handler, g_context);
    vx_log(LOG_TYPE_INFO, "Webserver listening on %s:%u\n", g_address.c_str(), g_port);
  }
  // Also after a failed start: a later request only prints the warning.
  g_started.store(true);
}

namespace vx {
void webserver_reset_for_tests() {
  if (g_context != nullptr) mg_stop(g_context);
  g_context = nullptr;
  g_started.store(false);
  vx_webserver_configure(kDefaultAddress, kDefaultPort);
}
}  // namespace vx
