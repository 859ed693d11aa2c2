// A socket a load run's replies arrive at, and the kernel's count of the
// datagrams it dropped there, so that the run can tell its own drops from
// losses on the way or at the service. Opened with buffers large enough for
// a burst and with receive timestamps on, for the latency.
#pragma once

#include <cstdint>

#include "tools/common/datagram_socket.h"
#include "tools/common/socket_endpoint.h"

namespace reflector::tools {

struct reply_socket {
  datagram_socket socket;
  std::uint32_t dropped = 0;  // as the latest datagram received reported it

  // The count the datagrams carried, or the one the socket holds now when
  // that is higher: drops after its last received datagram are seen only so.
  std::uint32_t final_drop_count() const;
};

// A socket connected to server, for requests and their replies.
datagram_socket open_request_socket(const socket_endpoint& server);

// A socket bound to a forward target, where the forwarded replies arrive.
// Throws usage_error when the target is no address of this host.
datagram_socket open_forward_target_socket(const socket_endpoint& target);

}  // namespace reflector::tools
