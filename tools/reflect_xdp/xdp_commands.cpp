/*
 * Implements reflect-xdp's four subcommands: each one declares its arguments on a command_line,
 * parses them, calls the xdp functions and prints the result on stdout. attach and detach change
 * the kernel's attachments; status and stats only read xdp::attached_fast_paths and hand the
 * result to counter_report's formatters. Errors are not caught here: usage_error and
 * xdp::fast_path_error propagate to run_subcommand, where main's failure_status turns them into
 * the exit status.
 */
#include "tools/reflect_xdp/xdp_commands.h"

#include <cstdio>
#include <optional>

#include "fast_path/fast_path_attachments.h"
#include "fast_path/veth_peer_check.h"
#include "tools/common/command_line.h"
#include "tools/common/shown_argument.h"
#include "tools/common/tool_errors.h"
#include "tools/reflect_xdp/counter_report.h"
#include "tools/reflect_xdp/xdp_help.h"

namespace reflector::tools {
namespace {

// With no --mode the choice is left to attach_fast_path; any text other than the two names is
// refused before anything is attached.
std::optional<xdp::attach_mode> read_mode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "native") return xdp::attach_mode::native;
  if (*text == "generic") return xdp::attach_mode::generic;
  throw usage_error("--mode: must be native or generic, not " + quoted_argument(*text));
}

void print(const std::string& text) { std::fputs(text.c_str(), stdout); }

int run_attach(const std::vector<std::string>& args) {
  std::string interface;
  std::optional<std::string> mode_text;
  command_line line("reflect-xdp attach", attach_help);
  line.add_positional("IFACE", interface);
  line.add_text("--mode", mode_text);
  // A false parse ends the command with status 0 and nothing done; every command here does the
  // same.
  if (!line.parse(args)) return exit_ok;
  const auto mode = read_mode(mode_text);
  const auto outcome = xdp::attach_fast_path(interface, mode);
  if (outcome == xdp::attach_outcome::attached) {
    // With no --mode the message says native, which is the default the help names.
    print("attached to " + interface + " in " + xdp::mode_name(mode.value_or(xdp::attach_mode::native)) +
          " mode\n");
  } else {
    print("already attached to " + interface + "; read the host's addresses again\n");
  }
  // Attached all the same: the peer may be set right later, or elsewhere.
  if (const auto problem = xdp::veth_peer_problem(interface))
    std::fprintf(stderr, "reflect-xdp attach: warning: %s\n", problem->c_str());
  return exit_ok;
}

int run_detach(const std::vector<std::string>& args) {
  std::string interface;
  command_line line("reflect-xdp detach", detach_help);
  line.add_positional("IFACE", interface);
  if (!line.parse(args)) return exit_ok;
  xdp::detach_fast_path(interface);
  print("detached from " + interface + "\n");
  return exit_ok;
}

int run_status(const std::vector<std::string>& args) {
  bool json = false;
  command_line line("reflect-xdp status", status_help);
  line.add_flag("--json", json);
  if (!line.parse(args)) return exit_ok;
  const auto attachments = xdp::attached_fast_paths();
  // Only the JSON needs a newline added, because status_lines already ends each line with one.
  print(json ? status_json(attachments) + "\n" : status_lines(attachments));
  return exit_ok;
}

int run_stats(const std::vector<std::string>& args) {
  std::optional<std::string> interface;
  bool json = false;
  command_line line("reflect-xdp stats", stats_help);
  line.add_optional_positional("IFACE", interface);
  line.add_flag("--json", json);
  if (!line.parse(args)) return exit_ok;
  const auto attachments = xdp::attached_fast_paths();
  xdp::counter_readings total;
  // found starts true without IFACE, so with nothing attached stats prints a table of zeros; with
  // IFACE it turns true only when that interface is in the list, and only its counters are summed.
  bool found = !interface;
  for (const auto& one : attachments) {
    if (interface && one.interface != *interface) continue;
    total += one.counters;
    found = true;
  }
  // A name that matches nothing is a refusal, which exits through failure_status, not an empty
  // table.
  if (!found)
    throw xdp::fast_path_error("the fast path is not attached to " + quoted_argument(*interface));
  print(json ? counters_json(total) + "\n" : counters_table(total));
  return exit_ok;
}

constexpr subcommand commands[] = {
    {"attach", run_attach}, {"detach", run_detach}, {"status", run_status}, {"stats", run_stats}};

}  // namespace

// The order of the array is the order in which the "missing command" message lists the commands.
std::span<const subcommand> xdp_commands() { return commands; }

}  // namespace reflector::tools
