// Activation: sizes, parameter image, the adapter's start, CONFIGURED.
#include <algorithm>
#include <optional>
#include <string>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "adapters/vx_activate.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "platform/plat.h"
#include "rpc/message_limits.h"

void (*vx_webserver_start_hook)() = nullptr;

namespace {

// Set at start-up, before the host link runs; read by activation only.
vx_adapter_settings_t g_settings;
vexa::plat::Clock* g_clock = nullptr;

// PROFINET and EtherNet/IP work on the network interface named on the
// command line. Without one, or with one this machine lacks, they start all
// the same and fail later in ways that do not say why: one line says it first.
void check_interface(int32_t bustype) {
  const char* bus = bustype == VX_BUSTYPE_PROFINET     ? "PROFINET"
                    : bustype == VX_BUSTYPE_ETHERNETIP ? "EtherNet/IP"
                                                       : nullptr;
  if (bus == nullptr) return;
  const std::string& names = g_settings.interface_name;
  if (names.empty()) {
    vx_log(LOG_TYPE_ERROR,
           "%s needs a network interface: start vexa-core with its name, e.g. \"vexa-core eth0\" "
           "(\"vexa-core lo\" for this machine only)\n",
           bus);
    return;
  }
  for (size_t start = 0; start <= names.size();) {
    const size_t comma = std::min(names.find(',', start), names.size());
    const std::string name = names.substr(start, comma - start);
    const std::optional<plat_netif_info> info = plat_netif_find(name);
    if (!info) {
      vx_log(LOG_TYPE_ERROR, "%s: this machine has no network interface \"%s\" (\"ip link\" lists them)\n", bus,
             name.c_str());
    } else if (bustype == VX_BUSTYPE_ETHERNETIP && info->ipv4 == 0) {
      vx_log(LOG_TYPE_ERROR, "EtherNet/IP: network interface \"%s\" has no IPv4 address\n", name.c_str());
    }
    start = comma + 1;
  }
}

// Step 4: the adapter of the stored bus type, or nullptr.
vx_adapter_t* start_adapter(vx_device_t* device) {
  const vx_adapter_entry_t* entry = vx_adapter_entry(device->bustype);
  if (entry == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Adapter type %d not supported\n", static_cast<int>(device->bustype));
    return nullptr;
  }
  vx_log(LOG_TYPE_INFO, "%s", entry->start_line);
  const vx_busconf_t* config = vx_stored_busconf();
  if (entry->needs_busconf && config == nullptr) return nullptr;
  check_interface(device->bustype);
  return entry->start(device, config, g_settings, g_clock != nullptr ? *g_clock : vexa::plat::RealClock::instance());
}

// The host moves each image whole in one message: an image the message
// cannot carry could never be exchanged. Counted in full width, so that a
// device whose 16-bit sizes wrap is refused as well.
bool images_fit_the_host_link(const vx_device_t* device) {
  constexpr size_t kLimit = vx::rpc::kMaxImageBytes;
  const size_t input_bytes = vx_device_image_bytes(device, VX_DIRECTION_INPUT);
  const size_t output_bytes = vx_device_image_bytes(device, VX_DIRECTION_OUTPUT);
  if (input_bytes > kLimit) {
    vx_log(LOG_TYPE_ERROR, "Input image too large for the host link (%zu bytes, at most %zu)\n", input_bytes, kLimit);
  }
  if (output_bytes > kLimit) {
    vx_log(LOG_TYPE_ERROR, "Output image too large for the host link (%zu bytes, at most %zu)\n", output_bytes, kLimit);
  }
  return input_bytes <= kLimit && output_bytes <= kLimit;
}

}  // namespace

void vx_activation_configure(const vx_adapter_settings_t& settings, vexa::plat::Clock* clock) {
  g_settings = settings;
  g_clock = clock;
}

void vx_activate_config() {
  vx_log(LOG_TYPE_INFO, "Activate configuration\n");
  vx_device_t* device = vx_stored_device();
  if (device == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Activation failed - no device config \n");
    return;
  }
  if (vx_core_is_configured()) {
    vx_log(LOG_TYPE_WARN, "Configuration already activated\n");
    return;
  }

  vx_image_sizes_compute(device);
  if (!images_fit_the_host_link(device)) {
    vx_log(LOG_TYPE_ERROR, "Failed to configure adapter\n");
    return;
  }
  std::vector<uint8_t> param_image = vx_param_image_create(device);
  if (!param_image.empty() && vx_param_defaults_init(param_image, device) != 0) {
    vx_log(LOG_TYPE_ERROR, "Failed to init default parameters\n");
  }
  vx_core_set_param_image(std::move(param_image));

  vx_adapter_t* adapter = start_adapter(device);
  if (adapter == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Failed to configure adapter\n");
    return;
  }
  vx_core_set_adapter(adapter);
  vx_core_set_status(VX_STATUS_CONFIGURED);
  vx_log(LOG_TYPE_INFO, "Configuration activated\n");
  if (device->webserver_enabled) {
    vx_log(LOG_TYPE_INFO, "Start webserver\n");
    if (vx_webserver_start_hook != nullptr) vx_webserver_start_hook();
  }
}
