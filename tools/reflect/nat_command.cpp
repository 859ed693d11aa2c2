/*
 * Runs the two-server NAT test and prints its report. run_nat resolves SERVER_A and SERVER_B into
 * one address family and hands both, with the retry settings, to the library's nat_observe. All
 * probing and classification happen inside that call. This file only checks the pair beforehand
 * and afterwards turns the report's raw endpoints and flags into the tools' endpoint text, either
 * as aligned text lines through print_report or as one JSON object through print_json.
 */
#include <cstdio>
#include <optional>
#include <string>

#include "tools/common/json_object.h"
#include "tools/common/tool_errors.h"
#include "tools/reflect/client_options.h"
#include "tools/reflect/commands.h"
#include "tools/reflect/help_text.h"
#include "tools/reflect/library_endpoint.h"

namespace reflector::tools {
namespace {

struct server_pair {
  socket_endpoint a;
  socket_endpoint b;
};

server_pair resolve_servers(const std::string& a_text, const std::string& b_text,
                            address_family family) {
  server_pair servers;
  // The family comes from -4 or -6, or is left open, and SERVER_A's resolved family then fixes
  // SERVER_B's.
  servers.a = resolve_endpoint(a_text, service_port, family, "SERVER_A");
  // B in A's family, so that one local socket can speak to both.
  servers.b = resolve_endpoint(b_text, service_port,
                               family_of(servers.a), "SERVER_B (of SERVER_A's family)");
  if (servers.a.wire().address == servers.b.wire().address) {
    throw usage_error("SERVER_A and SERVER_B have the same address " + address_text(servers.a.wire()) +
                      "; the test needs reflectors on two different hosts");
  }
  return servers;
}

// The report's observations in the tools' words.
std::string text_of(const reflector_endpoint& endpoint) {
  // Wrapping the raw endpoint as a client::endpoint and going through wire_of gives the same text
  // form the other commands print.
  return endpoint_text(wire_of(client::endpoint{endpoint}));
}

std::string filtering_evidence(const client::nat_report& report) {
  // Each flag picks one half of the phrase. With both set, for example, the text is "forward from
  // B arrived, control through A arrived".
  return std::string(report.raw.forward_from_b_arrived ? "forward from B arrived"
                                                       : "forward from B did not arrive") +
         (report.raw.control_from_a_arrived ? ", control through A arrived"
                                            : ", control through A did not arrive");
}

// "local endpoint X", or both when the routes to A and B start differently.
std::string local_endpoints_text(const client::nat_report& report) {
  const std::string local = text_of(report.raw.local);
  // Whole endpoints are compared, port included, so a single local endpoint is printed whenever
  // both routes left from the same address and port.
  if (client::endpoint{report.raw.local} == client::endpoint{report.raw.local_towards_b}) {
    return "local endpoint " + local;
  }
  return "local endpoints " + local + " towards A, " + text_of(report.raw.local_towards_b) +
         " towards B";
}

std::string mapping_text(const client::nat_report& report) {
  // The doubt is appended only when the library reports one, after a colon, so the mapping name
  // stays first on the line.
  if (report.raw.mapping_doubt == REFLECTOR_DOUBT_NONE) return report.mapping();
  return report.mapping() + ": " + report.mapping_doubt();
}

void print_report(const server_pair& servers, const client::nat_report& report) {
  std::printf("server A      %s saw %s\n", servers.a.text().c_str(),
              text_of(report.raw.mapped_by_a).c_str());
  std::printf("server B      %s saw %s\n", servers.b.text().c_str(),
              text_of(report.raw.mapped_by_b).c_str());
  std::printf("translation   %s (%s)\n", report.translation().c_str(),
              local_endpoints_text(report).c_str());
  std::printf("mapping       %s\n", mapping_text(report).c_str());
  std::printf("filtering     %s (%s)\n", report.filtering().c_str(),
              filtering_evidence(report).c_str());
}

// An empty optional becomes JSON null through add_string_or_null, matching the help's statement
// that mapping_doubt is null unless mapping is inconclusive.
std::optional<std::string> doubt_text(const client::nat_report& report) {
  if (report.raw.mapping_doubt == REFLECTOR_DOUBT_NONE) return std::nullopt;
  return report.mapping_doubt();
}

void print_json(const server_pair& servers, const client::nat_report& report) {
  json_object out;
  out.add_string("server_a", servers.a.text())
      .add_string("server_b", servers.b.text())
      .add_string("local", text_of(report.raw.local))
      .add_string("local_towards_b", text_of(report.raw.local_towards_b))
      .add_string("mapped_by_a", text_of(report.raw.mapped_by_a))
      .add_string("mapped_by_b", text_of(report.raw.mapped_by_b))
      .add_bool("translated", report.translated())
      .add_string("translation", report.translation())
      .add_string("mapping", report.mapping())
      .add_string_or_null("mapping_doubt", doubt_text(report))
      .add_string("filtering", report.filtering())
      .add_bool("forward_from_b_arrived", report.raw.forward_from_b_arrived != 0)
      .add_bool("control_from_a_arrived", report.raw.control_from_a_arrived != 0);
  std::printf("%s\n", out.text().c_str());
}

}  // namespace

int run_nat(const std::vector<std::string>& args) {
  client_options options;
  std::string a_text;
  std::string b_text;
  command_line line("reflect nat", nat_help);
  add_client_options(line, options, true);
  line.add_positional("SERVER_A", a_text);
  line.add_positional("SERVER_B", b_text);
  if (!line.parse(args)) return exit_ok;
  const server_pair servers = resolve_servers(a_text, b_text, options.family);

  // The library asks each server once on a connected socket of its own
  // first, so that a closed port ends the test at once; then it observes.
  const client::nat_report report =
      client::nat_observe(library_endpoint(servers.a), library_endpoint(servers.b), options.retry());
  // Both branches print the same report. Only the format differs, and the exit status is exit_ok
  // in either case, inconclusive verdicts included.
  if (options.json) {
    print_json(servers, report);
  } else {
    print_report(servers, report);
  }
  return exit_ok;
}

}  // namespace reflector::tools
