// Fuzz target: the library's judgement of a received datagram, on any bytes
// from either the server asked or another source, checking that only the
// answer is taken, that it is taken once, and that every other datagram is
// counted once.
//
// Input: one byte of flags, then the datagram. Flag bit 0 copies the
// request's prefix, magic and transaction id into the datagram (so that the
// deeper checks are reached); bit 1 makes it come from another source; bit 2
// makes the request a FORWARD.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reflector/reflector.h"

namespace {

std::uint64_t total(const reflector_ignored& ignored) {
  return ignored.not_reply + ignored.other_source + ignored.other_transaction + ignored.other_length +
         ignored.late;
}

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::vector<std::uint8_t> datagram(data + 1, data + size);

  reflector_endpoint server{};
  reflector_endpoint_parse("192.0.2.1", REFLECTOR_SERVICE_PORT, &server);
  reflector_endpoint other = server;
  other.port = 7000;
  reflector_request request{};
  request.size = sizeof request;
  const int started = flags & 4 ? reflector_forward_start(&request, &server, &other)
                                : reflector_request_start(&request, &server);
  require(started == REFLECTOR_OK);
  if ((flags & 1) && !datagram.empty()) {
    std::memcpy(datagram.data(), request.message, datagram.size() < 20 ? datagram.size() : 20);
  }
  const reflector_endpoint& from = flags & 2 ? other : server;

  reflector_endpoint carried{};
  const int first = reflector_request_check(&request, datagram.data(), datagram.size(), &from, &carried);
  if (first == REFLECTOR_OK) {
    const std::uint16_t reply_type = flags & 4 ? 0x0102 : 0x0101;
    require(datagram.size() == REFLECTOR_MESSAGE_SIZE && !(flags & 2));
    require(datagram[20] == reply_type >> 8 && datagram[21] == (reply_type & 0xff));
    require(std::memcmp(datagram.data(), request.message, 20) == 0);
    require(request.answered == 1 && total(request.ignored) == 0);
    // Decoding twice gives the same endpoint; a second copy is late.
    require(reflector_request_check(&request, datagram.data(), datagram.size(), &from, &carried) ==
            REFLECTOR_ERROR_NOT_ANSWER);
    require(request.ignored.late == 1 && total(request.ignored) == 1);
  } else {
    require(first == REFLECTOR_ERROR_NOT_ANSWER);
    require(request.answered == 0 && total(request.ignored) == 1);
  }
  reflector_endpoint requester{};
  const int forwarded = reflector_forward_reply_read(datagram.data(), datagram.size(), &from, &server, &requester);
  require(forwarded == REFLECTOR_OK || forwarded == REFLECTOR_ERROR_NOT_ANSWER);
  if (forwarded == REFLECTOR_OK) require(datagram.size() >= 40 && datagram[20] == 1 && datagram[21] == 2);
  return 0;
}
