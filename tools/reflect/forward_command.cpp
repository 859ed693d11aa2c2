/*
 * Sends one FORWARD request, which asks SERVER to send this host's endpoint as SERVER sees it to
 * TARGET, and then reports what it asked. run_forward parses the options and both positionals,
 * resolves the two endpoints, and warns when forward_refusal_message names a rule the service
 * would refuse the target by. It then sends the datagram from a fresh socket of the server's
 * family and prints the request through print_request. No reply is awaited, so no outcome of the
 * forward itself ever reaches the exit status.
 */
#include <cstdio>

#include "tools/common/datagram_socket.h"
#include "tools/common/forward_refusal_text.h"
#include "tools/common/json_object.h"
#include "tools/common/tool_errors.h"
#include "tools/reflect/client_options.h"
#include "tools/reflect/commands.h"
#include "tools/reflect/help_text.h"
#include "tools/reflect/library_endpoint.h"

namespace reflector::tools {
namespace {

void print_request(const socket_endpoint& server, const socket_endpoint& target, bool allowed,
                   bool json) {
  if (!json) {
    std::printf("asked %s to send this host's address to %s\n", server.text().c_str(),
                target.text().c_str());
    return;
  }
  json_object out;
  out.add_string("server", server.text())
      .add_string("target", target.text())
      .add_bool("target_allowed", allowed);
  std::printf("%s\n", out.text().c_str());
}

}  // namespace

int run_forward(const std::vector<std::string>& args) {
  client_options options;
  std::string server_text;
  std::string target_text;
  command_line line("reflect forward", forward_help);
  add_client_options(line, options, false);
  line.add_positional("SERVER", server_text);
  line.add_positional("TARGET", target_text);
  if (!line.parse(args)) return exit_ok;
  const socket_endpoint server =
      resolve_endpoint(server_text, service_port, options.family, "server");
  // TARGET is resolved with no default port and in any family, so it must carry its own port and
  // may differ in family from SERVER; -4 and -6 restrict only SERVER.
  const socket_endpoint target =
      resolve_endpoint(target_text, std::nullopt, address_family::any, "target");

  // The refusal is only a warning: the request below is sent whether or not a message comes back.
  const auto refusal = forward_refusal_message(target);
  if (refusal) {
    std::fprintf(stderr, "reflect forward: warning: %s; nothing will arrive\n", refusal->c_str());
  }
  // Sent once, unanswered: the reply goes to the target, not here.
  const auto request = client::request::forward(library_endpoint(server), library_endpoint(target));
  // The socket takes the server's family, not the target's, because it only ever sends to the
  // server.
  const datagram_socket socket(server.family());
  socket.send_to(server, request.message());
  // target_allowed is false exactly when the warning above was printed, so the JSON and stderr
  // agree.
  print_request(server, target, !refusal, options.json);
  return exit_ok;
}

}  // namespace reflector::tools
