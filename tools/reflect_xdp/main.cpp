// reflect-xdp: attaches the fast path, detaches it, and reports on it. Any
// failure, bad arguments or a refusal of the system, exits 1.
#include <exception>
#include <string>
#include <vector>

#include "tools/common/subcommands.h"
#include "tools/common/tool_errors.h"
#include "tools/reflect_xdp/xdp_commands.h"
#include "tools/reflect_xdp/xdp_help.h"

namespace {

using namespace reflector::tools;

int failure_status(const std::exception&) { return exit_bad_input; }

}  // namespace

int main(int argc, char** argv) {
  const subcommand_tool reflect_xdp{"reflect-xdp", xdp_help, xdp_commands(), failure_status};
  return run_subcommand(reflect_xdp, std::vector<std::string>(argv + 1, argv + argc));
}
