#include "bench/support/in_process_core.h"

namespace vexa::bench {

InProcessCore::InProcessCore() = default;

InProcessCore::~InProcessCore() { stop(); }

void InProcessCore::count_notify_error(vx::rpc::Status status, uint32_t) {
  // Only non-success statuses are counted; the function id is ignored.
  if (status != vx::rpc::kSuccess) notify_errors_.fetch_add(1);
}

bool InProcessCore::start(vx::CoreState::Notifier notifier) {
  // Remembered so that stop clears the core's global notifier only when this instance set it.
  notifies_ = notifier != nullptr;
  vx::HostLinkOptions options = vx::tcp_host_link_options(transport_, vx::rpc::KeepAlive{});
  options.notifies = notifies_;
  options.on_client_error = count_notify_error;
  link_ = std::make_unique<vx::HostLink>(transport_, std::move(options));
  if (notifies_) vx::core().set_notifier(notifier);
  transport_.open();
  port_ = transport_.wait_listening(2000);
  // On failure no thread is started; stop, run later by the destructor, still closes the
  // transport.
  if (port_ == 0) return false;
  thread_ = std::thread([this] { link_->run(); });
  return true;
}

void InProcessCore::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The notifier is removed before the link stops, so the core no longer calls it during teardown.
  if (notifies_) vx::core().set_notifier(nullptr);
  if (link_) link_->stop();
  transport_.close(true);  // wakes a receive blocked in the transport
  // The join follows the transport close; otherwise it could wait on a receive that never returns.
  if (thread_.joinable()) thread_.join();
  // The link is destroyed only after the thread that runs it has been joined.
  link_.reset();
  vx_core_clear_status(VX_STATUS_CONNECTED);  // no data event is raised from here on
}

}  // namespace vexa::bench
