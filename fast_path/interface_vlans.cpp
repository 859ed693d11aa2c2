#include "fast_path/interface_vlans.h"

#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "tool_platform/netlink_dump_request.h"
#include "tool_platform/owned_descriptor.h"
#include "fast_path/fast_path_program.h"
#include "fast_path/link_attributes.h"

namespace reflector::xdp {
namespace {

constexpr std::uint32_t dump_sequence = 1;

void request_link_dump(int fd) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  const auto request = dump_request(RTM_GETLINK, dump_sequence, link);
  if (send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
    throw fast_path_error(failure_text("cannot ask the kernel for its interfaces", errno));
}

// The VLAN id of an 802.1Q VLAN interface stacked on lower_index in this
// namespace, or nothing for any other interface. The message is whole and
// aligned as the kernel sends it.
std::optional<std::uint16_t> vlan_on(const nlmsghdr* message, unsigned lower_index) {
  if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
    return std::nullopt;
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  if ((link->ifi_flags & IFF_UP) == 0) return std::nullopt;
  const auto top = attributes<IFLA_MAX + 1>(IFLA_RTA(link), static_cast<int>(IFLA_PAYLOAD(message)));
  std::uint32_t lower = 0;
  // A lower interface in another namespace has an index of that namespace.
  if (!read_attribute(top[IFLA_LINK], lower) || lower != lower_index || top[IFLA_LINK_NETNSID] != nullptr ||
      top[IFLA_LINKINFO] == nullptr)
    return std::nullopt;
  const auto info = nested<IFLA_INFO_MAX + 1>(top[IFLA_LINKINFO]);
  if (!link_kind_is(top[IFLA_LINKINFO], "vlan") || info[IFLA_INFO_DATA] == nullptr) return std::nullopt;
  const auto vlan = nested<IFLA_VLAN_MAX + 1>(info[IFLA_INFO_DATA]);
  std::uint16_t protocol = htons(ETH_P_8021Q);  // what the kernel assumes when not told
  if (vlan[IFLA_VLAN_PROTOCOL] != nullptr && !read_attribute(vlan[IFLA_VLAN_PROTOCOL], protocol))
    return std::nullopt;
  std::uint16_t id = 0;
  if (protocol != htons(ETH_P_8021Q) || !read_attribute(vlan[IFLA_VLAN_ID], id) || id >= 4095)
    return std::nullopt;
  return id;
}

// Takes the VLAN ids stacked on lower_index from the messages of one
// datagram of the dump; true once the dump has ended.
bool take_dump_messages(const char* data, std::size_t size, unsigned lower_index,
                        std::vector<std::uint16_t>& ids) {
  for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(data + offset);
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - offset) break;
    offset += NLMSG_ALIGN(message->nlmsg_len);
    if (message->nlmsg_seq != dump_sequence) continue;
    if (message->nlmsg_type == NLMSG_DONE) return true;
    if (message->nlmsg_type == NLMSG_ERROR) throw fast_path_error("the kernel refused to list its interfaces");
    if (const auto id = vlan_on(message, lower_index)) ids.push_back(*id);
  }
  return false;
}

// The dump's datagrams, read to its end.
std::vector<std::uint16_t> read_link_dump(int fd, unsigned lower_index) {
  std::vector<std::uint16_t> ids;
  // Dump messages come in datagrams of up to 32 KiB; new aligns for nlmsghdr.
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t received = recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0) throw fast_path_error(failure_text("cannot read the kernel's interfaces", errno));
    if (take_dump_messages(buffer.data(), static_cast<std::size_t>(received), lower_index, ids)) {
      std::sort(ids.begin(), ids.end());
      return ids;
    }
    if (received == 0) throw fast_path_error("the kernel's list of interfaces ended early");
  }
}

}  // namespace

std::optional<std::uint16_t> stacked_vlan_id(std::span<const std::uint8_t> link_message, unsigned lower_index) {
  nlmsghdr header{};
  if (link_message.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, link_message.data(), sizeof header);
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > link_message.size()) return std::nullopt;
  // Read in place, the attributes need the alignment the kernel's buffer has.
  std::vector<nlmsghdr> aligned((header.nlmsg_len + sizeof header - 1) / sizeof header);
  std::memcpy(aligned.data(), link_message.data(), header.nlmsg_len);
  return vlan_on(aligned.data(), lower_index);
}

std::vector<std::uint16_t> interface_vlans(const std::string& interface) {
  const unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) throw fast_path_error("no interface '" + interface + "'");
  const owned_descriptor route(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (route.get() < 0) throw fast_path_error(failure_text("cannot open a netlink socket", errno));
  request_link_dump(route.get());
  return read_link_dump(route.get(), index);
}

}  // namespace reflector::xdp
