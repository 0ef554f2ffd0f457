// mDNS / DNS-SD responder: makes one service of the device discoverable on
// the local network (multicast DNS on UDP port 5353).
#pragma once

#include <cstdint>

// The service to announce. Strings are borrowed: the caller keeps them (and
// the record itself) alive for the life of the process.
struct mdns_service_t {
  const char* service;  // service type, e.g. "_modbus._tcp.local." (a final "." is added when missing)
  uint32_t port;        // port of the service (low 16 bits used)
  const char* ifname;   // interface whose addresses are announced; null or "" for none
  const char* txt_key1;
  const char* txt_value1;
  const char* txt_key2;
  const char* txt_value2;
};

// Starts the thread "mdns" once (later calls do nothing) and returns at once.
void mdns_start(const mdns_service_t* service);

// Orderly stop: sends the goodbye (records with TTL 0) on every socket, closes
// the sockets and joins the thread. Does nothing when the responder is not
// running. After it, mdns_start does not start the responder again.
void mdns_stop();
