// Feeds arbitrary bytes, as a host would send them, through the receive →
// decode → dispatch path of the core: framing, the arbitrator, the server and
// the core service, with notifications going back over the same link.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "model/vx_config.h"
#include "rpc/arbitrator.h"
#include "rpc/client.h"
#include "rpc/core_service.h"
#include "rpc/frame.h"
#include "rpc/host_notify.h"
#include "rpc/server.h"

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
// the connection, as on TCP.
class InputTransport final : public Transport {
 public:
  explicit InputTransport(InputStream& stream) : stream_(stream) {}
  Status receive(MessageBuffer& buffer) override {
    if (closed_) return kConnectionClosed;
    const Status status = framed_receive(stream_, buffer);
    if (status == kReceiveFailed || status == kConnectionClosed) closed_ = true;
    return status;
  }
  Status send(std::span<const uint8_t> body) override { return framed_send(stream_, body); }
  bool closed() const { return closed_ || stream_.exhausted(); }

 private:
  InputStream& stream_;
  bool closed_ = false;
};

struct Link {
  Link(const uint8_t* data, size_t size) : stream(data, size), transport(stream), arbitrator(transport) {}
  InputStream stream;
  InputTransport transport;
  TransportArbitrator arbitrator;
  MessageBufferFactory buffers;
  ArbitratedClient client{arbitrator, buffers};
};

void quiet_log(uint8_t, const char*, ...) {}

void notify() { vx_notify_events(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = [] {
    vx_log = quiet_log;
    vx::core().set_notifier(notify);
    return true;
  }();
  (void)initialised;

  // Every input starts from a core without a device.
  vx::adapters_reset_for_tests();
  vx::core().clear_status(VX_STATUS_CONNECTED | VX_STATUS_CONFIGURED | VX_STATUS_RUNNING);
  vx::core().set_event_mask(0);
  vx::core().take_events();
  for (vx_message_t m; vx::core().get_message(m) >= 0;) {
  }

  // The mock adapter's thread may be sending a notification through the
  // client when this input ends; it holds the whole link alive until done
  // (its sends never touch the input bytes).
  auto link = std::make_shared<Link>(data, size);
  set_host_client(std::shared_ptr<ArbitratedClient>(link, &link->client));
  SimpleServer server(link->arbitrator, link->buffers);
  VexaCoreService service;
  server.add_service(&service);

  for (int i = 0; i < 4096 && !link->transport.closed(); ++i) {
    const Status status = server.serve_one();
    if (status == kSuccess) {
      vx::core().set_status(VX_STATUS_CONNECTED);
    } else {
      vx::core().clear_status(VX_STATUS_CONNECTED);
    }
  }
  vx::core().clear_status(VX_STATUS_CONNECTED);
  set_host_client(nullptr);
  return 0;
}
