// The Profinet adapter of the process: handle, images, the stack's process
// ports, pul_thread, DCP and the simulator's socket.
#include "adapters/profinet/profinet.h"

#include <atomic>
#include <memory>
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

// The adapter's state, behind its handle's context; created by a start on
// the host link thread, then used by pul_thread, the DCP thread and the
// simulator's thread until the process ends (there is no stop).
struct ProfinetProcess {
  ProfinetProcess() { handle.context = this; }
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx::ProcessCorePort port{&handle};
  std::unique_ptr<vx::profinet::SettingsPersistence> persistence;
  std::unique_ptr<orvo::ProcessSystemPort> system_port;
  std::unique_ptr<vx::profinet::Adapter> adapter;
  std::unique_ptr<orvo::DcpShell> dcp;
  std::unique_ptr<orvo::SimServer> sim;
};

// One device per process: the first start that succeeds.
std::atomic<ProfinetProcess*> g_started{nullptr};

void on_host_lost(void* context, int32_t) {
  static_cast<ProfinetProcess*>(context)->adapter->host_lost();
}

vx::profinet::Adapter* running_adapter() {
  ProfinetProcess* p = g_started.load();
  return p != nullptr ? p->adapter.get() : nullptr;
}

}  // namespace

vx_adapter_t* vx_profinet_start(vx_device_t* device, const vx_busconf_t* config,
                                const vx_adapter_settings_t& settings, vexa::plat::Clock& clock) {
  if (ProfinetProcess* started = g_started.load()) return &started->handle;

  const auto* pn = config != nullptr ? std::get_if<vx_profinet_config_t>(&config->member) : nullptr;
  if (device == nullptr || pn == nullptr) {
    vx_log(LOG_TYPE_FATAL, "Failed to configure Profinet. Aborting configuration\n");
    return nullptr;
  }
  auto process = std::make_unique<ProfinetProcess>();
  ProfinetProcess& p = *process;
  vx_adapter_images_create(&p.handle, &p.images, 0, 0);
  p.handle.on_host_lost = on_host_lost;
  p.persistence = std::make_unique<vx::profinet::SettingsPersistence>(settings.profinet.settings_file);
  p.system_port = std::make_unique<orvo::ProcessSystemPort>();
  p.adapter = std::make_unique<vx::profinet::Adapter>(*device, *pn, p.port, p.handle.input_size, p.handle.output_size,
                                                      *p.persistence, *p.system_port);
  if (p.adapter->configure(settings.interface_name) != 0) {
    vx_log(LOG_TYPE_FATAL, "Failed to configure Profinet. Aborting configuration\n");
    return nullptr;  // nothing runs yet: the state goes with it
  }
  if (p.adapter->start(false, clock) != 0) {
    vx_log(LOG_TYPE_FATAL, "Failed to start Profinet.\n");
    // What the start left behind may still use the state: it stays.
    static_cast<void>(process.release());
    return nullptr;
  }

  orvo::Stack& stack = *p.adapter->pul().stack;
  orvo::DcpShellOptions dcp_options;
  dcp_options.send_hello = p.adapter->stack_config().send_hello;
  p.dcp = orvo::DcpShell::start(stack, p.adapter->stack_config().main_netif_name, dcp_options);
  if (!settings.profinet.sim_socket.empty()) {
    p.sim = orvo::SimServer::start(settings.profinet.sim_socket, stack.controller());
  }
  g_started.store(process.release());
  return &p.handle;
}

int32_t vx_profinet_add_alarm(uint16_t slot_index, const vx_alarm_t* alarm) {
  vx::profinet::Adapter* adapter = running_adapter();
  if (adapter == nullptr || alarm == nullptr) return -1;
  return adapter->add_alarm(slot_index, *alarm);
}

int32_t vx_profinet_remove_alarm(uint16_t slot_index, const vx_alarm_t* alarm) {
  vx::profinet::Adapter* adapter = running_adapter();
  if (adapter == nullptr || alarm == nullptr) return -1;
  return adapter->remove_alarm(slot_index, *alarm);
}
