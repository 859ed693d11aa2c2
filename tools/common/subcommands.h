// The tools that take a command word first (reflect, reflect-xdp) share one
// dispatcher: it finds the command in the tool's table and runs it on the
// arguments after its name; without a command it answers --help and
// --version, or says the command is missing or unknown. Whatever fails
// becomes one line on stderr, "<tool> <command>: message" ("<tool>:
// message" before a command is known), and the exit status the tool gives
// that failure.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <vector>

namespace reflector::tools {

struct subcommand {
  const char* name;
  // Takes the arguments after the command's name and returns the exit
  // status; failures are thrown.
  int (*run)(const std::vector<std::string>& args);
};

struct subcommand_tool {
  const char* name;  // "reflect": how messages and --version name it
  std::string help;  // what the tool's --help prints
  // In the order the "missing command" message names them.
  std::span<const subcommand> commands;
  // The exit status for a failure, by what was thrown.
  int (*failure_status)(const std::exception& error);
};

// args: the arguments after the program's name. Returns the exit status.
int run_subcommand(const subcommand_tool& tool, const std::vector<std::string>& args);

}  // namespace reflector::tools
