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
#include "devfiles/devfiles.h"
#include "app/webserver.h"

namespace {

constexpr const char* kDefaultAddress = "0.0.0.0";
constexpr uint16_t kDefaultPort = 8080;
constexpr uint32_t kHttpThreadPriority = 10;  // normal class
constexpr const char* kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";

std::atomic<bool> g_started{false};
// The date the description files carry: the server's start (or
// SOURCE_DATE_EPOCH), so a file keeps its name while the core runs.
vexa::devfiles::Date g_files_date;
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

int vx_device_file_handler(mg_connection* connection, void*) {
  const mg_request_info* request = mg_get_request_info(connection);
  const std::string uri = request != nullptr && request->local_uri != nullptr ? request->local_uri : "";
  const vx_device_t* device = vx_core_adapter() ? vx_core_device() : nullptr;
  const vx_busconf_t* bus = device != nullptr ? vx_core_busconf() : nullptr;
  const std::vector<vexa::devfiles::File> files =
      bus != nullptr ? vexa::devfiles::device_files(*device, *bus, g_files_date) : std::vector<vexa::devfiles::File>{};
  const vexa::devfiles::File* file = nullptr;
  for (const vexa::devfiles::File& f : files) {
    const bool gsdml = f.name != "device.eds";
    if (uri == "/" + f.name) file = &f;
    if (gsdml && uri == "/device.xml") {
      // The GSDML file's name carries its vendor, device and date; this
      // path finds it without knowing them (names are plain ASCII).
      mg_printf(connection, "HTTP/1.1 302 Found\r\nLocation: /%s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                f.name.c_str());
      return 1;
    }
  }
  if (file == nullptr) {
    static constexpr char kNotFound[] =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
        "Not Found\n";
    mg_write(connection, kNotFound, sizeof kNotFound - 1);
    return 1;
  }
  const bool eds = file->name == "device.eds";
  mg_printf(connection,
            "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Disposition: attachment; filename=\"%s\"\r\n"
            "Content-Length: %zu\r\nConnection: close\r\n\r\n",
            eds ? "text/plain; charset=us-ascii" : "application/xml; charset=utf-8", file->name.c_str(),
            file->text.size());
  mg_write(connection, file->text.data(), file->text.size());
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
  g_files_date = vexa::devfiles::date_now();
  g_context = mg_start(&callbacks, nullptr, options);
  if (g_context == nullptr) {
    std::printf("Cannot start CivetWeb - mg_start failed.\n");
    std::fflush(stdout);
  } else {
    mg_set_request_handler(g_context, "/model.json$", vx_model_json_handler, g_context);
    mg_set_request_handler(g_context, "/device.eds$", vx_device_file_handler, g_context);
    mg_set_request_handler(g_context, "/device.xml$", vx_device_file_handler, g_context);
    mg_set_request_handler(g_context, "/GSDML-*.xml$", vx_device_file_handler, g_context);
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
