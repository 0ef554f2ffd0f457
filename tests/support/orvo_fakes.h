// Stand-ins for the Orvo stack's process ports, for tests and fuzz targets.
#pragma once

#include <optional>
#include <string>

#include "stacks/orvo/orvo.h"

namespace vexa::test {

// Nothing stored, nothing written.
struct NullPersistence final : orvo::Persistence {
  std::optional<orvo::IpSuite> load_ip() override { return std::nullopt; }
  std::optional<std::string> load_station_name() override { return std::nullopt; }
  void store(const std::optional<orvo::IpSuite>&, const std::optional<std::string>&) override {}
  void reset_to_factory() override {}
};

// One interface, "eth0": 192.168.0.2/24, gateway 192.168.0.1, MAC
// 02:00:00:00:00:07; the host name "host".
struct Eth0SystemPort final : orvo::SystemPort {
  std::optional<orvo::NetifInfo> netif(const std::string& name) override {
    if (name != "eth0") return std::nullopt;
    return orvo::NetifInfo{0xC0A80002, 0xFFFFFF00, 0xC0A80001, {2, 0, 0, 0, 0, 7}};
  }
  std::optional<std::string> hostname() override { return "host"; }
};

// A stack configuration the stack accepts, on eth0 with one port.
inline orvo::Config eth0_stack_config() {
  orvo::Config c;
  c.main_netif_name = "eth0";
  c.ports[0].netif_name = "eth0";
  c.station_name = "default-name";
  c.product_name = "Vexa test";
  c.device_id = {0x04, 0x93, 0x00, 0x02};
  c.im0.supported = 0x000E;
  c.ip_addr = 0xC0A80002;
  c.ip_mask = 0xFFFFFF00;
  c.ip_gateway = 0xC0A80001;
  return c;
}

}  // namespace vexa::test
