/*
 * Decides whether the pid given with --pid may be reported as the service, returning the refusal
 * text or nullopt. The checks run in order: the process must exist, and holding a socket on the
 * port accepts it at once. Only when some socket owners are hidden does the check fall back to the
 * service's name and users.
 */
#include "tools/reflect_stats/named_process.h"

#include <algorithm>

#include "tool_platform/process_threads.h"
#include "tools/reflect_stats/service_users.h"

namespace reflector::tools {

std::optional<std::string> named_process_refusal(pid_t pid, const std::vector<socket_view>& sockets,
                                                 const std::vector<uid_t>& users) {
  const std::string named = "--pid " + std::to_string(pid) + ": ";
  if (!process_threads(pid)) return named + "no such process";
  const auto held_by = [pid](const socket_view& one) { return one.pid == pid; };
  if (std::any_of(sockets.begin(), sockets.end(), held_by)) return std::nullopt;
  const std::string port = "UDP port " + std::to_string(service_port);
  // When every owner is visible, not holding a socket is proof enough to refuse; a single hidden
  // owner could be pid, so the name check must follow.
  const bool owners_hidden = std::any_of(sockets.begin(), sockets.end(), [](const socket_view& one) { return !one.pid; });
  if (!owners_hidden) return named + "process " + std::to_string(pid) + " holds no socket on " + port;
  const auto services = processes_named(service_name, users);
  if (std::find(services.begin(), services.end(), pid) != services.end()) return std::nullopt;
  return named + "process " + std::to_string(pid) + " is not " + service_name + " running as root or as " +
         service_user + ", and the owners of the sockets on " + port + " are not visible to this user";
}

}  // namespace reflector::tools
