// The EtherNet/IP shell: the stack and the adapter on one thread, paced by a
// 10 ms pass and woken as well by the sockets and the stack's deadlines (so
// that productions hold RPIs far below 10 ms).
#include "adapters/ethernetip/ethernetip.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <variant>

#include "adapters/core_port.h"
#include "adapters/ethernetip/ethernetip_adapter.h"
#include "adapters/ethernetip/ethernetip_bridge.h"
#include "core/vx_core.h"
#include "model/vx_images.h"
#include "model/vx_model.h"
#include "platform/plat.h"
#include "platform/plat_net.h"
#include "services/net_settings.h"
#include "stacks/enip/enip_shell.h"
#include "stacks/enip/enip_stack.h"

namespace {

// Time-critical: class-1 productions at RPIs of a few milliseconds must not
// wait behind ordinary threads.
constexpr uint32_t kThreadPriority = 15;
constexpr size_t kThreadStackSize = 5120;
constexpr uint64_t kPassNs = 10'000'000;  // the stack's pass: 10 ms
constexpr uint32_t kResetPauseMs = 50;

// The adapter's state, behind its handle's context; used by "ethernet_ip"
// until the process ends (there is no stop).
struct EnipProcess {
  EnipProcess(const vx_adapter_settings_t& s, vexa::plat::Clock& c)
      : settings(s.ethernetip), interface_name(s.interface_name), clock(c) {
    handle.context = this;
  }
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx::ProcessCorePort port{&handle};
  vx::ethernetip::Bridge bridge;
  std::unique_ptr<enip::Stack> stack;
  std::unique_ptr<enip::Shell> shell;
  std::unique_ptr<vx::ethernetip::Adapter> adapter;
  const vx_ethernetip_settings_t settings;
  const std::string interface_name;
  vexa::plat::Clock& clock;
};

// The adapter once started (once per process; by the host link thread).
std::atomic<EnipProcess*> g_started{nullptr};

// A draw from the system's random source: connection ids that nobody can
// guess and that differ from one start to the next. getrandom blocks only
// until the kernel's pool is first initialised, early at boot.
uint32_t random_u32() {
  uint32_t value = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno != EINTR) break;
  }
  // No random source (a kernel without getrandom): the connection ids fall
  // back to the unique id and a counter.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) vx_log(LOG_TYPE_ERROR, "EtherNet/IP: no random source for connection ids\n");
  return 0;
}

// The bytes an assembly is, in the handle's images or the parameter image.
std::span<uint8_t> assembly_bytes(EnipProcess& p, const vx::ethernetip::AssemblyPlan& spec) {
  using vx::ethernetip::AssemblyData;
  switch (spec.data) {
    case AssemblyData::kInputData:
      return std::span<uint8_t>(p.images.inputs).first(std::min<size_t>(spec.length, p.images.inputs.size()));
    case AssemblyData::kOutputData:
      return std::span<uint8_t>(p.images.outputs).first(std::min<size_t>(spec.length, p.images.outputs.size()));
    case AssemblyData::kParamData: {
      std::span<uint8_t> bytes;
      vx_core_with_param_image([&](std::span<uint8_t> image) {
        if (image.size() > 2) bytes = image.subspan(2, std::min<size_t>(spec.length, image.size() - 2));
      });
      return bytes;
    }
    case AssemblyData::kNone:
      break;
  }
  return {};
}

void run(void* arg) {
  EnipProcess& p = *static_cast<EnipProcess*>(arg);
  vx::ethernetip::Adapter& adapter = *p.adapter;
  adapter.log_network_wait();
  const auto unique_id = static_cast<uint16_t>(random_u32());
  adapter.log_unique_connection_id(unique_id);
  p.stack->set_id_source(random_u32);
  const uint64_t start = p.clock.now_ns();
  if (p.stack->init(unique_id, start) != 0) vx::ethernetip::Adapter::log_failure(vx::ethernetip::StackFailure::kStackInit);

  enip::Objects& objects = p.stack->objects();
  objects.identity = adapter.identity();
  enip::set_extended_device_status(objects.identity, 3);  // no I/O connection yet
  const std::optional<plat_netif_info> netif = plat_netif_find(p.interface_name);
  const std::string ifname = netif ? netif->name : p.interface_name;
  if (netif) std::copy(std::begin(netif->mac), std::end(netif->mac), objects.link.mac.begin());
  objects.tcpip.host_name = plat_hostname();
  if (netif && netif->ipv4 != 0) {
    objects.tcpip.ip = netif->ipv4;
    objects.tcpip.netmask = netif->netmask;
    objects.tcpip.gateway = netif->gateway;
    objects.tcpip.name_server = vx::ethernetip::Adapter::start_name_server();
    p.stack->set_interface(netif->ipv4, netif->netmask);
  } else {
    vx::ethernetip::Adapter::log_failure(vx::ethernetip::StackFailure::kNetworkInterface);
  }
  objects.tcpip.config_control = vx::ethernetip::Adapter::start_config_control();
  adapter.load_nv_data();

  std::string error;
  p.shell = enip::Shell::open(
      *p.stack, {vexa::plat::kIpv4Any, p.settings.encap_port, p.settings.io_port, ifname, &p.clock}, &error);
  if (p.shell == nullptr) {
    vx::ethernetip::Adapter::log_failure(vx::ethernetip::StackFailure::kNetworkHandlerInit);
    vx_log(LOG_TYPE_ERROR, "EtherNet/IP: %s\n", error.c_str());
  } else {
    enip::Shell* shell = p.shell.get();
    p.bridge.set_dscp_target(
        [shell](uint8_t explicit_dscp, uint8_t io_dscp) { shell->set_dscp(explicit_dscp, io_dscp); });
    p.bridge.apply_qos();
  }
  adapter.log_configuration();
  adapter.log_waiting();

  uint64_t next_pass = p.clock.now_ns() + kPassNs;
  for (;;) {
    if (p.shell != nullptr) {
      const bool reached = p.shell->pass(next_pass);
      // The pass has sent what the stack returned: now the host may hear of
      // what its exchanges changed.
      adapter.raise_events();
      if (!reached) continue;  // woken early: a socket or a deadline
    } else {
      plat_usleep(static_cast<uint32_t>(kPassNs / 1000));
    }
    const uint64_t now = p.clock.now_ns();
    next_pass += kPassNs;
    if (next_pass <= now) next_pass = now + kPassNs;  // missed passes are skipped
    if (adapter.pass_done()) plat_usleep(kResetPauseMs * 1000);
  }
}

}  // namespace

vx_adapter_t* vx_ethernetip_start(vx_device_t* device, const vx_busconf_t* config,
                                  const vx_adapter_settings_t& settings, vexa::plat::Clock& clock) {
  if (EnipProcess* started = g_started.load()) return &started->handle;
  vx_log(LOG_TYPE_INFO, "Starting EtherNet/IP adapter\n");
  const auto* enip_config = config != nullptr ? std::get_if<vx_ethernetip_config_t>(&config->member) : nullptr;
  if (device == nullptr || enip_config == nullptr) {
    vx_log(LOG_TYPE_ERROR, "EtherNet/IP adapter needs an EtherNet/IP bus configuration\n");
    return nullptr;
  }
  auto process = std::make_unique<EnipProcess>(settings, clock);
  EnipProcess& p = *process;
  const vx_image_sizes_t in = vx_core_input_sizes();
  const vx_image_sizes_t out = vx_core_output_sizes();
  vx_adapter_images_create(&p.handle, &p.images, 0, 0);
  p.handle.on_host_lost = nullptr;
  p.stack = std::make_unique<enip::Stack>(p.bridge);
  p.bridge.set_stack(p.stack.get());
  p.adapter = std::make_unique<vx::ethernetip::Adapter>(
      *device, *enip_config, p.port, p.bridge, vx::ethernetip::ImageLayout{in.data, out.data, out.whole},
      p.settings.qos_file);
  if (!p.adapter->assembly_ids_valid()) return nullptr;  // logged, naming the ids
  p.bridge.set_adapter(p.adapter.get(),
                       [&p](const vx::ethernetip::AssemblyPlan& plan) { return assembly_bytes(p, plan); });
  if (plat_thread_create("ethernet_ip", kThreadPriority, kThreadStackSize, run, &p) == nullptr) {
    vx_log(LOG_TYPE_ERROR, "EtherNet/IP: cannot start the thread\n");
    return nullptr;
  }
  g_started.store(process.release());
  return &p.handle;
}
