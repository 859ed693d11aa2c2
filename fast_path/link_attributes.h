// Reading the attributes of an interface as the kernel describes it over
// netlink (RTM_NEWLINK): by type, nested, as a value, and its kind ("vlan",
// "veth"). The messages are whole and aligned as the kernel sends them.
#pragma once

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace reflector::xdp {

// The attributes from first on, by type; those beyond `types` are ignored.
// A nest may carry the nested flag in its type, or not.
template <std::size_t types>
std::array<const rtattr*, types> attributes(const rtattr* first, int length) {
  std::array<const rtattr*, types> found{};
  for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    const unsigned type = a->rta_type & NLA_TYPE_MASK;
    if (type < types) found[type] = a;
  }
  return found;
}

// The attributes nested in parent, by type.
template <std::size_t types>
std::array<const rtattr*, types> nested(const rtattr* parent) {
  return attributes<types>(static_cast<const rtattr*>(RTA_DATA(parent)), static_cast<int>(RTA_PAYLOAD(parent)));
}

// False when the attribute is missing or too short for value.
template <typename T>
bool read_attribute(const rtattr* attribute, T& value) {
  if (attribute == nullptr || RTA_PAYLOAD(attribute) < sizeof value) return false;
  std::memcpy(&value, RTA_DATA(attribute), sizeof value);
  return true;
}

// Whether IFLA_LINKINFO (which may be null) names the interface's kind.
inline bool link_kind_is(const rtattr* link_info, std::string_view kind) {
  if (link_info == nullptr) return false;
  const rtattr* named = nested<IFLA_INFO_MAX + 1>(link_info)[IFLA_INFO_KIND];
  // The kernel sends the name with its terminating 0.
  return named != nullptr && RTA_PAYLOAD(named) == kind.size() + 1 &&
         std::memcmp(RTA_DATA(named), kind.data(), kind.size()) == 0 &&
         static_cast<const char*>(RTA_DATA(named))[kind.size()] == '\0';
}

}  // namespace reflector::xdp
