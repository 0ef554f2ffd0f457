#include "adapters/mock/vx_mock.h"

#include "core/vx_core.h"
#include "model/vx_print.h"
#include "platform/plat.h"

namespace {

constexpr uint32_t kPriority = 5;
constexpr size_t kStackSize = 2048;
constexpr uint32_t kPeriodUs = 4000;
constexpr uint8_t kOutputFill = 0x55;
constexpr uint8_t kInputFill = 0xAA;

// Process-wide; started by the host link thread only. Never destroyed: the
// thread and the timer run until the process ends.
struct Mock {
  plat_sem_t tick = nullptr;
  plat_thread_t thread = nullptr;
  plat_timer_t timer = nullptr;
  bool have_handle = false;
  vx_adapter_t handle;
  vx_adapter_images_t images;
};

Mock& mock() {
  static Mock* const instance = new Mock;
  return *instance;
}

// Timer callback: keep it short.
void on_timer(plat_timer_t, void* tick) { plat_sem_signal(static_cast<plat_sem_t>(tick)); }

[[noreturn]] void mock_loop(void* tick) {
  for (;;) {
    plat_sem_wait(static_cast<plat_sem_t>(tick), PLAT_WAIT_FOREVER);
    vx_core_signal_new_outputs();
    vx_core_request_inputs();
  }
}

}  // namespace

vx_adapter_t* vx_mock_start(vx_device_t* /*device*/, const vx_busconf_t* /*config*/) {
  vx_print("Starting mock adapter\n");
  Mock& m = mock();
  if (m.have_handle) return &m.handle;  // the thread exists: started before

  // Each piece once per process; a start that failed half-way (memory)
  // resumes where it stopped.
  if (m.tick == nullptr && (m.tick = plat_sem_create(0)) == nullptr) return nullptr;
  if (m.thread == nullptr && (m.thread = plat_thread_create("mock", kPriority, kStackSize, mock_loop, m.tick)) == nullptr) {
    return nullptr;
  }
  if (m.timer == nullptr) {
    if ((m.timer = plat_timer_create(kPeriodUs, on_timer, m.tick, false)) == nullptr) return nullptr;
    plat_timer_start(m.timer);
  }
  vx_adapter_images_create(&m.handle, &m.images, kInputFill, kOutputFill);
  m.handle.on_host_lost = nullptr;
  m.have_handle = true;
  return &m.handle;
}

namespace vx {
void mock_reset_for_tests() { mock().have_handle = false; }
}  // namespace vx
