// The NAT's behaviour from two reflectors: what each saw of one socket, and
// whether a FORWARD through each reaches a socket that only A has seen.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "endpoint_conversion.h"
#include "exchange.h"
#include "last_error.h"
#include "options.h"
#include "udp_socket.h"

using namespace reflector::library;

namespace {

int open_bound(const reflector_endpoint& server, udp_socket& socket) {
  if (const int status = open_socket_for(server, false, socket)) return status;
  sockaddr_storage wildcard{};
  wildcard.ss_family = static_cast<sa_family_t>(family_for(server));
  const socklen_t length = family_for(server) == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&wildcard), length) == -1) {
    return fail_system("bind", errno);
  }
  return REFLECTOR_OK;
}

// The address this host sends from towards server, with the socket's port:
// what a server would see if nothing translated it. Connecting a UDP socket
// sends nothing; it only picks the route.
int own_endpoint_towards(const reflector_endpoint& server, int fd, reflector_endpoint& own) {
  udp_socket probe;
  reflector_endpoint socket_local{};
  if (const int status = open_socket_for(server, false, probe)) return status;
  if (const int status = connect_to(probe.fd(), server)) return status;
  if (const int status = local_endpoint(probe.fd(), own)) return status;
  if (const int status = local_endpoint(fd, socket_local)) return status;
  own.port = socket_local.port;
  return REFLECTOR_OK;
}

int mapping_seen_by(const reflector_endpoint& server, int fd, const reflector_options& options,
                    reflector_endpoint& mapped) {
  reflector_request request{};
  request.size = sizeof request;
  if (const int status = reflector_request_start(&request, &server)) return status;
  reflector_result result{};
  result.size = sizeof result;
  if (const int status = exchange({fd, fd}, request, options, &result)) return status;
  mapped = result.mapped;
  return REFLECTOR_OK;
}

// Whether a FORWARD from asker through server reaches target_fd's mapping.
int forward_arrives(int asker, const reflector_endpoint& server, const reflector_endpoint& mapping,
                    int target_fd, const reflector_options& options, std::uint8_t& arrived) {
  reflector_request request{};
  request.size = sizeof request;
  if (const int status = reflector_forward_start(&request, &server, &mapping)) return status;
  const int status = exchange({asker, target_fd}, request, options, nullptr);
  arrived = status == REFLECTOR_OK;
  return status == REFLECTOR_ERROR_TIMEOUT ? REFLECTOR_OK : status;
}

// Only a connected socket hears that nothing listens on a server's port, and
// the sockets that observe the NAT cannot be connected: each speaks to both
// servers or hears from both. So one query on a socket of its own first
// ends the test at once on a closed port instead of after every attempt.
int require_answer(const reflector_endpoint& server, const reflector_options& options) {
  reflector_result result{};
  result.size = sizeof result;
  return reflector_query_endpoint(&server, &options, &result);
}

int check_servers(const reflector_endpoint& a, const reflector_endpoint& b) {
  if (family_for(a) != family_for(b)) {
    return fail(REFLECTOR_ERROR_FAMILY, "the two servers must be of one family");
  }
  if (std::memcmp(a.address, b.address, sizeof a.address) == 0) {
    char text[REFLECTOR_ENDPOINT_TEXT_SIZE];
    format_endpoint(a, text);
    return fail(REFLECTOR_ERROR_ARGUMENT,
                "the two servers have the same address (%s); the test needs reflectors on two different hosts",
                text);
  }
  return REFLECTOR_OK;
}

// Mapping and filtering are probed on different sockets: a datagram from B
// to a mapping can itself leave state in the NAT (a conntrack entry) that
// makes the same socket's later mapping towards B come out different.
int observe(const reflector_endpoint& a, const reflector_endpoint& b, const reflector_options& options,
            reflector_nat_report& seen) {
  udp_socket mapped, filtered, asker;
  int status = open_bound(a, mapped);
  if (status == REFLECTOR_OK) status = open_bound(a, filtered);
  if (status == REFLECTOR_OK) status = open_bound(a, asker);
  if (status == REFLECTOR_OK) status = own_endpoint_towards(a, mapped.fd(), seen.local);
  if (status == REFLECTOR_OK) status = own_endpoint_towards(b, mapped.fd(), seen.local_towards_b);
  if (status == REFLECTOR_OK) status = mapping_seen_by(a, mapped.fd(), options, seen.mapped_by_a);
  if (status == REFLECTOR_OK) status = mapping_seen_by(b, mapped.fd(), options, seen.mapped_by_b);
  reflector_endpoint only_a_has_seen{};
  if (status == REFLECTOR_OK) status = mapping_seen_by(a, filtered.fd(), options, only_a_has_seen);
  // Until that socket has sent to B, only a filter that ignores the sender
  // lets B's datagram in.
  if (status == REFLECTOR_OK) {
    status = forward_arrives(asker.fd(), b, only_a_has_seen, filtered.fd(), options, seen.forward_from_b_arrived);
  }
  if (status == REFLECTOR_OK) {
    status = forward_arrives(asker.fd(), a, only_a_has_seen, filtered.fd(), options, seen.control_from_a_arrived);
  }
  return status;
}

}  // namespace

extern "C" int reflector_nat_observe(const reflector_endpoint* a, const reflector_endpoint* b,
                                     const reflector_options* options, reflector_nat_report* report) {
  return guarded([&]() -> int {
    if (a == nullptr || b == nullptr || report == nullptr || report->size < sizeof(reflector_nat_report)) {
      return fail(REFLECTOR_ERROR_ARGUMENT, "no servers, or report.size is not sizeof(reflector_nat_report)");
    }
    const auto checked = checked_options(options);
    if (!checked) return REFLECTOR_ERROR_ARGUMENT;
    if (const int status = check_servers(*a, *b)) return status;
    if (const int status = require_answer(*a, *checked)) return status;
    if (const int status = require_answer(*b, *checked)) return status;
    reflector_nat_report seen{};
    seen.size = report->size;
    if (const int status = observe(*a, *b, *checked, seen)) return status;
    *report = seen;
    return reflector_nat_classify(report);
  });
}
