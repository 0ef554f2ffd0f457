// Raw Ethernet frames of one EtherType on one interface (AF_PACKET).
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/plat_net.h"
#include "platform/plat_net_util.h"

namespace vexa::plat {

std::optional<RawSocket> RawSocket::open(const std::string& interface_name, uint16_t ethertype, int* error) {
  const unsigned ifindex = ::if_nametoindex(interface_name.c_str());
  if (ifindex == 0) return net::fail(error);
  Fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ethertype)));
  if (!fd.valid()) return net::fail(error);
  // Frames other sockets of this host send on the interface are no concern
  // of ours (older kernels lack the option; receive() filters them as well).
  net::set_int_option(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, 1);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ethertype);
  address.sll_ifindex = static_cast<int>(ifindex);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return net::fail(error);
  }
  return RawSocket(std::move(fd), ifindex, ethertype);
}

IoResult RawSocket::receive(std::span<uint8_t> frame) {
  for (;;) {
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), frame.data(), frame.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0 && from.sll_pkttype == PACKET_OUTGOING) continue;
    return net::io_result(n);
  }
}

IoResult RawSocket::send(std::span<const uint8_t> frame) {
  if (frame.size() < ETH_HLEN) return {IoStatus::kError, 0, EINVAL};
  for (;;) {
    const ssize_t n = ::send(fd_.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return net::io_result(n);
  }
}

}  // namespace vexa::plat
