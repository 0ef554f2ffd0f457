// The start-operation table and the alarm dispatch.
#include "adapters/adapter.h"

#include <algorithm>
#include <atomic>

#include "adapters/cclink/cclink.h"
#include "adapters/ethernetip/ethernetip.h"
#include "adapters/mock/vx_mock.h"
#include "adapters/modbus/modbus.h"
#include "adapters/profinet/profinet.h"
#include "core/vx_core.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "platform/plat.h"

namespace {

// One row per bus type, searched in order by vx_adapter_entry, so only the first row for a bus
// type is ever found. Mock is the only row started without a stored bus configuration, and only
// the two BY_ADAPTER rows carry alarm operations; the policy column decides whether those are
// looked at.
constexpr vx_adapter_entry_t kAdapters[] = {
    {VX_BUSTYPE_MOCK, "Start mock adapter\n", vx_mock_start, false, VX_ALARMS_REFUSED_SILENTLY, nullptr, nullptr},
    {VX_BUSTYPE_PROFINET, "Start profinet\n", vx_profinet_start, true, VX_ALARMS_BY_ADAPTER, vx_profinet_add_alarm,
     vx_profinet_remove_alarm},
    {VX_BUSTYPE_ETHERNETIP, "Start EtherNet/IP adapter\n", vx_ethernetip_start, true, VX_ALARMS_NOT_SUPPORTED, nullptr,
     nullptr},
    {VX_BUSTYPE_MODBUS, "Start Modbus adapter\n", vx_modbus_start, true, VX_ALARMS_REFUSED_SILENTLY, nullptr, nullptr},
    {VX_BUSTYPE_CCLINK, "Start CC-Link adapter\n", vx_cclink_start, true, VX_ALARMS_BY_ADAPTER, vx_cclink_add_alarm,
     vx_cclink_remove_alarm},
};

// Shared by add and remove. The INFO line comes first, even when no device is stored. A bus type
// with no row gets the NOT_SUPPORTED policy, so it logs the same error line as EtherNet/IP.
int32_t dispatch_alarm(bool add, uint16_t slot_index, const vx_alarm_t* alarm) {
  vx_log(LOG_TYPE_INFO, add ? "Add alarm\n" : "Remove alarm\n");
  const vx_device_t* device = vx_stored_device();
  if (device == nullptr) return -1;
  const vx_adapter_entry_t* entry = vx_adapter_entry(device->bustype);
  const vx_alarm_policy_t policy = entry != nullptr ? entry->alarms : VX_ALARMS_NOT_SUPPORTED;
  switch (policy) {
    case VX_ALARMS_REFUSED_SILENTLY:
      return -1;
    case VX_ALARMS_BY_ADAPTER: {
      const vx_adapter_alarm_fn op = add ? entry->add_alarm : entry->remove_alarm;
      // Before activation has stored a handle and set CONFIGURED, the adapter's operation is not
      // called and the result is -1, without the error line.
      if (op == nullptr || vx_core_adapter() == nullptr || !vx_core_is_configured()) return -1;
      return op(slot_index, alarm);
    }
    case VX_ALARMS_NOT_SUPPORTED:
      // Leaves the switch for the shared "not supported" line below.
      break;
  }
  vx_log(LOG_TYPE_ERROR, add ? "Add alarm not supported by adapter \n" : "Remove alarm not supported by adapter \n");
  return -1;
}

}  // namespace

namespace {
// Written on activation through an atomic store and read through an atomic load, so a reader on
// another thread sees either nullptr or a pointer stored after its handle was filled in.
std::atomic<vx_adapter_t*> g_adapter{nullptr};
}  // namespace

vx_adapter_t* vx_core_adapter() { return g_adapter.load(); }

// Clearing with nullptr hands the core a default vx_image_buffers_t, so its image copies no longer
// point at a dropped adapter's images.
void vx_core_set_adapter(vx_adapter_t* adapter) {
  g_adapter.store(adapter);
  vx_image_buffers_t buffers;
  if (adapter != nullptr) buffers = {adapter->inputs, adapter->input_size, adapter->outputs, adapter->output_size};
  vx_core_set_image_buffers(buffers);
}

const vx_adapter_entry_t* vx_adapter_entry(int32_t bustype) {
  const auto* it = std::find_if(std::begin(kAdapters), std::end(kAdapters),
                                [bustype](const vx_adapter_entry_t& e) { return e.bustype == bustype; });
  return it != std::end(kAdapters) ? it : nullptr;
}

// assign may reallocate the vectors, so the handle's pointers are taken only after both are sized.
// They stay valid only while `images` lives and is not resized. Both sizes are the whole sizes:
// data plus status bytes.
void vx_adapter_images_create(vx_adapter_t* handle, vx_adapter_images_t* images, uint8_t input_fill,
                              uint8_t output_fill) {
  const uint16_t in = vx_core_input_sizes().whole;
  const uint16_t out = vx_core_output_sizes().whole;
  images->inputs.assign(in, input_fill);
  images->outputs.assign(out, output_fill);
  handle->inputs = images->inputs.data();
  handle->outputs = images->outputs.data();
  handle->input_size = in;
  handle->output_size = out;
}

int32_t vx_add_alarm(uint16_t slot_index, const vx_alarm_t* alarm) { return dispatch_alarm(true, slot_index, alarm); }

int32_t vx_remove_alarm(uint16_t slot_index, const vx_alarm_t* alarm) {
  return dispatch_alarm(false, slot_index, alarm);
}

namespace vx {
void adapters_reset_for_tests() {
  // The handle is cleared first, so the core drops its pointers to the mock images before the
  // model and the mock are reset.
  vx_core_set_adapter(nullptr);
  model_reset_for_tests();
  mock_reset_for_tests();
}
}  // namespace vx
