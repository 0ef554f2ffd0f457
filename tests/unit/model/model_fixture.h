// A fresh model for every test, with the log captured.
#pragma once

#include <gtest/gtest.h>

#include "core/vx_core.h"
#include "model/vx_config.h"
#include "tests/unit/model/model_test_support.h"

namespace vexa::test {

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { fresh(); }

  static void fresh() {
    vx::model_reset_for_tests();
    vx_core_clear_status(VX_STATUS_CONNECTED);
    vx::core().set_event_mask(0);
    vx::core().take_events();
    LogCapture::take();
  }

  LogCapture log_;
};

}  // namespace vexa::test
