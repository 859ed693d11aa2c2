// One request on the caller's socket: the bytes to send and the judgement of
// every datagram that comes back. Nothing here allocates or makes a system
// call, except the random transaction id at the start.
#include <cstring>

#include "endpoint_conversion.h"
#include "last_error.h"
#include "protocol/request.h"
#include "random_source.h"

namespace reflector::library {
namespace {

// Both start calls share this path: it checks the arguments and the size the caller set, draws a
// fresh random key, then resets the request and writes its message. The size check comes before
// any write, so a caller's struct smaller than this one is never overwritten.
int start(reflector_request* request, const reflector_endpoint* server, std::uint16_t type,
          const reflector_endpoint* target) {
  clear_error();
  if (request == nullptr || server == nullptr) return fail(REFLECTOR_ERROR_ARGUMENT, "no request or no server");
  if (request->size < sizeof(reflector_request)) {
    return fail(REFLECTOR_ERROR_ARGUMENT, "request.size is %u, not sizeof(reflector_request)", request->size);
  }
  // The key is drawn before the request is touched, so a getrandom failure leaves the caller's
  // request as it was. fill_random has already recorded the reason.
  request_key key;
  if (!fill_random(key.prefix.data(), key.prefix.size()) ||
      !fill_random(key.transaction_id.data(), key.transaction_id.size())) {
    return REFLECTOR_ERROR_SYSTEM;
  }
  // The reset zeroes the answered flag and the ignored counts. size is saved first and put back
  // because it is the caller's value, not request state.
  const std::uint32_t size = request->size;
  *request = reflector_request{};
  request->size = size;
  request->type = type;
  request->server = *server;
  // For a plain query, with no target, an empty wire_endpoint is written where a forward carries
  // its target.
  write_request(request->message, type, key, target != nullptr ? to_wire(*target) : wire_endpoint{});
  return REFLECTOR_OK;
}

// A reply must echo both random parts of the key byte for byte, at the same offsets they have in
// the request's message.
bool same_key(const std::uint8_t* request, const std::uint8_t* reply) {
  return std::memcmp(request + prefix_offset, reply + prefix_offset, prefix_size) == 0 &&
         std::memcmp(request + transaction_id_offset, reply + transaction_id_offset,
                     transaction_id_size) == 0;
}

// Which count a datagram that is not the answer goes to; nullptr when it is.
std::uint64_t* reason_to_ignore(reflector_request& request, const std::uint8_t* datagram,
                                std::size_t length, const reflector_endpoint& from) {
  reflector_ignored& ignored = request.ignored;
  // The checks run in this order, and the first one that fails picks the only count raised. For
  // example, a reply of the right type from the server that carries another transaction id counts
  // as other_transaction, even if its length is also wrong.
  if (!is_reply_of_type(datagram, length, reply_type_for(request.type))) return &ignored.not_reply;
  if (!same_endpoint(from, request.server)) return &ignored.other_source;
  if (!same_key(request.message, datagram)) return &ignored.other_transaction;
  if (length != REFLECTOR_MESSAGE_SIZE) return &ignored.other_length;
  // A matching reply that arrives after the first is counted as late rather than accepted again.
  // Only reflector_request_check sets answered.
  if (request.answered) return &ignored.late;
  return nullptr;
}

}  // namespace
}  // namespace reflector::library

using namespace reflector;
using namespace reflector::library;

extern "C" int reflector_request_start(reflector_request* request, const reflector_endpoint* server) {
  return start(request, server, QUERY, nullptr);
}

extern "C" int reflector_forward_start(reflector_request* request, const reflector_endpoint* server,
                                       const reflector_endpoint* target) {
  // The target is checked here because start treats a null target as a plain query.
  if (target == nullptr) return fail(REFLECTOR_ERROR_ARGUMENT, "no target to forward to");
  return start(request, server, FORWARD, target);
}

extern "C" int reflector_request_check(reflector_request* request, const void* datagram,
                                       size_t length, const reflector_endpoint* from,
                                       reflector_endpoint* endpoint) {
  // A zero-length datagram may come with a null pointer. The size check repeats start's, so a
  // struct smaller than this library's is refused before its counts are written.
  if (request == nullptr || from == nullptr || (datagram == nullptr && length > 0) ||
      request->size < sizeof(reflector_request)) {
    return fail(REFLECTOR_ERROR_ARGUMENT, "no request, datagram or source");
  }
  const auto* bytes = static_cast<const std::uint8_t*>(datagram);
  // Each datagram that is not the answer raises exactly one count and returns NOT_ANSWER. The
  // request stays unanswered, so the real reply can still be accepted.
  if (std::uint64_t* reason = reason_to_ignore(*request, bytes, length, *from)) {
    ++*reason;
    return fail_text(REFLECTOR_ERROR_NOT_ANSWER, "the datagram does not answer the request");
  }
  // The request is marked answered before decoding, so any later copy of this reply is counted as
  // late.
  request->answered = 1;
  // The endpoint comes from the reply's body. from is only the server's address, which has already
  // been checked.
  if (endpoint != nullptr) *endpoint = from_wire(decode_endpoint(bytes));
  return REFLECTOR_OK;
}

// Reads a forward reply with no request to match it against. Only the reply type is checked, plus
// the source when server is given, and the requester is then decoded from the body.
extern "C" int reflector_forward_reply_read(const void* datagram, size_t length,
                                            const reflector_endpoint* from,
                                            const reflector_endpoint* server,
                                            reflector_endpoint* requester) {
  if (from == nullptr || requester == nullptr || (datagram == nullptr && length > 0)) {
    return fail(REFLECTOR_ERROR_ARGUMENT, "no datagram, source or requester");
  }
  const auto* bytes = static_cast<const std::uint8_t*>(datagram);
  if (!is_reply_of_type(bytes, length, FORWARD_REPLY)) {
    return fail_text(REFLECTOR_ERROR_NOT_ANSWER, "the datagram is no forward reply");
  }
  // A null server accepts a forward reply from any source.
  if (server != nullptr && !same_endpoint(*from, *server)) {
    return fail_text(REFLECTOR_ERROR_NOT_ANSWER, "the forward reply comes from another source");
  }
  *requester = from_wire(decode_endpoint(bytes));
  return REFLECTOR_OK;
}
