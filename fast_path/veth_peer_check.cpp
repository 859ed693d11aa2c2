/*
 * Tells whether the peer of a veth carrying the fast path in native mode would lose or spoil its
 * replies. It asks libbpf how the program is attached, then asks netlink for the link, and takes
 * the peer's index only for a veth whose peer lies in this namespace. It then reads two of the
 * peer's offloads through ethtool ioctls and builds one line naming the trouble and the ethtool
 * command. Any step that cannot answer yields nothing.
 */
#include "fast_path/veth_peer_check.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "fast_path/link_attributes.h"
#include "tool_platform/owned_descriptor.h"

namespace reflector::xdp {
namespace {

// An RTM_GETLINK request: a netlink header, then the link message naming the index, with no
// attributes.
struct link_request {
  nlmsghdr header;
  ifinfomsg link;
};

bool attached_in_native_mode(unsigned index) {
  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  // XDP_ATTACHED_DRV is native mode; a failed query or any other mode counts as not native.
  return bpf_xdp_query(static_cast<int>(index), 0, &query) == 0 && query.attach_mode == XDP_ATTACHED_DRV;
}

// The index of the veth's peer when the interface is a veth whose peer is
// in this namespace; 0 otherwise.
unsigned peer_here(unsigned index) {
  const owned_descriptor route(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (route.get() < 0) return 0;
  link_request request{};
  // Only one reply is read, so the sequence number is not matched against it.
  request.header = {sizeof request, RTM_GETLINK, NLM_F_REQUEST, 1, 0};
  request.link.ifi_family = AF_UNSPEC;
  request.link.ifi_index = static_cast<int>(index);
  if (send(route.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return 0;
  // A buffer of nlmsghdr elements starts aligned for the header and the attributes after it.
  std::vector<nlmsghdr> buffer(65536 / sizeof(nlmsghdr));  // aligned as the attributes need
  const ssize_t received = recv(route.get(), buffer.data(), buffer.size() * sizeof(nlmsghdr), 0);
  const nlmsghdr* message = buffer.data();
  // The reply must hold a header and an ifinfomsg, be RTM_NEWLINK (an error comes as NLMSG_ERROR),
  // and claim no more bytes than arrived.
  if (received < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(ifinfomsg))) || message->nlmsg_type != RTM_NEWLINK ||
      message->nlmsg_len > static_cast<std::size_t>(received))
    return 0;
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  const auto top = attributes<IFLA_MAX + 1>(IFLA_RTA(link), static_cast<int>(IFLA_PAYLOAD(message)));
  std::uint32_t peer_index = 0;
  // A peer in another namespace has an index of that namespace.
  if (!link_kind_is(top[IFLA_LINKINFO], "veth") || top[IFLA_LINK_NETNSID] != nullptr ||
      !read_attribute(top[IFLA_LINK], peer_index))
    return 0;
  return peer_index;
}

// One of an interface's offloads through the legacy ethtool calls, which
// every kernel still answers: ETHTOOL_GGRO, ETHTOOL_GTXCSUM.
std::optional<bool> offload_on(const std::string& interface, std::uint32_t command) {
  const owned_descriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ethtool_value value{command, 0};
  ifreq request{};
  interface.copy(request.ifr_name, IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&value);
  // A failed socket is tested first, so no ioctl is made on it.
  if (fd.get() < 0 || ioctl(fd.get(), SIOCETHTOOL, &request) != 0) return std::nullopt;
  return value.data != 0;
}

}  // namespace

std::optional<std::string> veth_peer_problem(const std::string& interface) {
  const unsigned index = if_nametoindex(interface.c_str());
  if (index == 0 || !attached_in_native_mode(index)) return std::nullopt;
  const unsigned peer_index = peer_here(index);
  char peer[IF_NAMESIZE] = {};
  if (peer_index == 0 || if_indextoname(peer_index, peer) == nullptr) return std::nullopt;
  const std::string name(peer);
  // An offload that cannot be read counts as no problem: nullopt equals neither false nor true.
  const bool gro_off = offload_on(name, ETHTOOL_GGRO) == false;
  const bool checksum_offload_on = offload_on(name, ETHTOOL_GTXCSUM) == true;
  if (!gro_off && !checksum_offload_on) return std::nullopt;
  std::string what = gro_off ? "has GRO off, which drops the replies" : "";
  if (checksum_offload_on)
    what += std::string(gro_off ? ", and " : "") + "has transmit checksum offload on, which leaves them with bad checksums";
  // For example, with both problems: "veth0 is a veth whose peer veth1 has GRO off, which drops
  // the replies, and has transmit checksum offload on, … (ethtool -K veth1 gro on tx off)".
  return interface + " is a veth whose peer " + name + " " + what + " (ethtool -K " + name +
         (gro_off ? " gro on" : "") + (checksum_offload_on ? " tx off" : "") + ")";
}

}  // namespace reflector::xdp
