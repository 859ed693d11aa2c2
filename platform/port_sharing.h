// Load-balanced port sharing: every worker's socket binds the same address
// and port, and the kernel spreads incoming datagrams over the group.
//   FreeBSD: SO_REUSEADDR and SO_REUSEPORT_LB, as the service always set
//            them; the system keeps sockets of other users out of the port.
//   Linux:   SO_REUSEPORT alone forms the group and admits only sockets of
//            the same user. Linux's SO_REUSEADDR would instead let a socket
//            of any user that also sets it bind the port beside the service
//            and take part of its datagrams, so it is not set here.
//
// Steering: each worker asks the group for the datagrams that the kernel
// processes on the CPU the worker is pinned to, so that a request is
// answered on the CPU whose cache already holds it.
//   Linux:   SO_INCOMING_CPU on the worker's own socket. From Linux 6.2 a
//            port group hands a datagram to a member whose value equals the
//            CPU processing it, and to the member its hash names when no
//            member has that CPU (a CPU the service was not given). Each
//            socket says it for itself, so neither the order in which the
//            workers join nor the numbers of their CPUs matter. Older
//            kernels accept the option and keep to the hash alone. It needs
//            no privilege.
//   FreeBSD: SO_REUSEPORT_LB always hashes; 13 and 14 have no per-CPU
//            selection, so steering is refused and the hash spreads the load.
#pragma once

#include <sys/socket.h>

#include <cerrno>

namespace reflector {

// Sets the sharing options on fd, before bind. Returns 0, or -1 with errno
// set at the first option the system refuses.
inline int enable_port_sharing(int fd) noexcept {
  const int on = 1;
#if defined(__FreeBSD__)
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) return -1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT_LB, &on, sizeof on);
#else
  return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
}

// Asks the group to prefer fd for datagrams processed on cpu, before or
// after bind; a cpu of -1 withdraws the preference. Returns 0, or -1 with
// errno set where the system refuses or cannot steer (ENOPROTOOPT), in which
// case fd takes its share by the hash.
inline int prefer_datagrams_processed_on(int fd, int cpu) noexcept {
#if defined(__FreeBSD__)
  (void)fd;
  (void)cpu;
  errno = ENOPROTOOPT;
  return -1;
#else
  return setsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, sizeof cpu);
#endif
}

}  // namespace reflector
