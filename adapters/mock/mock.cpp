#include "adapters/mock/vx_mock.h"

#include "adapters/core_port.h"
#include "adapters/mock/mock_engine.h"
#include "model/vx_print.h"
#include "platform/plat.h"
#include "platform/plat_clock.h"

namespace {

// Process-wide; started by the host link thread only. Never destroyed: the
// shell's thread and timer run until the process ends.
struct Mock {
  explicit Mock(vexa::plat::Clock& clock) : shell(clock, port) {}
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx::ProcessCorePort port{&handle};
  vx::mock::Shell shell;
  bool have_handle = false;
};

vexa::plat::Clock* g_clock = nullptr;  // the real clock unless a test chose one

Mock& the_mock() {
  static Mock* const instance = new Mock(g_clock != nullptr ? *g_clock : vexa::plat::RealClock::instance());
  return *instance;
}

}  // namespace

vx_adapter_t* vx_mock_start(vx_device_t* /*device*/, const vx_busconf_t* /*config*/) {
  vx_print("Starting mock adapter\n");
  Mock& m = the_mock();
  if (m.have_handle) return &m.handle;  // the thread exists: started before
  if (!m.shell.start()) return nullptr;
  vx_adapter_images_create(&m.handle, &m.images, vx::mock::kInputFill, vx::mock::kOutputFill);
  m.handle.on_host_lost = nullptr;
  m.have_handle = true;
  return &m.handle;
}

namespace vx {
void mock_reset_for_tests() { the_mock().have_handle = false; }
void mock_use_clock_for_tests(vexa::plat::Clock& clock) { g_clock = &clock; }
}  // namespace vx
