// The Modbus adapter's process-wide start: images, register table, the
// server engine on the process's core port, and the mDNS announcement.
#include "adapters/modbus/modbus.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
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

// Process-wide; started by the host link thread only. Never destroyed: the
// engine's thread uses it until the process ends.
struct ModbusShell {
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx::ProcessCorePort port{&handle};
  std::unique_ptr<vx::modbus::Adapter> adapter;
  mb_iomap_t iomap;
  std::string model_port;
  std::string ifname;
  mdns_service_t service{};
  mb_tcp_cfg_t tcp;
  bool started = false;
};

vx::rpc::KeepAlive g_keep_alive = mb::kDefaultKeepAlive;  // set at start-up, before any activation

ModbusShell& the_shell() {
  static ModbusShell* const instance = new ModbusShell;
  return *instance;
}

// The model web endpoint's port as the core was started with it
// (VEXA_HTTP_PORT, which start-up has already checked), else 8080.
std::string model_port_setting() {
  const char* text = std::getenv("VEXA_HTTP_PORT");
  if (text != nullptr && *text != '\0') {
    uint32_t port = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, port);
    if (ec == std::errc() && ptr == end && port >= 1 && port <= 65535) return std::to_string(port);
  }
  return "8080";
}

}  // namespace

void vx_modbus_configure(const vx::rpc::KeepAlive& keep_alive) { g_keep_alive = keep_alive; }

vx_adapter_t* vx_modbus_start(vx_device_t* device, const vx_busconf_t* config) {
  ModbusShell& m = the_shell();
  if (m.started) return &m.handle;  // one server per process, serving the first map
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
  const uint8_t unit_id = modbus->unit_id != 0 ? modbus->unit_id : kDefaultUnitId;

  m.model_port = model_port_setting();
  m.ifname = vx_core_interface_name();
  m.service = {kServiceType, port, m.ifname.c_str(), "model-port", m.model_port.c_str(), "model-path", kModelPath};
  mdns_start(&m.service);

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
  m.tcp.keep_alive = g_keep_alive;
  m.tcp.on_connect = [&m](bool) { m.adapter->on_connect(); };
  m.tcp.on_disconnect = [&m](bool) { m.adapter->on_disconnect(); };
  mb_transport_t* transport = mb_tcp_init(&m.tcp);
  const mb_slave_cfg_t slave{unit_id, kSlavePriority, kSlaveStackSize, &m.iomap};
  if (transport == nullptr || mb_slave_init(&slave, transport) == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Modbus adapter: server engine could not start\n");
    return nullptr;
  }
  m.started = true;
  return &m.handle;
}
