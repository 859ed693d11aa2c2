// The blocking QUERYs: one server, on a socket of the library's own or on
// the caller's.
#include <sys/socket.h>

#include "exchange.h"
#include "last_error.h"
#include "options.h"
#include "udp_socket.h"

using namespace reflector::library;

namespace {

int require_result(const reflector_result* result) {
  if (result == nullptr || result->size < sizeof(reflector_result)) {
    return fail(REFLECTOR_ERROR_ARGUMENT, "result is null or its size is not sizeof(reflector_result)");
  }
  return REFLECTOR_OK;
}

int query_on(int fd, const reflector_endpoint& server, const reflector_options* options,
             reflector_result* result) {
  const auto checked = checked_options(options);
  if (!checked) return REFLECTOR_ERROR_ARGUMENT;
  reflector_request request{};
  request.size = sizeof request;
  if (const int status = reflector_request_start(&request, &server)) return status;
  return exchange({fd, fd}, request, *checked, result);
}

}  // namespace

extern "C" int reflector_query_endpoint(const reflector_endpoint* server,
                                        const reflector_options* options,
                                        reflector_result* result) {
  return guarded([&]() -> int {
    if (server == nullptr) return fail(REFLECTOR_ERROR_ARGUMENT, "no server");
    if (const int status = require_result(result)) return status;
    udp_socket socket;
    if (const int status = open_socket_for(*server, false, socket)) return status;
    // Connected, so that a closed port is reported at once, not waited out.
    if (const int status = connect_to(socket.fd(), *server)) return status;
    return query_on(socket.fd(), *server, options, result);
  });
}

extern "C" int reflector_query_name(const char* text, int family, const reflector_options* options,
                                    reflector_result* result) {
  reflector_endpoint server{};
  std::size_t count = 0;
  if (const int status =
          reflector_endpoint_resolve(text, REFLECTOR_SERVICE_PORT, family, &server, 1, &count)) {
    return status;
  }
  return reflector_query_endpoint(&server, options, result);
}

extern "C" int reflector_query_on_socket(int fd, const reflector_endpoint* server,
                                         const reflector_options* options,
                                         reflector_result* result) {
  return guarded([&]() -> int {
    if (fd < 0 || server == nullptr) return fail(REFLECTOR_ERROR_ARGUMENT, "no socket or no server");
    if (const int status = require_result(result)) return status;
    return query_on(fd, *server, options, result);
  });
}
