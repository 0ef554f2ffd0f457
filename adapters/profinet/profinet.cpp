// The Profinet adapter of the process: handle, images, the stack's process
// ports, pul_thread, DCP and the simulator's socket.
#include "adapters/profinet/profinet.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <variant>

#include "adapters/core_port.h"
#include "adapters/profinet/profinet_adapter.h"
#include "adapters/profinet/profinet_persistence.h"
#include "core/vx_core.h"
#include "model/vx_images.h"
#include "model/vx_model.h"
#include "platform/plat.h"
#include "stacks/orvo/orvo_dcp_shell.h"
#include "stacks/orvo/orvo_platform.h"
#include "stacks/orvo/orvo_sim_server.h"

namespace {

// Process-wide; started by the host link thread, then used by pul_thread,
// the DCP thread and the simulator's thread until the process ends (never
// destroyed).
struct ProfinetProcess {
  std::mutex mutex;  // the start
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx::ProcessCorePort port{&handle};
  std::unique_ptr<vx::profinet::SettingsPersistence> persistence;
  std::unique_ptr<orvo::ProcessSystemPort> system_port;
  std::unique_ptr<vx::profinet::Adapter> adapter;
  std::unique_ptr<orvo::DcpShell> dcp;
  std::unique_ptr<orvo::SimServer> sim;
  std::atomic<vx::profinet::Adapter*> running{nullptr};
};

ProfinetProcess& the_process() {
  static ProfinetProcess* const instance = new ProfinetProcess;
  return *instance;
}

void on_host_lost(void* context, int32_t) {
  auto* p = static_cast<ProfinetProcess*>(context);
  vx::profinet::Adapter* adapter = p->running.load();
  if (adapter != nullptr) {
    adapter->host_lost();
  } else {
    vx_log(LOG_TYPE_INFO, "Core error indication. Disable controller connection.\n");
  }
}

void release(ProfinetProcess& p) {
  p.adapter.reset();
  p.images = {};
  p.handle = {};
}

}  // namespace

vx_adapter_t* vx_profinet_start(vx_device_t* device, const vx_busconf_t* config,
                                const vx_adapter_settings_t& settings, vexa::plat::Clock& clock) {
  ProfinetProcess& p = the_process();
  std::lock_guard lock(p.mutex);
  if (p.running.load() != nullptr) return &p.handle;

  const auto* pn = config != nullptr ? std::get_if<vx_profinet_config_t>(&config->member) : nullptr;
  if (device == nullptr || pn == nullptr) {
    vx_log(LOG_TYPE_FATAL, "Failed to configure Profinet. Aborting configuration\n");
    return nullptr;
  }
  vx_adapter_images_create(&p.handle, &p.images, 0, 0);
  p.handle.on_host_lost = on_host_lost;
  p.handle.context = &p;
  if (!p.persistence) {
    p.persistence = std::make_unique<vx::profinet::SettingsPersistence>(settings.profinet.settings_file);
  }
  if (!p.system_port) p.system_port = std::make_unique<orvo::ProcessSystemPort>();
  p.adapter = std::make_unique<vx::profinet::Adapter>(*device, *pn, p.port, p.handle.input_size, p.handle.output_size,
                                                      *p.persistence, *p.system_port);
  if (p.adapter->configure(settings.interface_name) != 0) {
    vx_log(LOG_TYPE_FATAL, "Failed to configure Profinet. Aborting configuration\n");
    release(p);
    return nullptr;
  }
  if (p.adapter->start(false, clock) != 0) {
    vx_log(LOG_TYPE_FATAL, "Failed to start Profinet.\n");
    return nullptr;
  }
  p.running.store(p.adapter.get());

  orvo::Stack& stack = *p.adapter->pul().stack;
  orvo::DcpShellOptions dcp_options;
  dcp_options.send_hello = p.adapter->stack_config().send_hello;
  p.dcp = orvo::DcpShell::start(stack, p.adapter->stack_config().main_netif_name, dcp_options);
  if (!settings.profinet.sim_socket.empty()) {
    p.sim = orvo::SimServer::start(settings.profinet.sim_socket, stack.controller());
  }
  return &p.handle;
}

int32_t vx_profinet_add_alarm(uint16_t slot_index, const vx_alarm_t* alarm) {
  vx::profinet::Adapter* adapter = the_process().running.load();
  if (adapter == nullptr || alarm == nullptr) return -1;
  return adapter->add_alarm(slot_index, *alarm);
}

int32_t vx_profinet_remove_alarm(uint16_t slot_index, const vx_alarm_t* alarm) {
  vx::profinet::Adapter* adapter = the_process().running.load();
  if (adapter == nullptr || alarm == nullptr) return -1;
  return adapter->remove_alarm(slot_index, *alarm);
}
