#include <cstdio>

#include "tools/common/datagram_socket.h"
#include "tools/common/json_object.h"
#include "tools/common/tool_errors.h"
#include "tools/reflect/client_options.h"
#include "tools/reflect/commands.h"
#include "tools/reflect/help_text.h"
#include "tools/reflect/library_endpoint.h"

namespace reflector::tools {
namespace {

void print_mapping(const socket_endpoint& server, const client::result& got, bool json) {
  const wire_endpoint mapped = wire_of(got.mapped);
  if (!json) {
    std::printf("%s\n", endpoint_text(mapped).c_str());
    return;
  }
  json_object out;
  out.add_string("server", server.text())
      .add_string("address", address_text(mapped))
      .add_integer("port", port_number(mapped))
      .add_string("endpoint", endpoint_text(mapped))
      .add_integer("tries", got.attempts)
      .add_number("round_trip_ms", got.round_trip_ms);
  std::printf("%s\n", out.text().c_str());
}

}  // namespace

int run_query(const std::vector<std::string>& args) {
  client_options options;
  std::string server_text;
  command_line line("reflect query", query_help);
  add_client_options(line, options, true);
  line.add_positional("SERVER", server_text);
  if (!line.parse(args)) return exit_ok;
  const socket_endpoint server =
      resolve_endpoint(server_text, service_port, options.family, "server");

  // Connected, so that a closed port is reported at once, not waited out;
  // and connected here, with the zone of a link-local server, which the
  // library's endpoints do not carry.
  datagram_socket socket(server.family());
  socket.connect(server);
  print_mapping(server, client::query_on_socket(socket.fd(), library_endpoint(server), options.retry()),
                options.json);
  return exit_ok;
}

}  // namespace reflector::tools
