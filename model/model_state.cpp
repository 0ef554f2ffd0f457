#include "model/model_state.h"

#include "core/vx_core.h"
#include "model/vx_config.h"
#include "model/vx_images.h"

namespace vx::model_detail {

ModelState& state() {
  // Never destroyed: adapter threads may still use the images and locks while
  // the process exits.
  static ModelState* const instance = new ModelState;
  return *instance;
}

}  // namespace vx::model_detail

namespace vx {

void model_reset_for_tests() {
  auto& s = model_detail::state();
  vx_core_set_image_buffers({});
  vx_core_clear_status(VX_STATUS_CONFIGURED | VX_STATUS_RUNNING);
  {
    std::scoped_lock lock(s.input_mutex, s.output_mutex, s.param_mutex);
    s.param_image.clear();
    s.param_image.shrink_to_fit();
  }
  s.input_sizes.store(0);
  s.output_sizes.store(0);
  s.busconf.reset();
  s.device.reset();
  s.totals = {};
}

}  // namespace vx
