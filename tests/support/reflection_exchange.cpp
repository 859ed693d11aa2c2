/*
 * Builds protocol messages as a client of the reflection service would, and reads the parts of
 * replies that tests check. Requests carry a 32-bit tag in the first four transaction-id bytes, so
 * tag_of can match replies to requests. make_request has write_request fill a full header and then
 * cuts the message to the asked length, so truncated requests can be made. endpoint_in decodes the
 * endpoint a reply carries, and service_reply_to runs a received request through the service's own
 * handle_message. wait_until_answering polls a service with QUERYs from one fresh socket, each
 * attempt bounded by interval, until a QUERY_REPLY arrives.
 */
#include "tests/support/reflection_exchange.h"

#include <algorithm>
#include <cstring>

#include "protocol/reflection.h"
#include "protocol/request.h"
#include "tests/support/addresses.h"
#include "tests/support/udp_socket.h"

namespace reflector::test {

namespace {

// The key of the request tagged tag: a fixed prefix, the tag in the first
// four transaction id bytes and a fixed pattern in the rest.
request_key key_tagged(std::uint32_t tag) {
  // Every key shares this four-byte prefix; only the transaction id's first four bytes differ
  // between tags.
  request_key key{{0xaa, 0xbb, 0xcc, 0xdd}, {}};
  for (std::size_t i = 0; i < transaction_id_size; ++i) {
    // The tag goes in big-endian, so tag 0x7e000001 gives bytes 7e 00 00 01. The remaining bytes
    // are 0x40 plus their index.
    key.transaction_id[i] = static_cast<std::uint8_t>(i < 4 ? tag >> (24 - 8 * i) : 0x40 + i);
  }
  return key;
}

}  // namespace

std::vector<std::uint8_t> make_request(std::uint16_t type, std::uint32_t tag, std::size_t length,
                                       const wire_endpoint& target) {
  // The buffer is at least header_size long so write_request always writes a whole header. The
  // resize below then cuts it, so length 10 gives the header's first 10 bytes.
  std::vector<std::uint8_t> message(std::max(length, header_size));
  for (std::size_t i = header_size; i < message.size(); ++i) {
    // Bytes past the header get i·7+3, kept to its low 8 bits, so their content depends on the
    // offset.
    message[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  write_request(message.data(), type, key_tagged(tag), target);
  message.resize(length);
  return message;
}

std::vector<std::uint8_t> make_forward(const std::string& target_address,
                                       std::uint16_t target_port, std::uint32_t tag) {
  return make_request(FORWARD, tag, header_size,
                      wire_endpoint{port_bytes(target_port), address_of(target_address)});
}

std::uint32_t tag_of(const std::vector<std::uint8_t>& message) {
  std::uint32_t tag = 0;
  // Reads the tag back big-endian from the transaction id; at() throws on a message too short to
  // hold it.
  for (std::size_t i = 0; i < 4; ++i) tag = tag << 8 | message.at(transaction_id_offset + i);
  return tag;
}

carried_endpoint endpoint_in(const std::vector<std::uint8_t>& reply) {
  // A reply shorter than a header carries no endpoint, and gives port 0 and an all-zero address.
  if (reply.size() < header_size) return {};
  const wire_endpoint wire = decode_endpoint(reply.data());
  return {port_number(wire), wire.address};
}

bool wait_until_answering(const std::string& address, std::uint16_t port, int attempts,
                          std::chrono::milliseconds interval) {
  const udp_socket client("::");
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Each attempt uses its own tag, though any QUERY_REPLY ends the wait.
    const std::uint32_t tag = 0x7e000000u + static_cast<std::uint32_t>(attempt);
    client.send_to(address, port, make_request(QUERY, tag));
    const auto deadline = std::chrono::steady_clock::now() + interval;
    // Receiving continues until the interval runs out, so stray or other-type datagrams do not end
    // an attempt early.
    while (std::chrono::steady_clock::now() < deadline) {
      const auto reply = client.receive(interval);
      if (reply && reply->bytes.size() >= header_size &&
          read_type(reply->bytes.data()) == QUERY_REPLY) {
        return true;
      }
    }
  }
  return false;
}

std::vector<std::uint8_t> service_reply_to(const datagram& request) {
  std::vector<std::uint8_t> buffer = request.bytes;
  // The buffer is widened to longest_request before handling and cut back to the request's length
  // afterwards, so the result is exactly as long as the request.
  buffer.resize(longest_request);
  address16 address = request.from_address;
  const auto port_in_order = port_bytes(request.from_port);
  std::uint16_t port;
  // The port goes to handle_message as the raw two network-order bytes, not as a host-order
  // number.
  std::memcpy(&port, port_in_order.data(), 2);
  bool drop = true;
  handle_message(address, port, buffer.data(), static_cast<std::uint32_t>(request.bytes.size()), drop);
  buffer.resize(request.bytes.size());
  return buffer;
}

}  // namespace reflector::test
