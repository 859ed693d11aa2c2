// reflect: the client. Bad input exits 1; a server that did not answer, or
// any other failure on the way to one, exits 2.
#include <exception>
#include <string>
#include <vector>

#include "tools/common/subcommands.h"
#include "tools/common/tool_errors.h"
#include "tools/reflect/commands.h"
#include "tools/reflect/help_text.h"

namespace {

using namespace reflector::tools;

constexpr subcommand commands[] = {
    {"query", run_query}, {"forward", run_forward}, {"listen", run_listen}, {"nat", run_nat}};

int failure_status(const std::exception& error) {
  return dynamic_cast<const usage_error*>(&error) ? exit_bad_input : exit_no_answer;
}

}  // namespace

int main(int argc, char** argv) {
  const subcommand_tool reflect{"reflect", reflect_help, commands, failure_status};
  return run_subcommand(reflect, std::vector<std::string>(argv + 1, argv + argc));
}
