// Non-blocking UDP sockets that report how each datagram arrived (IP_PKTINFO)
// and can choose the interface and source address of what they send.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/plat_net.h"
#include "platform/plat_net_util.h"

namespace vexa::plat {
namespace {

// Room for one IP_PKTINFO control message.
union PktinfoControl {
  // The cmsghdr member gives the buffer the alignment that the CMSG macros expect of a control
  // buffer.
  cmsghdr align;
  char buffer[CMSG_SPACE(sizeof(in_pktinfo))];
};

}  // namespace

// The socket exists before the name check, so a device name that is too long closes it through
// Fd's destructor. That failure is reported as ENODEV. IFNAMSIZ counts the NUL, so names may be at
// most IFNAMSIZ-1 characters.
std::optional<UdpSocket> UdpSocket::open(const UdpOptions& options, int* error) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return net::fail(error);
  if (options.device.size() >= IFNAMSIZ) {
    errno = ENODEV;
    return net::fail(error);
  }
  const sockaddr_in address = net::to_sockaddr(options.local);
  // Every option is set before bind, and the first step that fails stops the chain with its errno
  // still set for fail(). IP_PKTINFO is always on, because receive() depends on it for the
  // destination and interface.
  if (!net::set_int_option(fd.get(), IPPROTO_IP, IP_PKTINFO, 1) ||
      (options.reuse_address && !net::set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) ||
      (options.broadcast && !net::set_int_option(fd.get(), SOL_SOCKET, SO_BROADCAST, 1)) ||
      (!options.device.empty() && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, options.device.c_str(),
                                               static_cast<socklen_t>(options.device.size())) != 0) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return net::fail(error);
  }
  return UdpSocket(std::move(fd));
}

Ipv4Endpoint UdpSocket::local() const { return net::local_of(fd_.get()); }

IoResult UdpSocket::receive(std::span<uint8_t> buffer, DatagramInfo* info) {
  sockaddr_in source{};
  iovec iov{buffer.data(), buffer.size()};
  // The control buffer has room for exactly one IP_PKTINFO message.
  PktinfoControl control{};
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof source;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.buffer;
  message.msg_controllen = sizeof control.buffer;
  ssize_t n;
  do {
    n = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const IoResult result = net::io_result(n);
  // On any result other than kOk, `info` is left untouched.
  if (!result.ok() || info == nullptr) return result;
  *info = DatagramInfo{};
  info->source = net::from_sockaddr(source);
  // Without MSG_TRUNC among recvmsg's flags, `bytes` is the count actually copied. The flag in
  // msg_flags only marks that the rest of the datagram was dropped.
  info->truncated = (message.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo pktinfo{};
    // CMSG_DATA need not be aligned for in_pktinfo, so the data is copied out rather than read
    // through a cast pointer.
    std::memcpy(&pktinfo, CMSG_DATA(c), sizeof pktinfo);
    info->destination = ntohl(pktinfo.ipi_addr.s_addr);
    info->ifindex = static_cast<uint32_t>(pktinfo.ipi_ifindex);
  }
  return result;
}

IoResult UdpSocket::send_to(std::span<const uint8_t> data, Ipv4Endpoint to) {
  return send_from(data, to, 0, 0);
}

IoResult UdpSocket::send_from(std::span<const uint8_t> data, Ipv4Endpoint to, uint32_t ifindex, uint32_t source) {
  const sockaddr_in address = net::to_sockaddr(to);
  // msghdr has no const fields, hence the casts. sendmsg only reads the data and address.
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  PktinfoControl control{};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(&address);
  message.msg_namelen = sizeof address;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  // The control message is attached only when an interface or source is chosen. Otherwise
  // msg_control stays null and the routing table decides. For example, ifindex 3 with source 0
  // sends from interface 3 with that interface's address.
  if (ifindex != 0 || source != 0) {
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pktinfo{};
    pktinfo.ipi_ifindex = static_cast<int>(ifindex);
    pktinfo.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &pktinfo, sizeof pktinfo);
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return net::io_result(n);
}

bool UdpSocket::set_broadcast(bool on) { return net::set_int_option(fd_.get(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

// With an empty name, imr_ifindex stays 0 and the kernel picks the interface. A name that does not
// resolve returns false instead of falling back to that choice.
bool UdpSocket::membership(int option, uint32_t group, const std::string& interface_name) {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(group);
  if (!interface_name.empty()) {
    request.imr_ifindex = static_cast<int>(::if_nametoindex(interface_name.c_str()));
    if (request.imr_ifindex == 0) return false;
  }
  return ::setsockopt(fd_.get(), IPPROTO_IP, option, &request, sizeof request) == 0;
}

bool UdpSocket::join_group(uint32_t group, const std::string& interface_name) {
  return membership(IP_ADD_MEMBERSHIP, group, interface_name);
}

bool UdpSocket::leave_group(uint32_t group, const std::string& interface_name) {
  return membership(IP_DROP_MEMBERSHIP, group, interface_name);
}

// An empty or unknown name makes if_nametoindex return 0, so this returns false.
bool UdpSocket::set_multicast_interface(const std::string& interface_name) {
  ip_mreqn request{};
  request.imr_ifindex = static_cast<int>(::if_nametoindex(interface_name.c_str()));
  if (request.imr_ifindex == 0) return false;
  return ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0;
}

bool UdpSocket::set_multicast_ttl(uint8_t ttl) {
  return net::set_int_option(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

bool UdpSocket::set_multicast_loop(bool on) {
  return net::set_int_option(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

}  // namespace vexa::plat
