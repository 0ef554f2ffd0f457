// The Modbus adapter's process-wide start: images, register table, the
// server engine on the process's core port, and the mDNS announcement.
#include "adapters/modbus/modbus.h"

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include "adapters/core_port.h"
#include "adapters/modbus/mb_slave.h"
#include "adapters/modbus/modbus_adapter.h"
#include "core/vx_core.h"
#include "model/vx_images.h"
#include "platform/plat.h"
#include "services/mdns.h"

namespace {

constexpr uint8_t kDefaultUnitId = 2;
constexpr uint32_t kSlavePriority = 15;
constexpr uint64_t kSlaveStackSize = 2048;
constexpr char kServiceType[] = "_modbus._tcp.local.";
constexpr char kModelPath[] = "/model.json";

// The adapter's state, behind its handle's context. Used by tMbSlave until
// the process ends: there is no stop.
struct ModbusShell {
  ModbusShell() { handle.context = this; }
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx::ProcessCorePort port{&handle};
  std::unique_ptr<vx::modbus::Adapter> adapter;
  mb_iomap_t iomap;
  std::string model_port;
  std::string ifname;
  mdns_service_t service{};
  mb_tcp_cfg_t tcp;
};

// One server per process, serving the first map; started by the host link
// thread only.
std::atomic<ModbusShell*> g_started{nullptr};

}  // namespace

vx_adapter_t* vx_modbus_start(vx_device_t* device, const vx_busconf_t* config, const vx_adapter_settings_t& settings,
                              vexa::plat::Clock& clock) {
  if (ModbusShell* started = g_started.load()) return &started->handle;
  const auto* modbus = config != nullptr ? std::get_if<vx_modbus_config_t>(&config->member) : nullptr;
  if (device == nullptr || modbus == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Modbus adapter needs a Modbus bus configuration\n");
    return nullptr;
  }
  if (modbus->port == 0) {
    vx_log(LOG_TYPE_ERROR, "Modbus adapter: port 0 not supported\n");
    return nullptr;
  }
  const uint16_t port = modbus->port;
  // Kept for the engine, which answers every unit id and echoes the
  // request's (a Modbus TCP server is addressed by its IP address), so the
  // configured id has no effect on the wire.
  const uint8_t unit_id = modbus->unit_id != 0 ? modbus->unit_id : kDefaultUnitId;

  auto shell = std::make_unique<ModbusShell>();
  ModbusShell& m = *shell;
  m.model_port = std::to_string(settings.modbus.model_port);
  m.ifname = settings.interface_name;

  const vx_image_sizes_t in = vx_core_input_sizes();
  const vx_image_sizes_t out = vx_core_output_sizes();
  vx_adapter_images_create(&m.handle, &m.images, 0, 0);
  m.handle.on_host_lost = nullptr;
  m.adapter = std::make_unique<vx::modbus::Adapter>(*device, m.port,
                                                    vx::modbus::ImageLayout{in.data, out.data, out.whole});
  m.iomap = m.adapter->iomap();
  vx_log(LOG_TYPE_INFO, "Modbus server on port %u with %zu holding registers\n", unsigned{port},
         m.adapter->table().size());

  // The images and the register table exist before a client can connect.
  m.tcp.port = port;
  m.tcp.keep_alive = settings.modbus.keep_alive;
  m.tcp.on_connect = [&m](bool) { m.adapter->on_connect(); };
  m.tcp.on_disconnect = [&m](bool) { m.adapter->on_disconnect(); };
  m.tcp.after_replies = [&m] { m.adapter->raise_events(); };
  mb_transport_t* transport = mb_tcp_init(&m.tcp);
  mb_slave_cfg_t slave{unit_id, kSlavePriority, kSlaveStackSize, &m.iomap};
  slave.clock = &clock;
  if (transport == nullptr || mb_slave_init(&slave, transport) == nullptr) {
    mb_tcp_free(transport);
    vx_log(LOG_TYPE_ERROR, "Modbus adapter: server engine could not start\n");
    return nullptr;
  }
  // Announced once the server runs: the responder keeps the record for the
  // process.
  m.service = {kServiceType, port, m.ifname.c_str(), "model-port", m.model_port.c_str(), "model-path", kModelPath};
  mdns_start(&m.service);
  g_started.store(shell.release());
  return &m.handle;
}
