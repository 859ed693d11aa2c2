// What a veth's peer needs for the replies the fast path sends back in
// native mode to reach it, checked where the peer is in this network
// namespace (elsewhere this namespace cannot see it):
// - GRO on: a frame sent back out of a veth by XDP reaches the peer only
//   through the peer's NAPI, which a veth has only with GRO on; otherwise
//   the kernel drops it.
// - transmit checksum offload off: a datagram the peer sends with it on
//   carries a partial checksum that only the kernel's receive path would
//   complete; the fast path answers the frame as it is, and the reply
//   arrives with a bad checksum.
// Generic mode sends its replies through the kernel and needs neither.
#pragma once

#include <optional>
#include <string>

namespace reflector::xdp {

// One line saying what the peer of the interface would do to the replies
// and the ethtool command that mends it, when the interface is a veth with
// the fast path attached in native mode and its peer here is set so;
// nothing otherwise, or when it cannot be told.
std::optional<std::string> veth_peer_problem(const std::string& interface);

}  // namespace reflector::xdp
