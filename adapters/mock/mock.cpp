#include "adapters/mock/vx_mock.h"

#include <atomic>

#include "adapters/core_port.h"
#include "adapters/mock/mock_engine.h"
#include "model/vx_print.h"
#include "platform/plat.h"
#include "platform/plat_clock.h"

namespace {

// The mock's state, behind its handle's context. Created by the first start
// on that start's clock and kept for the process: the shell's thread and
// timer run until the process ends.
struct Mock {
  explicit Mock(vexa::plat::Clock& clock) : shell(clock, port) { handle.context = this; }
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx::ProcessCorePort port{&handle};
  vx::mock::Shell shell;
  bool have_handle = false;
};

// The one mock of the process (its thread exists once), started by the host
// link thread only.
std::atomic<Mock*> g_mock{nullptr};

}  // namespace

vx_adapter_t* vx_mock_start(vx_device_t* /*device*/, const vx_busconf_t* /*config*/,
                            const vx_adapter_settings_t& /*settings*/, vexa::plat::Clock& clock) {
  vx_print("Starting mock adapter\n");
  Mock* m = g_mock.load();
  if (m == nullptr) {
    m = new Mock(clock);
    g_mock.store(m);
  }
  if (m->have_handle) return &m->handle;  // the thread exists: started before
  if (!m->shell.start()) return nullptr;
  vx_adapter_images_create(&m->handle, &m->images, vx::mock::kInputFill, vx::mock::kOutputFill);
  m->handle.on_host_lost = nullptr;
  m->have_handle = true;
  return &m->handle;
}

namespace vx {
void mock_reset_for_tests() {
  if (Mock* m = g_mock.load()) m->have_handle = false;
}
}  // namespace vx
