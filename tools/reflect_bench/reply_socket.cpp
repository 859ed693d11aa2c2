/*
 * Opens the sockets a load run's replies arrive at, one connected to the service or one bound to a
 * forward target. Both are given large buffers and receive timestamps. At the run's end, the drop
 * count carried by the datagrams is reconciled with the kernel's.
 */
#include "tools/reflect_bench/reply_socket.h"

#include <algorithm>
#include <system_error>

#include "platform/socket_drop_count.h"
#include "tool_platform/receive_timestamps.h"
#include "tool_platform/socket_buffers.h"
#include "tools/common/tool_errors.h"

namespace reflector::tools {
namespace {

// 4 << 20 is 4 MiB, asked for both the receive and the send buffer.
constexpr int socket_buffer_bytes = 4 << 20;

// As large as the system allows up to socket_buffer_bytes; a socket left at
// its default still works, it only drops more of a burst.
void enlarge_buffers(int fd) {
  set_socket_buffer(fd, socket_buffer::receive, socket_buffer_bytes);
  set_socket_buffer(fd, socket_buffer::send, socket_buffer_bytes);
}

void prepare_for_replies(const datagram_socket& socket) {
  enlarge_buffers(socket.fd());
  enable_receive_timestamps(socket.fd());
}

}  // namespace

// A datagram's reported count can trail the socket's present one, so the larger is taken; a socket
// count that cannot be read counts as 0, which leaves dropped.
std::uint32_t reply_socket::final_drop_count() const {
  return std::max(dropped, socket_drop_count(socket.fd()).value_or(0));
}

datagram_socket open_request_socket(const socket_endpoint& server) {
  datagram_socket socket(server.family());
  socket.connect(server);
  prepare_for_replies(socket);
  return socket;
}

datagram_socket open_forward_target_socket(const socket_endpoint& target) {
  datagram_socket socket(target.family());
  try {
    socket.bind(target);
  } catch (const std::system_error& error) {
    throw usage_error("cannot receive at forward target " + target.text() + ": " +
                      error.code().message() + " (it must be an address of this host)");
  }
  prepare_for_replies(socket);
  return socket;
}

}  // namespace reflector::tools
