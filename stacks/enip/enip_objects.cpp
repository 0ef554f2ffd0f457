/*
 * Answers explicit CIP requests on the target's objects, which are held as plain records in
 * Objects. execute_object_request checks the path against the kClasses table and the instance
 * rules, then dispatches by service to get_attribute or set_attribute. Those switch on class and
 * attribute and write through a Writer over the caller's reply buffer. Sets change the records in
 * place, and the result tells the caller that a Set applied or a Reset was accepted; the reset
 * itself is left to the caller. get_attribute and set_attribute assume the class and instance were
 * already checked.
 */
#include "stacks/enip/enip_objects.h"

#include <algorithm>
#include <string_view>

#include "stacks/enip/enip_wire.h"

namespace enip {

void set_extended_device_status(IdentityObject& identity, uint8_t value) {
  // Clears bits 4..7 and puts the low nibble of value there: status 0x0005 with value 6 becomes
  // 0x0065.
  identity.status = static_cast<uint16_t>((identity.status & ~0x00F0u) | ((value & 0x0Fu) << 4));
}

namespace {

constexpr size_t kMaxDomainName = 48;
constexpr size_t kMaxHostName = 64;
constexpr uint16_t kMaxInactivityTimeout = 3600;

struct ClassInfo {
  uint16_t class_id;
  uint16_t revision;
  std::span<const uint8_t> all;  // attributes of Get_Attributes_All, in order (empty: not supported)
};

constexpr uint8_t kIdentityAll[] = {1, 2, 3, 4, 5, 6, 7};
constexpr uint8_t kRouterAll[] = {1};
constexpr uint8_t kTcpIpAll[] = {1, 2, 3, 4, 5, 6};
constexpr uint8_t kLinkAll[] = {1, 2, 3};

// Order matters: the Message Router's attribute 1 lists the classes in this order, and find_class
// resolves only these classes.
constexpr ClassInfo kClasses[] = {
    {kClassIdentity, 1, kIdentityAll},
    {kClassMessageRouter, 1, kRouterAll},
    {kClassAssembly, 2, {}},
    {kClassConnectionManager, 1, {}},
    {kClassQos, 1, {}},
    {kClassTcpIp, 4, kTcpIpAll},
    {kClassEthernetLink, 4, kLinkAll},
};

const ClassInfo* find_class(uint32_t class_id) {
  for (const ClassInfo& c : kClasses) {
    if (c.class_id == class_id) return &c;
  }
  return nullptr;
}

Assembly* find_assembly(Objects& o, uint32_t instance) {
  for (Assembly& a : o.assemblies) {
    if (a.instance == instance) return &a;
  }
  return nullptr;
}

uint16_t max_instance(const Objects& o, uint16_t class_id) {
  // Non-assembly classes have one instance; for Assembly this is the highest configured instance
  // number, or 0 when there are none.
  if (class_id != kClassAssembly) return 1;
  uint16_t m = 0;
  for (const Assembly& a : o.assemblies) m = std::max(m, a.instance);
  return m;
}

// Only truncates; substr clamps n to the string's length.
std::string_view cut(const std::string& s, size_t n) { return std::string_view(s).substr(0, n); }

// ---- Get ---------------------------------------------------------------------

uint8_t get_identity(const IdentityObject& id, uint32_t attr, Writer& w) {
  switch (attr) {
    case 1: w.u16(id.vendor_id); break;
    case 2: w.u16(id.device_type); break;
    case 3: w.u16(id.product_code); break;
    case 4: w.u8(id.major_revision); w.u8(id.minor_revision); break;
    case 5: w.u16(id.status); break;
    case 6: w.u32(id.serial_number); break;
    case 7: put_short_string(w, cut(id.product_name, 32)); break;
    case 8: w.u8(id.state); break;
    default: return kCipAttributeNotSupported;
  }
  return kCipSuccess;
}

uint8_t get_router(uint32_t attr, Writer& w) {
  if (attr != 1) return kCipAttributeNotSupported;
  // A class count, then each class id.
  w.u16(static_cast<uint16_t>(std::size(kClasses)));
  for (const ClassInfo& c : kClasses) w.u16(c.class_id);
  return kCipSuccess;
}

uint8_t get_tcpip(const TcpIpObject& t, uint32_t attr, Writer& w) {
  switch (attr) {
    case 1: w.u32(t.status); break;
    case 2: w.u32(t.capability); break;
    case 3: w.u32(t.config_control); break;
    // A fixed path to Ethernet Link instance 1: a size in words, then the padded path.
    case 4: put_padded_epath(w, kClassEthernetLink, 1); break;
    case 5:
      w.u32(t.ip);
      w.u32(t.netmask);
      w.u32(t.gateway);
      w.u32(t.name_server);
      w.u32(t.name_server2);
      put_string(w, cut(t.domain_name, kMaxDomainName), true);
      break;
    case 6: put_string(w, cut(t.host_name, kMaxHostName), true); break;
    case 13: w.u16(t.inactivity_timeout_s); break;
    default: return kCipAttributeNotSupported;
  }
  return kCipSuccess;
}

uint8_t get_link(const EthernetLinkObject& l, uint32_t attr, Writer& w) {
  switch (attr) {
    case 1: w.u32(l.speed_mbps); break;
    case 2: w.u32(l.flags); break;
    case 3: w.bytes(l.mac); break;
    default: return kCipAttributeNotSupported;
  }
  return kCipSuccess;
}

uint8_t get_attribute(Objects& o, uint16_t class_id, uint32_t instance, uint32_t attr, Writer& w) {
  // Instance 0 addresses the class itself (attribute 1 is the revision, 2 the highest instance);
  // find_class is non-null here because execute_object_request already resolved the class.
  if (instance == 0) {
    const ClassInfo* c = find_class(class_id);
    if (attr == 1) w.u16(c->revision);
    else if (attr == 2) w.u16(max_instance(o, class_id));
    else return kCipAttributeNotSupported;
    return kCipSuccess;
  }
  switch (class_id) {
    case kClassIdentity: return get_identity(o.identity, attr, w);
    case kClassMessageRouter: return get_router(attr, w);
    case kClassAssembly: {
      const Assembly* a = find_assembly(o, instance);
      // find_assembly finds the instance because its existence was checked before dispatch.
      if (attr == 3) w.bytes(a->data);
      else if (attr == 4) w.u16(static_cast<uint16_t>(std::min<size_t>(a->data.size(), 0xFFFF)));
      else return kCipAttributeNotSupported;
      return kCipSuccess;
    }
    case kClassQos:
      if (attr < 1 || attr > 8) return kCipAttributeNotSupported;
      // Attribute n is stored at index n-1.
      w.u8(o.qos.values[attr - 1]);
      return kCipSuccess;
    case kClassTcpIp: return get_tcpip(o.tcpip, attr, w);
    case kClassEthernetLink: return get_link(o.link, attr, w);
    default: return kCipAttributeNotSupported;
  }
}

// ---- Set ---------------------------------------------------------------------

// The data was read exactly: too little or too much is the status.
uint8_t size_status(const Reader& r) {
  // A read past the end leaves the Reader not ok, which means too little data; bytes left over
  // mean too much.
  if (!r.ok()) return kCipNotEnoughData;
  if (!r.at_end()) return kCipTooMuchData;
  return kCipSuccess;
}

// Contiguous means ones from the top, then zeros. For 0xFFFFFF00, ~mask+1 is 0x100, which shares
// no bit with ~mask (0xFF), so it is accepted. For 0xFF00FF00, ~mask+1 is 0x00FF0100, which shares
// 0x00FF0000 with ~mask, so it is rejected. 0 and 0xFFFFFFFF both pass.
bool contiguous_mask(uint32_t mask) { return mask == 0 || ((~mask + 1) & ~mask) == 0; }

uint8_t set_tcpip(TcpIpObject& t, uint32_t attr, std::span<const uint8_t> data) {
  Reader r(data);
  switch (attr) {
    case 3: {
      const uint32_t v = r.u32();
      if (uint8_t s = size_status(r)) return s;
      const uint32_t method = v & 0x0F;
      // Only bits 0..4 may be set, and the method in bits 0..3 must be 0 or 2: 0x12 is taken, but
      // 0x01 and 0x20 are not.
      if ((v & ~0x1Fu) != 0 || (method != 0 && method != 2)) return kCipInvalidAttributeValue;
      t.config_control = v;
      return kCipSuccess;
    }
    case 5: {
      // All fields are read before any check, so size_status judges the whole request.
      const uint32_t ip = r.u32(), mask = r.u32(), gateway = r.u32(), ns = r.u32(), ns2 = r.u32();
      const std::string_view domain = get_string(r, true);
      if (uint8_t s = size_status(r)) return s;
      // Size errors are reported before this state check, so a malformed request gets a size
      // status even while DHCP is on.
      if ((t.config_control & 0x0F) != 0) return kCipObjectStateConflict;
      if (!contiguous_mask(mask) || domain.size() > kMaxDomainName) return kCipInvalidAttributeValue;
      t.ip = ip;
      t.netmask = mask;
      t.gateway = gateway;
      t.name_server = ns;
      t.name_server2 = ns2;
      t.domain_name.assign(domain);
      return kCipSuccess;
    }
    case 6: {
      const std::string_view name = get_string(r, true);
      if (uint8_t s = size_status(r)) return s;
      if (name.size() > kMaxHostName) return kCipInvalidAttributeValue;
      t.host_name.assign(name);
      return kCipSuccess;
    }
    case 13: {
      const uint16_t v = r.u16();
      if (uint8_t s = size_status(r)) return s;
      if (v > kMaxInactivityTimeout) return kCipInvalidAttributeValue;
      t.inactivity_timeout_s = v;
      return kCipSuccess;
    }
    // These attributes exist but are read-only.
    case 1: case 2: case 4: return kCipAttributeNotSettable;
    default: return kCipAttributeNotSupported;
  }
}

uint8_t set_attribute(Objects& o, uint16_t class_id, uint32_t instance, uint32_t attr,
                      std::span<const uint8_t> data) {
  // Class attributes 1 and 2 exist but are read-only.
  if (instance == 0) return attr == 1 || attr == 2 ? kCipAttributeNotSettable : kCipAttributeNotSupported;
  switch (class_id) {
    case kClassAssembly: {
      Assembly* a = find_assembly(o, instance);
      if (attr == 4) return kCipAttributeNotSettable;
      if (attr != 3) return kCipAttributeNotSupported;
      if (!a->settable) return kCipAttributeNotSettable;
      // The Set must replace the whole buffer, which is then overwritten in place in the caller's
      // assembly storage.
      if (data.size() < a->data.size()) return kCipNotEnoughData;
      if (data.size() > a->data.size()) return kCipTooMuchData;
      std::copy(data.begin(), data.end(), a->data.begin());
      return kCipSuccess;
    }
    case kClassQos: {
      if (attr < 1 || attr > 8) return kCipAttributeNotSupported;
      Reader r(data);
      const uint8_t v = r.u8();
      if (uint8_t s = size_status(r)) return s;
      // Attribute 1 is a 0/1 enable; the DSCP values must fit in 6 bits, 0 to 63.
      if ((attr == 1 && v > 1) || v > 63) return kCipInvalidAttributeValue;
      o.qos.values[attr - 1] = v;
      return kCipSuccess;
    }
    case kClassTcpIp: return set_tcpip(o.tcpip, attr, data);
    default: {
      // Everything else is read-only: settable nowhere, supported where a Get answers.
      std::array<uint8_t, 256> scratch;
      Writer w(scratch);
      // The Get writes into scratch only to learn whether the attribute exists; none of it is
      // sent.
      const uint8_t s = get_attribute(o, class_id, instance, attr, w);
      return s == kCipSuccess ? kCipAttributeNotSettable : s;
    }
  }
}

}  // namespace

ObjectResult execute_object_request(Objects& o, uint8_t service, const Epath& path,
                                    std::span<const uint8_t> data, std::span<uint8_t> reply) {
  ObjectResult result;
  // Every failure returns a zero size, so no partial reply data goes out.
  auto fail = [&](uint8_t status) {
    result.status = status;
    result.size = 0;
    return result;
  };
  // Class and instance are both required, even for class-level services.
  if (!path.class_id || !path.instance) return fail(kCipPathSegmentError);
  const ClassInfo* c = find_class(*path.class_id);
  if (c == nullptr) return fail(kCipPathDestinationUnknown);
  // Taken from the table, so the later switches compare against its 16-bit id.
  const uint16_t class_id = c->class_id;
  const uint32_t instance = *path.instance;
  // Instance 0 is the class object; assembly instances are the configured ones, and every other
  // class has only instance 1.
  const bool exists = instance == 0 || (class_id == kClassAssembly ? find_assembly(o, instance) != nullptr
                                                                    : instance == 1);
  if (!exists) return fail(kCipObjectDoesNotExist);

  Writer w(reply);
  switch (service) {
    case kSvcGetAttributeSingle: {
      if (!path.attribute) return fail(kCipPathSegmentError);
      if (!data.empty()) return fail(kCipTooMuchData);
      const uint8_t s = get_attribute(o, class_id, instance, *path.attribute, w);
      if (s != kCipSuccess) return fail(s);
      break;
    }
    case kSvcGetAttributesAll: {
      if (!data.empty()) return fail(kCipTooMuchData);
      if (instance == 0) {
        w.u16(c->revision);
        w.u16(max_instance(o, class_id));
      } else if (class_id == kClassAssembly) {
        w.bytes(find_assembly(o, instance)->data);
      } else if (c->all.empty()) {
        return fail(kCipServiceNotSupported);
      } else {
        // Attributes are written back to back in the table's order, and the statuses of the single
        // Gets are ignored.
        for (const uint8_t attr : c->all) (void)get_attribute(o, class_id, instance, attr, w);
      }
      break;
    }
    case kSvcSetAttributeSingle: {
      if (!path.attribute) return fail(kCipPathSegmentError);
      const uint8_t s = set_attribute(o, class_id, instance, *path.attribute, data);
      if (s != kCipSuccess) return fail(s);
      // Tells the caller to react to the changed record.
      result.written = true;
      break;
    }
    case kSvcReset: {
      if (class_id != kClassIdentity || instance != 1) return fail(kCipServiceNotSupported);
      if (data.size() > 1) return fail(kCipTooMuchData);
      // No request data means reset type 0.
      const uint8_t type = data.empty() ? 0 : data[0];
      if (type > 1) return fail(kCipInvalidParameter);
      // Only recorded here; the caller carries out the reset.
      result.reset = type;
      break;
    }
    default:
      return fail(kCipServiceNotSupported);
  }
  // The Writer is checked once after the service, so any overrun of reply becomes
  // kCipReplyDataTooLarge.
  if (!w.ok()) return fail(kCipReplyDataTooLarge);
  result.size = w.size();
  return result;
}

}  // namespace enip
