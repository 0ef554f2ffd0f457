// IPv4 address change over rtnetlink.
#include "platform/plat_ipv4_change.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/plat.h"
#include "platform/plat_net.h"

namespace vexa::plat {

namespace {

// ---- requests ----------------------------------------------------------------

struct Request {
  // Zeroed so that every body field a builder leaves unset goes to the kernel as 0.
  alignas(NLMSG_ALIGNTO) uint8_t buffer[256] = {};
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer); }

  // NLM_F_ACK makes the kernel answer with an NLMSG_ERROR message even on success, which transact
  // waits for; nlmsg_len starts at header plus body and grows with each attribute.
  Request(uint16_t type, uint16_t flags, size_t body_size) {
    header()->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body_size));
    header()->nlmsg_type = type;
    header()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  }
  void* body() { return NLMSG_DATA(header()); }
  // Addresses go to the kernel in network byte order, while callers pass host order.
  void add_u32_be(uint16_t type, uint32_t host_order) {
    const uint32_t value = htonl(host_order);
    add(type, &value, sizeof value);
  }
  // An interface index such as RTA_OIF is a plain host-order number, so it is copied as is.
  void add_u32(uint16_t type, uint32_t value) { add(type, &value, sizeof value); }
  void add(uint16_t type, const void* data, size_t size) {
    // Each attribute starts at the aligned end of the message: header 16 plus ifaddrmsg 8 gives
    // 24, a 4-byte address makes rta_len 8, and nlmsg_len becomes 32.
    const size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    auto* attr = reinterpret_cast<rtattr*>(buffer + at);
    attr->rta_type = type;
    attr->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attr), data, size);
    header()->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(attr->rta_len));
  }
};

// Sends one request and waits for its acknowledgement: 0, or the error
// number the kernel answered with.
int transact(int fd, Request& request, uint32_t sequence) {
  // The sequence number is what ties the kernel's acknowledgement to this request.
  request.header()->nlmsg_seq = sequence;
  // A zeroed address with nl_pid 0 names the kernel as the destination.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.buffer, request.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno;
  }
  alignas(nlmsghdr) uint8_t reply[4096];
  // At most 16 reads; each blocks for the receive time-out set by change_ipv4_address, and a read
  // that times out returns its errno from here.
  for (int attempts = 0; attempts < 16; ++attempts) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t at = 0;
    // Walks the messages packed into one datagram; a header whose length is too short or runs past
    // the received bytes ends the walk.
    while (static_cast<size_t>(n) - at >= sizeof(nlmsghdr)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(reply + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > static_cast<size_t>(n) - at) break;
      // Any other message, such as an answer to an earlier sequence, is skipped.
      if (h->nlmsg_seq == sequence && h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        nlmsgerr error;
        std::memcpy(&error, NLMSG_DATA(h), sizeof error);
        // The kernel stores a negated errno, or 0 for success, so the sign is flipped.
        return -error.error;
      }
      at += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
  // Sixteen datagrams without the matching acknowledgement count as a time-out.
  return ETIMEDOUT;
}

Request address_request(uint16_t type, uint16_t flags, uint32_t ifindex, uint32_t address, uint8_t prefix,
                        bool with_broadcast) {
  Request r(type, flags, sizeof(ifaddrmsg));
  auto* body = static_cast<ifaddrmsg*>(r.body());
  body->ifa_family = AF_INET;
  body->ifa_prefixlen = prefix;
  body->ifa_scope = RT_SCOPE_UNIVERSE;
  body->ifa_index = ifindex;
  r.add_u32_be(IFA_LOCAL, address);
  r.add_u32_be(IFA_ADDRESS, address);
  if (with_broadcast && prefix < 31) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    r.add_u32_be(IFA_BROADCAST, address | ~mask);
  }
  return r;
}

Request default_route_request(uint32_t ifindex, uint32_t gateway) {
  // NLM_F_EXCL makes an identical existing route fail with EEXIST, which change_ipv4_address
  // accepts as already in place.
  Request r(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, sizeof(rtmsg));
  auto* body = static_cast<rtmsg*>(r.body());
  body->rtm_family = AF_INET;
  body->rtm_dst_len = 0;
  body->rtm_table = RT_TABLE_MAIN;
  body->rtm_protocol = RTPROT_BOOT;
  body->rtm_scope = RT_SCOPE_UNIVERSE;
  body->rtm_type = RTN_UNICAST;
  r.add_u32_be(RTA_GATEWAY, gateway);
  r.add_u32(RTA_OIF, ifindex);
  return r;
}

bool usable_unicast(uint32_t address) {
  return address != 0 && (address >> 24) != 127 && address < 0xE0000000;
}

}  // namespace

std::optional<uint8_t> prefix_length(uint32_t netmask) {
  const uint32_t inverted = ~netmask;
  // For a contiguous mask the inverted value is 2^k - 1, so adding one shares no bit with it:
  // 0xFFFFFF00 inverts to 0xFF, and 0xFF & 0x100 is 0.
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // ones not all at the top
  uint8_t prefix = 0;
  while (prefix < 32 && (netmask & (0x80000000u >> prefix)) != 0) ++prefix;
  return prefix;
}

bool change_ipv4_address(const Ipv4Change& change, std::string* error) {
  auto fail = [error](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  // All checks run before a socket is opened, so a refused change leaves the interface untouched.
  const std::optional<uint8_t> prefix = prefix_length(change.new_netmask);
  if (!usable_unicast(change.new_ip)) return fail("address not usable");
  if (!prefix || *prefix == 0) return fail("netmask not usable");
  if (change.ifindex == 0) return fail("no interface");

  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return fail(std::string("netlink socket: ") + std::strerror(errno));
  // Bounds each recv in transact to 2 s.
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding with nl_pid 0 lets the kernel assign this socket's port id.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return fail(std::string("netlink bind: ") + std::strerror(errno));
  }

  uint32_t sequence = 1;
  const std::optional<uint8_t> old_prefix = prefix_length(change.old_netmask);
  // Without an old address or with a non-contiguous old mask nothing is deleted and nothing is put
  // back on failure.
  const bool had_old = change.old_ip != 0 && old_prefix.has_value();
  if (had_old) {
    Request del = address_request(RTM_DELADDR, 0, change.ifindex, change.old_ip, *old_prefix, false);
    const int rc = transact(fd.get(), del, sequence++);
    // EADDRNOTAVAIL means the old address is already gone, which is no failure.
    if (rc != 0 && rc != EADDRNOTAVAIL) return fail(std::string("delete address: ") + std::strerror(rc));
  }
  // NLM_F_REPLACE lets an address already on the interface be updated instead of rejected.
  Request add = address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, change.ifindex, change.new_ip, *prefix,
                                true);
  const int rc = transact(fd.get(), add, sequence++);
  if (rc != 0) {
    // Results of the rollback are ignored; the reported error stays the add's.
    if (had_old) {
      Request back = address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, change.ifindex, change.old_ip,
                                     *old_prefix, true);
      transact(fd.get(), back, sequence++);
      if (change.old_gateway != 0) {
        Request route = default_route_request(change.ifindex, change.old_gateway);
        transact(fd.get(), route, sequence++);
      }
    }
    return fail(std::string("add address: ") + std::strerror(rc));
  }
  // A route that cannot be added does not undo the new address; it is only logged and the call
  // still succeeds.
  if (change.gateway != 0) {
    Request route = default_route_request(change.ifindex, change.gateway);
    const int route_rc = transact(fd.get(), route, sequence++);
    // EEXIST means the route is already there and is kept.
    if (route_rc != 0 && route_rc != EEXIST) {
      vx_log(LOG_TYPE_WARN, "IP address change: default route via %s not added (%s)\n", ipv4_text(change.gateway).c_str(),
             std::strerror(route_rc));
    }
  }
  return true;
}

}  // namespace vexa::plat
