// Helpers shared by the socket files of the platform layer (not part of its
// contract).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

#include "platform/plat_net.h"

namespace vexa::plat::net {

sockaddr_in to_sockaddr(Ipv4Endpoint endpoint);
Ipv4Endpoint from_sockaddr(const sockaddr_in& address);
Ipv4Endpoint local_of(int fd);
// The result of a send or receive call that returned `n` (errno when < 0).
IoResult io_result(ssize_t n);
bool set_int_option(int fd, int level, int option, int value);
// Stores errno in *error (when given); the empty result of an open.
std::nullopt_t fail(int* error);

}  // namespace vexa::plat::net
