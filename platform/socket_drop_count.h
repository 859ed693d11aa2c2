// How many datagrams the kernel has dropped at a socket so far, most often
// because its receive queue was full: what tells a worker that its CPU
// receives more than it can answer.
//   Linux:   SO_MEMINFO, its SK_MEMINFO_DROPS entry.
//   FreeBSD: keeps no such count per socket.
#pragma once

#include <sys/socket.h>
#if !defined(__FreeBSD__)
#include <linux/sock_diag.h>
#endif

#include <cstdint>
#include <optional>

namespace reflector {

// fd's drop count as it stands now, datagrams dropped after the last one
// received included; nullopt where the system cannot tell.
inline std::optional<std::uint32_t> socket_drop_count(int fd) noexcept {
#if defined(__FreeBSD__)
  (void)fd;
  return std::nullopt;
#else
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) == -1 ||
      length < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) {
    return std::nullopt;
  }
  return memory[SK_MEMINFO_DROPS];
#endif
}

}  // namespace reflector
