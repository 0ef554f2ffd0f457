// Feeds arbitrary bytes, as a host would send them, through the host link as
// vexa-core runs it (vx::HostLink: framing, the arbitrator, the server, the
// core service and the connection loop's reactions), with notifications going
// back over the same link. A fresh model per input; the mock adapter's timer
// runs on a clock that never moves, so no other thread runs and the same
// input always takes the same path.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "adapters/adapter.h"
#include "adapters/mock/vx_mock.h"
#include "adapters/vx_activate.h"
#include "app/link.h"
#include "core/vx_core.h"
#include "platform/plat_clock.h"
#include "rpc/frame.h"

namespace {

using namespace vx::rpc;

class InputStream final : public ByteStream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Status read_exact(uint8_t* out, size_t n) override {
    if (n > size_ - pos_) {
      pos_ = size_;
      return kConnectionClosed;
    }
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return kSuccess;
  }
  Status write_all(const iovec* iov, int count) override {
    for (int i = 0; i < count; ++i) written_.fetch_add(iov[i].iov_len);
    return kSuccess;
  }
  bool exhausted() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::atomic<size_t> written_{0};
};

// The framed link over the fuzz input. A frame length the link refuses ends
// the connection, as on TCP; the end of the connection stops the link.
class InputTransport final : public Transport {
 public:
  explicit InputTransport(InputStream& stream) : stream_(stream) {}
  void stop_at_end(vx::HostLink* link) { link_ = link; }
  Status receive(MessageBuffer& buffer) override {
    if (closed()) {
      link_->stop();
      return kConnectionClosed;
    }
    const Status status = framed_receive(stream_, buffer);
    if (status == kReceiveFailed || status == kConnectionClosed) closed_ = true;
    return status;
  }
  Status send(std::span<const uint8_t> body) override { return framed_send(stream_, body); }
  bool closed() const { return closed_ || stream_.exhausted(); }

 private:
  InputStream& stream_;
  vx::HostLink* link_ = nullptr;
  bool closed_ = false;
};

void quiet_log(uint8_t, const char*, ...) {}

// Never advanced: the mock adapter's timer never fires, so no thread but
// this one touches the core, and the wait for a host never times out.
vexa::plat::FakeClock& fuzz_clock() {
  static vexa::plat::FakeClock* const clock = new vexa::plat::FakeClock;
  return *clock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = [] {
    vx_log = quiet_log;
    vx_activation_configure({}, &fuzz_clock());
    return true;
  }();
  (void)initialised;

  // Every input starts from a core without a device.
  vx::adapters_reset_for_tests();
  vx::core().clear_status(VX_STATUS_CONNECTED | VX_STATUS_CONFIGURED | VX_STATUS_RUNNING);
  vx::core().enable_watchdog(false);
  vx::core().set_event_mask(0);
  vx::core().take_events();
  for (vx_message_t m; vx::core().get_message(m) >= 0;) {
  }

  // The host link as the process runs it, on the input bytes, until they
  // are used up.
  InputStream stream(data, size);
  InputTransport transport(stream);
  vx::HostLinkOptions options;
  options.clock = &fuzz_clock();
  options.error_pause_us = 0;
  vx::HostLink link(transport, options);
  transport.stop_at_end(&link);
  link.run();
  vx::core().clear_status(VX_STATUS_CONNECTED);
  return 0;
}
