/*
 * Receives FORWARD_REPLY datagrams on a local endpoint and prints the requester endpoint each one
 * carries. run_listen resolves the listen address, turns --from into the endpoint that
 * read_forward_reply filters senders by, and binds through open_listener. It then loops on
 * receive_until against one deadline fixed before the loop, so the --timeout span covers the whole
 * run rather than each wait. Datagrams that read_forward_reply rejects are skipped and not
 * counted. Only a shortfall against --count is an error.
 */
#include <cstdio>
#include <optional>
#include <span>

#include "tools/common/datagram_socket.h"
#include "tools/common/json_object.h"
#include "tools/common/tool_errors.h"
#include "tools/reflect/client_options.h"
#include "tools/reflect/commands.h"
#include "tools/reflect/help_text.h"
#include "tools/reflect/library_endpoint.h"

namespace reflector::tools {
namespace {

using clock = std::chrono::steady_clock;

// An empty count or timeout_seconds means no bound of that kind, and an empty from means replies
// from any sender are printed.
struct listen_options {
  client_options common;
  std::optional<std::uint64_t> count;
  std::optional<double> timeout_seconds;
  std::optional<std::string> from;
};

// Only replies from this reflector count, when --from names one.
std::optional<socket_endpoint> accepted_sender(const listen_options& options) {
  if (!options.from) return std::nullopt;
  return resolve_endpoint(*options.from, service_port, address_family::any, "--from server");
}

datagram_socket open_listener(const socket_endpoint& local, address_family family) {
  datagram_socket socket(local.family());
  try {
    if (family == address_family::ipv6) socket.refuse_ipv4();
    socket.bind(local);
  } catch (const std::system_error& error) {
    throw usage_error(std::string("cannot listen on ") + local.text() + ": " +
                      error.code().message());
  }
  return socket;
}

void print_forwarded(const client::endpoint& forwarded_for, std::size_t length,
                     const socket_endpoint& from, bool json) {
  const std::string requester = endpoint_text(wire_of(forwarded_for));
  if (json) {
    json_object out;
    out.add_string("requester", requester)
        .add_string("server", from.text())
        .add_integer("length", length);
    std::printf("%s\n", out.text().c_str());
  } else {
    std::printf("%s from %s\n", requester.c_str(), from.text().c_str());
  }
  // Each printed line is flushed at once, so a reader sees every reply as it arrives and not when
  // a buffer fills.
  std::fflush(stdout);  // one line per reply, even into a pipe
}

}  // namespace

int run_listen(const std::vector<std::string>& args) {
  listen_options options;
  std::string local_text;
  command_line line("reflect listen", listen_help);
  add_client_options(line, options.common, false);
  line.add_count("--count", options.count, 1, 1'000'000'000);
  line.add_seconds("--timeout", options.timeout_seconds, 0.001, 86400);
  line.add_text("--from", options.from);
  line.add_positional("[ADDRESS]:PORT", local_text);
  if (!line.parse(args)) return exit_ok;
  const socket_endpoint local = resolve_endpoint(local_text, std::nullopt, options.common.family,
                                                 "listen address", true);
  std::optional<client::endpoint> only_from;
  if (const auto sender = accepted_sender(options)) only_from = library_endpoint(*sender);
  const datagram_socket socket = open_listener(local, options.common.family);

  // The deadline is fixed once. For example --timeout 0.5 gives now plus 500 ms in steady_clock
  // ticks, and without --timeout time_point::max lets receive_until wait indefinitely.
  const auto deadline = options.timeout_seconds
                            ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                                 std::chrono::duration<double>(*options.timeout_seconds))
                            : clock::time_point::max();
  std::array<std::uint8_t, longest_request> buffer{};
  std::uint64_t seen = 0;
  // Without --count the loop ends only when receive_until returns nothing, that is, when the
  // deadline passes.
  while (!options.count || seen < *options.count) {
    const auto got = socket.receive_until(buffer, deadline);
    if (!got) break;
    const auto requester = client::read_forward_reply(std::span(buffer.data(), got->length),
                                                      library_endpoint(got->from), only_from);
    // Datagrams that are not a FORWARD_REPLY, or that come from a sender other than only_from,
    // fall through here without touching seen.
    if (!requester) continue;
    print_forwarded(*requester, got->length, got->from, options.common.json);
    ++seen;
  }
  // This is reached with a shortfall only when the deadline ended the loop. For example, with
  // --count 5, --timeout 2 and three replies arriving, the message reads "after 3 of 5".
  if (options.count && seen < *options.count) {
    throw no_answer("timed out on " + local.text() + " after " + std::to_string(seen) + " of " +
                    std::to_string(*options.count) + " forward replies");
  }
  return exit_ok;
}

}  // namespace reflector::tools
