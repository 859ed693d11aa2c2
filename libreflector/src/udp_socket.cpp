/*
 * Owns the library's UDP descriptors through a move-only wrapper and makes the socket calls the
 * library needs: opening a socket of the server's family, connecting, reading the local address
 * and family, sending, receiving without blocking, and waiting with poll. Failures are recorded
 * through last_error's fail functions and returned as statuses. EINTR is retried everywhere. A
 * full send queue and an empty receive queue come back as ordinary outcomes rather than errors.
 * receive_waiting never blocks, so any waiting goes through wait_readable and its deadline.
 */
#include "udp_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "endpoint_conversion.h"
#include "last_error.h"

namespace reflector::library {
namespace {

// "cannot reach 192.0.2.1:1213: Network is unreachable": a failure that
// names the peer, for a caller that asked several.
int fail_towards(const char* what, const reflector_endpoint& peer, int error) noexcept {
  char text[REFLECTOR_ENDPOINT_TEXT_SIZE];
  format_endpoint(peer, text);
  // The 16 extra bytes fit the longest what passed here ("cannot send to", 14 characters), plus
  // the space and the terminator. snprintf truncates anything longer.
  char words[16 + REFLECTOR_ENDPOINT_TEXT_SIZE];
  std::snprintf(words, sizeof words, "%s %s", what, text);
  return fail_system(words, error);
}

bool connected_to(int fd, const reflector_endpoint& server) noexcept {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  reflector_endpoint connected{};
  // errno is saved and restored because send_message goes on to test and report the errno of its
  // failed sendto after this call, and getpeername could overwrite it.
  const int saved = errno;
  const bool same = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                    reflector_endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), length,
                                                     &connected) == REFLECTOR_OK &&
                    same_endpoint(connected, server);
  errno = saved;
  return same;
}

}  // namespace

udp_socket& udp_socket::operator=(udp_socket&& other) noexcept {
  // Without this check, moving an object into itself would close its descriptor and then keep the
  // closed number.
  if (this != &other) {
    if (fd_ != -1) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

udp_socket::~udp_socket() {
  if (fd_ != -1) ::close(fd_);
}

// Gives up ownership. The caller must close the returned descriptor, and this object's destructor
// then does nothing.
int udp_socket::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int open_socket_for(const reflector_endpoint& server, bool nonblocking, udp_socket& out) noexcept {
  const int type = SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(family_for(server), type, 0);
  if (fd == -1) {
    return fail_system(family_for(server) == AF_INET ? "cannot open an IPv4 socket" : "cannot open an IPv6 socket",
                       errno);
  }
  // The move assignment closes any socket that out already held.
  out = udp_socket(fd);
  return REFLECTOR_OK;
}

int connect_to(int fd, const reflector_endpoint& server) noexcept {
  sockaddr_storage address;
  socklen_t length = 0;
  const int family = family_for(server);
  if (const int status = reflector_endpoint_to_sockaddr(&server, family, &address, &length)) return status;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == -1) {
    return fail_towards("cannot reach", server, errno);
  }
  return REFLECTOR_OK;
}

namespace {

int local_address(int fd, sockaddr_storage& address, socklen_t& length) noexcept {
  // getsockname reads length as the buffer's size and overwrites it with the address's size, so it
  // is set to the full size before the call.
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == -1) {
    return fail_system("getsockname", errno);
  }
  return REFLECTOR_OK;
}

}  // namespace

int socket_family(int fd, int& family) noexcept {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (const int status = local_address(fd, address, length)) return status;
  family = address.ss_family;
  // Any other family is refused, though family has already been set to it by then.
  if (family != AF_INET && family != AF_INET6) {
    return fail(REFLECTOR_ERROR_ARGUMENT, "the socket is neither AF_INET nor AF_INET6");
  }
  return REFLECTOR_OK;
}

int local_endpoint(int fd, reflector_endpoint& out) noexcept {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (const int status = local_address(fd, address, length)) return status;
  return reflector_endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length, &out);
}

int send_message(int fd, int family, const reflector_endpoint& server,
                 const std::uint8_t* message, std::size_t length) noexcept {
  sockaddr_storage address;
  socklen_t address_length = 0;
  if (reflector_endpoint_to_sockaddr(&server, family, &address, &address_length) != REFLECTOR_OK) {
    char text[REFLECTOR_ENDPOINT_TEXT_SIZE];
    format_endpoint(server, text);
    // The message assumes the mismatch is an IPv4 socket asked to reach an address it cannot.
    return fail(REFLECTOR_ERROR_FAMILY, "an IPv4 socket cannot reach %s", text);
  }
  // The loop tries sendto with the address first. It switches to plain send only after getpeername
  // confirms that the socket is already connected to this same server.
  bool connected = false;
  while ((connected ? ::send(fd, message, length, MSG_NOSIGNAL)
                    : ::sendto(fd, message, length, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), address_length)) == -1) {
    if (errno == EINTR) continue;
    // Some systems (FreeBSD) refuse an address on a connected socket: sent
    // without one when the connection is to the server, never elsewhere.
    if (errno == EISCONN && !connected && connected_to(fd, server)) {
      connected = true;
      continue;
    }
    // ECONNREFUSED becomes REFLECTOR_ERROR_REFUSED, with a message naming the server and its port.
    if (errno == ECONNREFUSED) return fail_refused(server);
    // A full send queue loses this attempt the way the network could; the
    // next one tries again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return REFLECTOR_OK;
    return fail_towards("cannot send to", server, errno);
  }
  return REFLECTOR_OK;
}

int receive_waiting(int fd, std::uint8_t* buffer, std::size_t size, received& got) noexcept {
  sockaddr_storage address{};
  for (;;) {
    // length is reset on each pass because recvfrom overwrites it, including on the pass a
    // datagram with an unusable address was skipped.
    socklen_t length = sizeof address;
    // MSG_DONTWAIT keeps this call non-blocking even on a blocking socket.
    const ssize_t bytes = ::recvfrom(fd, buffer, size, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&address), &length);
    if (bytes >= 0) {
      got.length = static_cast<std::size_t>(bytes);
      if (reflector_endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length,
                                           &got.from) != REFLECTOR_OK) {
        continue;  // no address of ours: not from any server
      }
      return REFLECTOR_OK;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return REFLECTOR_ERROR_PENDING;
    // ECONNREFUSED is returned here as a bare status, and nothing is recorded.
    if (errno == ECONNREFUSED) return REFLECTOR_ERROR_REFUSED;
    return fail_system("cannot receive", errno);
  }
}

int wait_readable(int fd, clock::time_point deadline, bool& readable) noexcept {
  for (;;) {
    // The time left is rounded up to whole milliseconds so poll does not wake just before the
    // deadline. For example, 2.3 ms left waits 3 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    pollfd waited{fd, POLLIN, 0};
    // The timeout is clamped to 0 through 60 000 ms. A deadline further off is waited out in steps
    // of at most a minute, and a past deadline polls once without waiting.
    const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
    const int ready = ::poll(&waited, 1, timeout);
    if (ready == -1 && errno == EINTR) continue;
    if (ready == -1) return fail_system("poll", errno);
    readable = ready > 0;
    // When poll times out before the deadline, after a capped wait, the loop waits again for the
    // time that remains.
    if (readable || clock::now() >= deadline) return REFLECTOR_OK;
  }
}

int fail_no_reply(const reflector_endpoint& server, std::uint32_t attempts) noexcept {
  char text[REFLECTOR_ENDPOINT_TEXT_SIZE];
  format_endpoint(server, text);
  // attempts picks the noun: 1 gives "after 1 try", and 3 gives "after 3 tries".
  return fail(REFLECTOR_ERROR_TIMEOUT, "no reply from %s after %u %s", text, attempts,
              attempts == 1 ? "try" : "tries");
}

int fail_refused(const reflector_endpoint& server) noexcept {
  char text[REFLECTOR_ENDPOINT_TEXT_SIZE];
  format_endpoint(server, text);
  return fail(REFLECTOR_ERROR_REFUSED, "%s refused the request: nothing listens on port %u there",
              text, server.port);
}

}  // namespace reflector::library
