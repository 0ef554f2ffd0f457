// Internal to vexa_model: the process-wide state of the device model, kept in
// one place. Other modules use the operations of vx_config.h and vx_images.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "model/vx_images.h"
#include "model/vx_model.h"

namespace vx::model_detail {

struct ModelState {
  // Changed only on the host link thread, and only before activation; the
  // adapters read the tree after activation, whose setting of CONFIGURED (an
  // atomic read-modify-write) orders the tree before their reads.
  std::unique_ptr<vx_device_t> device;
  std::unique_ptr<vx_busconf_t> busconf;

  // Entries over all slots of the stored device, kept by vx_add_slot (which
  // bounds each by kMaxDeviceEntries); zeroed with every new device.
  struct Totals {
    uint32_t inputs = 0;
    uint32_t outputs = 0;
    uint32_t params = 0;
  } totals;

  // Image sizes, whole in the low and data area in the high 16 bits, so that
  // a reader always sees a pair computed together.
  std::atomic<uint32_t> input_sizes{0};
  std::atomic<uint32_t> output_sizes{0};

  std::mutex input_mutex;   // the active adapter's input image
  std::mutex output_mutex;  // the active adapter's output image
  // The active adapter's images: inputs under input_mutex, outputs under
  // output_mutex; set under both.
  vx_image_buffers_t buffers;
  std::mutex param_mutex;   // param_image and its contents
  std::vector<uint8_t> param_image;  // empty: no parameter image
};

// The most input signals, output signals and parameters a device may hold,
// each counted over all its slots: the image sizes and the parameter image's
// size field are 16-bit values.
inline constexpr uint32_t kMaxDeviceEntries = 0xFFFF;

ModelState& state();

}  // namespace vx::model_detail
