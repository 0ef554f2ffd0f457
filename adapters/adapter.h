// The handle of the active fieldbus adapter, the start-operation table that
// activation dispatches through, and the alarm dispatch.
//
// Writing an adapter
// ------------------
// - Start operation: vx_adapter_start_fn. It runs on the host link thread
//   during activation, after the image sizes are final and the parameter
//   image exists with its defaults. It gets everything it needs as
//   arguments: the device, the bus configuration, the process's settings
//   (adapters/adapter_settings.h: interface, the bus's own settings) and
//   the clock its engines and shells keep time on; it reads no environment
//   and no process-wide setting. It returns the handle, or nullptr when
//   configuring or starting failed (after logging its own reason). Its
//   state lives behind the handle's context.
// - Telling the host: the events an exchange with the bus peer raises (new
//   outputs, inputs requested, parameters marked written) reach the core
//   after the reply to that peer has gone out, so that a reply never waits
//   on the host link: the engine keeps them pending and the shell raises
//   them once it has sent the reply. (A parameter write that carries its
//   value, whose result is the reply, stores and marks it at once.)
// - Images: allocate both with vx_adapter_images_create() (or by hand with
//   exactly vx_core_input_sizes().whole / vx_core_output_sizes().whole bytes
//   and set input_size / output_size to match). The core copies only within
//   input_size / output_size.
// - Reaching the core: through a vx::CorePort (adapters/core_port.h;
//   vx::ProcessCorePort in the process), which copies images under their
//   locks and forwards parameters, RUNNING, data events, messages and
//   errors. See adapters/README.md for the shape of an adapter.
// - Locks (model/vx_images.h): the host copies whole images under one lock
//   per image. Code that touches the images directly instead of through the
//   port takes the same lock around every access, and keeps it short (a
//   memcpy, no waiting, no core calls that notify the host):
//     { std::lock_guard lock(vx_core_input_lock());  read  handle->inputs  }
//     { std::lock_guard lock(vx_core_output_lock()); write handle->outputs }
//   Parameters: vx_core_param_read / vx_core_param_write take
//   vx_core_param_lock() themselves; direct accesses of the parameter image
//   go through vx_core_with_param_image(), which runs them under that lock
//   (call no parameter operation from inside it).
// - Every offset taken from the device tree (a signal's frame_offset, a
//   status offset) comes from the host unchecked: test it against your image
//   size before use.
// - Register the start operation (and the alarm operations, where the bus
//   has them) in the table of adapters/adapter.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "adapters/adapter_settings.h"
#include "platform/plat_clock.h"

struct vx_device_t;
struct vx_busconf_t;
struct vx_alarm_t;

struct vx_adapter_t {
  uint8_t* inputs = nullptr;   // whole input image (data area and status bytes)
  uint8_t* outputs = nullptr;  // whole output image
  // Called on the host link thread with the handle's context and 1 when the
  // host is lost while CONNECTED is set; may be absent.
  void (*on_host_lost)(void* context, int32_t lost) = nullptr;
  // Our own members: the bytes allocated at inputs and outputs.
  uint16_t input_size = 0;
  uint16_t output_size = 0;
  // The adapter's own state, handed to its hooks, so that an adapter needs
  // no process-wide variables of its own to answer them.
  void* context = nullptr;
};

// Storage for the two images of a handle; lives as long as the handle.
struct vx_adapter_images_t {
  std::vector<uint8_t> inputs;
  std::vector<uint8_t> outputs;
};

// Allocates both images with the sizes activation computed (whole sizes),
// fills them with the given bytes and points the handle at them.
void vx_adapter_images_create(vx_adapter_t* handle, vx_adapter_images_t* images, uint8_t input_fill,
                              uint8_t output_fill);

// The active adapter, or nullptr before activation. Setting it also points
// the host's image copies (model/vx_images.h) at its images.
vx_adapter_t* vx_core_adapter();
void vx_core_set_adapter(vx_adapter_t* adapter);

// Takes the stored device and the stored bus configuration (nullptr when
// the host added none); both stay valid and unchanged for the process, as do
// `settings` and `clock`.
using vx_adapter_start_fn = vx_adapter_t* (*)(vx_device_t* device, const vx_busconf_t* config,
                                              const vx_adapter_settings_t& settings, vexa::plat::Clock& clock);
// Alarm operation of an adapter; `alarm` is nullptr for CC-Link's removal.
using vx_adapter_alarm_fn = int32_t (*)(uint16_t slot_index, const vx_alarm_t* alarm);

enum vx_alarm_policy_t : uint8_t {
  VX_ALARMS_REFUSED_SILENTLY,  // -1 after the INFO line only (Mock, Modbus)
  VX_ALARMS_BY_ADAPTER,        // the adapter's operation; -1 while it is not running (Profinet, CC-Link)
  VX_ALARMS_NOT_SUPPORTED,     // -1 with the "not supported by adapter" line (EtherNet/IP)
};

// One entry per bus type that has an adapter.
struct vx_adapter_entry_t {
  int32_t bustype;
  const char* start_line;       // logged at INFO before the start
  vx_adapter_start_fn start;
  bool needs_busconf;           // not started without a stored bus configuration
  vx_alarm_policy_t alarms;
  vx_adapter_alarm_fn add_alarm;
  vx_adapter_alarm_fn remove_alarm;
};

// The entry for `bustype`, or nullptr (EtherCAT and unknown types).
const vx_adapter_entry_t* vx_adapter_entry(int32_t bustype);

// Alarm dispatch (core service methods 21, 22): "Add alarm\n" / "Remove
// alarm\n" at INFO, then by the stored device's bus type; -1 without a device.
int32_t vx_add_alarm(uint16_t slot_index, const vx_alarm_t* alarm);
int32_t vx_remove_alarm(uint16_t slot_index, const vx_alarm_t* alarm);

namespace vx {
// Tests and fuzz targets only: vx::model_reset_for_tests() and, beyond it,
// makes the next mock start build fresh images (its thread and timer stay).
void adapters_reset_for_tests();
}  // namespace vx
