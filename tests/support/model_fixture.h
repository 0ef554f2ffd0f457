// Test fixtures over the process-wide device model: every test starts and
// ends with a fresh model and core, and captures the log.
#pragma once

#include <gtest/gtest.h>

#include "core/vx_core.h"
#include "model/vx_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_records.h"

namespace vexa::test {

// `Reset` puts the model (and whatever the tests build on it) back to its
// start; the fixture then clears the connected bit, the event mask, the
// pending events and the captured log.
template <void (*Reset)()>
class FreshModelTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { fresh(); }

  static void fresh() {
    Reset();
    vx_core_clear_status(VX_STATUS_CONNECTED);
    vx::core().set_event_mask(0);
    vx::core().take_events();
    LogCapture::take();
  }

  LogCapture log_;
};

// A fresh model for every test, with the log captured.
using ModelTest = FreshModelTest<vx::model_reset_for_tests>;

}  // namespace vexa::test
