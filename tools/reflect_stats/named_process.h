// Whether the process --pid names can be the service: a figure read for
// the wrong process is worse than none, so anything else is refused
// rather than shown under its pid.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/reflect_stats/service_snapshot.h"

namespace reflector::tools {

// Why pid cannot be the service, or nullopt when it can: it runs and holds
// one of sockets, the port's sockets with their owners where visible.
// Where some owners are not visible to this user, holding one cannot be
// told, so pid must instead be a reflectord run as one of users.
std::optional<std::string> named_process_refusal(pid_t pid, const std::vector<socket_view>& sockets,
                                                 const std::vector<uid_t>& users);

}  // namespace reflector::tools
