// Network-interface queries: IPv4 address and mask, index, MAC, up flag and
// default gateway of the interfaces, and the host name.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/plat.h"
#include "platform/plat_route.h"

namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

IfaddrsPtr query_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nullptr;
  return IfaddrsPtr(list);
}

// If the file cannot be opened, the whole table reads as an empty string.
std::string read_route_table() {
  std::ifstream file("/proc/net/route");
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Returns 0 for a null address or any family other than IPv4.
uint32_t ipv4_of(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// An all-zero MAC counts as no MAC at all.
bool has_mac(const plat_netif_info& info) {
  for (const uint8_t byte : info.mac) {
    if (byte != 0) return true;
  }
  return false;
}

// For interfaces that getifaddrs lists without a link-layer entry.
void read_mac_by_ioctl(plat_netif_info& info) {
  const FdCloser sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  // The name must fit with its NUL. Because the request was zeroed, the copy leaves the terminator
  // in place.
  if (sock.fd < 0 || info.name.size() >= IFNAMSIZ) return;
  ifreq request{};
  std::memcpy(request.ifr_name, info.name.c_str(), info.name.size());
  if (ioctl(sock.fd, SIOCGIFHWADDR, &request) == 0) {
    std::memcpy(info.mac, request.ifr_hwaddr.sa_data, sizeof info.mac);
  }
}

// `up` is ORed over all entries of one name. The first IPv4 address and its mask are kept, and
// later ones are ignored. A link address is copied only when its length equals the size of `mac`.
void merge_entry(plat_netif_info& info, const ifaddrs& entry) {
  info.up = info.up || (entry.ifa_flags & IFF_UP) != 0;
  if (entry.ifa_addr == nullptr) return;
  if (entry.ifa_addr->sa_family == AF_INET && info.ipv4 == 0) {
    info.ipv4 = ipv4_of(entry.ifa_addr);
    info.netmask = ipv4_of(entry.ifa_netmask);
  } else if (entry.ifa_addr->sa_family == AF_PACKET) {
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
    if (link->sll_halen == sizeof info.mac) std::memcpy(info.mac, link->sll_addr, sizeof info.mac);
  }
}

void complete(plat_netif_info& info, const std::string& routes) {
  info.index = if_nametoindex(info.name.c_str());
  info.gateway = vexa::plat::default_gateway(routes, info.name);
  if (!has_mac(info)) read_mac_by_ioctl(info);
}

}  // namespace

// A name that exists, per if_nametoindex, but has no getifaddrs entries still yields an info
// carrying only that name, completed with index, gateway and MAC.
std::optional<plat_netif_info> plat_netif_get(const std::string& name) {
  const IfaddrsPtr list = query_interfaces();
  std::optional<plat_netif_info> info;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || name != entry->ifa_name) continue;
    if (!info) info.emplace().name = name;
    merge_entry(*info, *entry);
  }
  if (!info && if_nametoindex(name.c_str()) != 0) info.emplace().name = name;
  if (info) complete(*info, read_route_table());
  return info;
}

std::optional<plat_netif_info> plat_netif_find(const std::string& name_or_index) {
  if (std::optional<plat_netif_info> info = plat_netif_get(name_or_index)) return info;
  const bool decimal = !name_or_index.empty() && name_or_index.size() <= 10 &&
                       name_or_index.find_first_not_of("0123456789") == std::string::npos;
  if (!decimal) return std::nullopt;
  const unsigned long index = std::stoul(name_or_index);
  char name[IF_NAMESIZE] = {};
  if (index == 0 || index > UINT_MAX || if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return std::nullopt;
  }
  return plat_netif_get(name);
}

// Entries are grouped by name with a linear search, so interfaces appear in the order of their
// first entry.
std::vector<plat_netif_info> plat_netif_list() {
  const IfaddrsPtr list = query_interfaces();
  std::vector<plat_netif_info> result;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    plat_netif_info* info = nullptr;
    for (auto& known : result) {
      if (known.name == entry->ifa_name) info = &known;
    }
    if (info == nullptr) {
      info = &result.emplace_back();
      info->name = entry->ifa_name;
    }
    merge_entry(*info, *entry);
  }
  // The route table is read once and shared by every interface.
  const std::string routes = read_route_table();
  for (auto& info : result) complete(info, routes);
  return result;
}

std::string plat_hostname() {
  // Passing one byte less than the buffer size keeps a final NUL even if the name is truncated.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}
