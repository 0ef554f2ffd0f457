// The CivetWeb side of the model web endpoint: the start-once rule, the
// options, the log callback and the /model.json handler.

#include <civetweb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/vx_core.h"
#include "model/vx_config.h"
#include "services/webserver.h"

namespace {

constexpr const char* kDefaultPort = "8080";
constexpr const char* kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";

std::atomic<bool> g_started{false};
mg_context* g_context = nullptr;  // lives until the process ends (tests may stop it)

// CivetWeb's messages go to standard output; 1 keeps the library from writing
// them anywhere else.
int log_message(const mg_connection*, const char* message) {
  std::printf("%s\n", message);
  std::fflush(stdout);
  return 1;
}

std::string http_port() {
  const char* port = std::getenv("VEXA_HTTP_PORT");
  return (port && *port) ? port : kDefaultPort;
}

}  // namespace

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
  const std::string port = http_port();
  const char* options[] = {
      "listening_ports", port.c_str(),
      "enable_keep_alive", "no",
      "request_timeout_ms", "10000",
      "enable_auth_domain_check", "no",
      nullptr,
  };
  mg_callbacks callbacks{};
  callbacks.log_message = log_message;
  g_context = mg_start(&callbacks, nullptr, options);
  if (g_context == nullptr) {
    std::printf("Cannot start CivetWeb - mg_start failed.\n");
    std::fflush(stdout);
  } else {
    mg_set_request_handler(g_context, "/model.json$", vx_model_json_handler, g_context);
  }
  // Also after a failed start: a later request only prints the warning.
  g_started.store(true);
}

namespace vx {
void webserver_reset_for_tests() {
  if (g_context != nullptr) mg_stop(g_context);
  g_context = nullptr;
  g_started.store(false);
}
}  // namespace vx
