// The library's own UDP sockets and the few calls it makes on any socket,
// its own or the caller's. Failures are recorded (last_error.h) and
// returned as statuses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "reflector/reflector.h"

namespace reflector::library {

using clock = std::chrono::steady_clock;

class udp_socket {
 public:
  udp_socket() = default;
  explicit udp_socket(int fd) : fd_(fd) {}
  udp_socket(udp_socket&& other) noexcept : fd_(other.release()) {}
  udp_socket& operator=(udp_socket&& other) noexcept;
  ~udp_socket();

  int fd() const { return fd_; }
  int release() noexcept;

 private:
  int fd_ = -1;
};

// A socket of the family that speaks to server (AF_INET for an IPv4 one),
// close-on-exec; non-blocking when asked.
int open_socket_for(const reflector_endpoint& server, bool nonblocking, udp_socket& out) noexcept;
int connect_to(int fd, const reflector_endpoint& server) noexcept;
// The family of a socket, AF_INET or AF_INET6.
int socket_family(int fd, int& family) noexcept;
int local_endpoint(int fd, reflector_endpoint& out) noexcept;

// Sends message to server from fd (of family). A refusal that the system
// reports on a connected socket is REFLECTOR_ERROR_REFUSED.
int send_message(int fd, int family, const reflector_endpoint& server,
                 const std::uint8_t* message, std::size_t length) noexcept;

struct received {
  std::size_t length = 0;
  reflector_endpoint from{};
};
// One datagram if any is waiting (never blocks): REFLECTOR_OK, or
// REFLECTOR_ERROR_PENDING when none is. A longer datagram is cut to size.
int receive_waiting(int fd, std::uint8_t* buffer, std::size_t size, received& got) noexcept;
// Waits until fd is readable or deadline: true when readable.
int wait_readable(int fd, clock::time_point deadline, bool& readable) noexcept;

// The messages the blocking calls fail with, naming the server.
int fail_no_reply(const reflector_endpoint& server, std::uint32_t attempts) noexcept;
int fail_refused(const reflector_endpoint& server) noexcept;

}  // namespace reflector::library
