// The mDNS responder's thread and sockets: one owner that can be stopped, for
// tests and for the process-wide responder behind mdns_start / mdns_stop.
#pragma once

#include <memory>

#include "services/mdns.h"

namespace vexa::mdns {

class Server {
 public:
  // Copies the service description and starts the thread "mdns" (priority 5).
  // The thread reads the computer name and the interface's addresses, opens
  // the sockets (IPv4 0.0.0.0:5353 and IPv6 [::]:5353, each left out when it
  // cannot be set up; with none the thread ends), announces the service and
  // answers queries until stop() or a failed wait.
  static std::unique_ptr<Server> start(const mdns_service_t& service);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sends the goodbye on every socket, closes them and waits (at most 5 s)
  // for the thread to end. Later calls do nothing.
  void stop();

 private:
  struct State;
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void thread_entry(void* arg);
  static void run(State& state);

  // Shared with the thread, so that a thread that outlives a stop's wait
  // still has everything it uses.
  std::shared_ptr<State> state_;
  bool stopped_ = false;
};

}  // namespace vexa::mdns
