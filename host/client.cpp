/*
 * Forwards every Client call to the one Link that the client owns. Connection, sequencing,
 * notifications and calls are all handled by that Link; the client only copies the host into a
 * string.
 */
#include "host/client.h"

#include <string>

#include "host/link.h"

namespace vexa::host {

// The time-out is set on the new link at once, so calls made before set_call_timeout wait
// kDefaultCallTimeout.
Client::Client() : link_(std::make_unique<Link>()) { link_->set_call_timeout(kDefaultCallTimeout); }

// Defined here, where Link is a complete type, because destroying a unique_ptr<Link> needs it.
Client::~Client() = default;

bool Client::connect(std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
  // Copied into a std::string, which is what Link::connect takes.
  return link_->connect(std::string(host), port, timeout);
}

void Client::disconnect() { link_->disconnect(); }
bool Client::reconnect() { return link_->reconnect(); }
bool Client::connected() const { return link_->connected(); }

void Client::set_call_timeout(std::chrono::milliseconds timeout) { link_->set_call_timeout(timeout); }
std::chrono::milliseconds Client::call_timeout() const { return link_->call_timeout(); }
void Client::set_next_sequence(uint32_t sequence) { link_->set_next_sequence(sequence); }
uint32_t Client::next_sequence() const { return link_->next_sequence(); }

void Client::set_notification_handler(NotificationHandler handler) {
  link_->set_notification_handler(std::move(handler));
}
uint64_t Client::notification_count() const { return link_->notification_count(); }
bool Client::wait_notifications(uint64_t count, std::chrono::milliseconds timeout) {
  return link_->wait_notifications(count, timeout);
}
LinkCounters Client::counters() const { return link_->counters(); }

std::optional<Bytes> Client::invoke(uint8_t method, std::span<const uint8_t> args) {
  return link_->invoke(method, args);
}
bool Client::oneway(uint8_t method, std::span<const uint8_t> args) { return link_->oneway(method, args); }
bool Client::send_raw(std::span<const uint8_t> bytes) { return link_->send_raw(bytes); }

}  // namespace vexa::host
