// reflect-xdp's commands, by name: attach, detach, status and stats. Each
// prints its result on stdout and returns the exit status; bad arguments
// throw usage_error, a refusal of the system xdp::fast_path_error.
#pragma once

#include <span>

#include "tools/common/subcommands.h"

namespace reflector::tools {

// In the order the "missing command" message names them.
std::span<const subcommand> xdp_commands();

}  // namespace reflector::tools
