#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "tool_platform/process_cpu_time.h"
#include "tool_platform/procfs_linux.h"

namespace reflector {

std::optional<double> process_cpu_seconds(pid_t pid) noexcept {
  if (pid <= 0) return std::nullopt;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return std::nullopt;
  // The kernel hands the whole line over in one read: a few hundred bytes,
  // read without allocating, since a load test calls this while it measures.
  char line[4096];
  const ssize_t length = read(fd, line, sizeof line);
  close(fd);
  if (length <= 0) return std::nullopt;
  return proc::stat_cpu_seconds(std::string_view(line, static_cast<std::size_t>(length)));
}

}  // namespace reflector
