/*
 * run_subcommand looks up args[0] in the tool's table. On a match it runs that command on the
 * remaining arguments; otherwise run_without_command answers help or version, or reports the
 * missing or unknown command. Any std::exception from either path is caught once here and printed
 * as one line, prefixed by the tool name and the command name when one was found. It is then
 * turned into the tool's failure_status.
 */
#include "tools/common/subcommands.h"

#include <cstdio>

#include "tools/common/command_line.h"
#include "tools/common/shown_argument.h"
#include "tools/common/tool_errors.h"

namespace reflector::tools {
namespace {

const subcommand* find_subcommand(const subcommand_tool& tool, const std::string& name) {
  for (const auto& command : tool.commands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// "query, forward, listen or nat".
std::string command_names(const subcommand_tool& tool) {
  std::string names;
  for (std::size_t i = 0; i < tool.commands.size(); ++i) {
    // For the names a, b and c this gives "a, b or c"; a single name stands alone.
    if (i > 0) names += i + 1 == tool.commands.size() ? " or " : ", ";
    names += tool.commands[i].name;
  }
  return names;
}

std::string see_help(const subcommand_tool& tool) {
  return std::string(" (see ") + tool.name + " --help)";
}

usage_error unknown_command(const subcommand_tool& tool, const std::string& name) {
  return usage_error("unknown command " + quoted_argument(name) + see_help(tool));
}

// Without a command: help, the version, or a mistake.
int run_without_command(const subcommand_tool& tool, const std::vector<std::string>& args) {
  if (args.empty()) throw usage_error("missing command: " + command_names(tool) + see_help(tool));
  // A first word that is no option names the command, whatever follows.
  if (!args[0].starts_with("-")) throw unknown_command(tool, args[0]);
  std::string name;
  command_line line(tool.name, tool.help);
  line.add_positional("COMMAND", name);
  // A false result from parse ends the run with exit_ok; otherwise the word it took as COMMAND is
  // reported as unknown.
  if (!line.parse(args)) return exit_ok;
  throw unknown_command(tool, name);
}

}  // namespace

int run_subcommand(const subcommand_tool& tool, const std::vector<std::string>& args) {
  const subcommand* command = args.empty() ? nullptr : find_subcommand(tool, args[0]);
  // Computed before the try so that the catch can name the command.
  const std::string who = command ? std::string(tool.name) + " " + command->name : tool.name;
  try {
    if (!command) return run_without_command(tool, args);
    return command->run(std::vector<std::string>(args.begin() + 1, args.end()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", who.c_str(), one_line(error.what()).c_str());
    return tool.failure_status(error);
  }
}

}  // namespace reflector::tools
