// vexa-core: turns a host application's device description into a live
// fieldbus slave. The host drives it over TCP (port 5150).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/env_settings.h"
#include "app/link.h"
#include "core/vx_core.h"
#include "platform/plat.h"
#include "rpc/host_notify.h"
#include "adapters/vx_activate.h"
#include "services/mdns.h"
#include "services/net_settings.h"
#include "app/webserver.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr uint32_t kCoreServerPriority = 20;
constexpr size_t kCoreServerStack = 4608;

void print_usage(FILE* out) {
  std::fprintf(out,
               "Usage: vexa-core [INTERFACE]\n"
               "  INTERFACE  network interface for the fieldbus (PROFINET: one name or three,\n"
               "             comma-separated)\n"
               "Environment: VEXA_RPC_ADDRESS (0.0.0.0), VEXA_RPC_PORT (5150),\n"
               "  VEXA_HTTP_ADDRESS (0.0.0.0), VEXA_HTTP_PORT (8080), VEXA_SETTINGS_FILE (INFO),\n"
               "  VEXA_QOS_FILE (./enip_qos.cfg), VEXA_ENIP_PORT (44818), VEXA_ENIP_IO_PORT (2222),\n"
               "  VEXA_HOST_KEEPALIVE_IDLE (1), VEXA_HOST_KEEPALIVE_INTERVAL (1),\n"
               "  VEXA_HOST_KEEPALIVE_COUNT (2), VEXA_HOST_USER_TIMEOUT_MS (3000),\n"
               "  VEXA_MODBUS_KEEPALIVE_IDLE (5), VEXA_MODBUS_KEEPALIVE_INTERVAL (1),\n"
               "  VEXA_MODBUS_KEEPALIVE_COUNT (3), VEXA_MODBUS_USER_TIMEOUT_MS (8000),\n"
               "  VEXA_PN_SIM_SOCKET (unset: no PROFINET controller simulator socket)\n");
}

// Runs on the raising thread: only wakes core_server, which sends.
void notify_host_if_linked() {
  if (rpc_link_kind() > 1) vx::rpc::wake_host_link();
}

// Orderly stop: no more hosts, the host connection closed, the log flushed.
[[noreturn]] void stop_process() {
  // A second SIGINT or SIGTERM from here on ends the process at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  vx_log(LOG_TYPE_INFO, "Stop vexa core\n");
  vx_link_shutdown();
  mdns_stop();  // the goodbye, so that browsers drop the service at once
  std::fflush(stdout);
  int status = 0;
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0) status = 1;
#endif
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    print_usage(stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vexa-core %s\n", VEXA_VERSION);
    return 0;
  }
  std::string error;
  auto settings = vx_env_settings_load(&error);
  if (!settings) {
    std::fprintf(stderr, "vexa-core: %s\n", error.c_str());
    return 2;
  }

  // Signals are taken by the main thread only; every thread created from
  // here on inherits the blocked set.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (argc > 1) {
    vx_log(LOG_TYPE_INFO, "Using interface %s\n", argv[1]);
    vx_core_set_interface_name(argv[1]);
  }
  net_settings_load(settings->settings_file);

  vx_webserver_configure(settings->http_address, settings->http_port);
  vx_adapter_settings_t adapter_settings;
  if (argc > 1) adapter_settings.interface_name = argv[1];
  adapter_settings.ethernetip = {settings->qos_file, settings->enip_port, settings->enip_io_port};
  adapter_settings.modbus = {settings->modbus_keep_alive, settings->http_port};
  adapter_settings.profinet = {settings->pn_sim_socket, settings->settings_file};
  vx_activation_configure(adapter_settings);
  vx_webserver_start_hook = vx_webserver_start;
  rpc_set_link_kind(RPC_LINK_NONE);
  vx::core().set_notifier(notify_host_if_linked);
  vx_link_configure({settings->rpc_port, settings->rpc_address, settings->keep_alive});
  vx_log(LOG_TYPE_INFO, "Start vexa core\n");

  vx_log(LOG_TYPE_INFO, "Start RPC server\n");
  plat_sem_t started = plat_sem_create(0);
  plat_thread_create("core_server", kCoreServerPriority, kCoreServerStack, vx_core_server, started);
  plat_sem_wait(started, PLAT_WAIT_FOREVER);

  vx_log(LOG_TYPE_INFO, "Core is ready\n");
  vx_log(LOG_TYPE_INFO, "Wait for device config\n");

  // Idle: sleep a second at a time, woken early only by a stop signal.
  const timespec one_second{1, 0};
  for (;;) {
    const int sig = sigtimedwait(&stop_signals, nullptr, &one_second);
    if (sig == SIGINT || sig == SIGTERM) stop_process();
  }
}
