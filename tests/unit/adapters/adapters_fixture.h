// A fresh model (and fresh mock images) for every test, with the log captured.
#pragma once

#include <gtest/gtest.h>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "model/vx_config.h"
#include "tests/support/model_fixture.h"

namespace vexa::test {

inline void reset_adapters() {
  vx::core().set_notifier(nullptr);
  vx::adapters_reset_for_tests();
}

class AdaptersTest : public FreshModelTest<reset_adapters> {
 protected:
  // Device "dev": slot 0 with 12 input bits / 2 inputs, 16 output bits /
  // 1 output and one 16-bit parameter; slot 1 with 8 input bits / 1 input.
  static void add_device(bool web = false, uint16_t param_offset = 0) {
    const vx_device_cfg_t d = device_cfg(2, "dev", web);
    ASSERT_EQ(vx_add_device(&d), 0);
    const vx_slot_cfg_t s0 = slot_cfg(12, 16, 2, 1, 1);
    const vx_slot_cfg_t s1 = slot_cfg(8, 0, 1, 0, 0);
    ASSERT_EQ(vx_add_slot(0, &s0), 0);
    ASSERT_EQ(vx_add_slot(1, &s1), 0);
    const vx_param_t p = param("p", VX_DTYPE_UINT16, 16, param_offset, {0x34, 0x12});
    ASSERT_EQ(vx_add_param(0, 0, &p), 0);
    LogCapture::take();
  }
};

}  // namespace vexa::test
