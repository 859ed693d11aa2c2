// Between the library's endpoint, the protocol's wire form and sockaddrs.
#pragma once

#include <sys/socket.h>

#include <cstring>

#include "protocol/endpoint_encoding.h"
#include "reflector/reflector.h"

namespace reflector::library {

inline wire_endpoint to_wire(const reflector_endpoint& endpoint) noexcept {
  wire_endpoint wire;
  wire.port = port_bytes(endpoint.port);
  std::memcpy(wire.address.data(), endpoint.address, sizeof endpoint.address);
  return wire;
}

inline reflector_endpoint from_wire(const wire_endpoint& wire) noexcept {
  reflector_endpoint endpoint{};
  endpoint.port = port_number(wire);
  std::memcpy(endpoint.address, wire.address.data(), sizeof endpoint.address);
  return endpoint;
}

inline bool same_endpoint(const reflector_endpoint& a, const reflector_endpoint& b) noexcept {
  return a.port == b.port && std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

inline bool is_ipv4(const reflector_endpoint& endpoint) noexcept {
  return is_ipv4_mapped(std::span<const std::uint8_t, address_size>(endpoint.address, address_size));
}

// The socket family that speaks to endpoint: AF_INET for an IPv4 one.
inline int family_for(const reflector_endpoint& endpoint) noexcept {
  return is_ipv4(endpoint) ? AF_INET : AF_INET6;
}

// "192.0.2.1:5000" or "[2001:db8::1]:5000"; text holds
// REFLECTOR_ENDPOINT_TEXT_SIZE bytes.
void format_endpoint(const reflector_endpoint& endpoint, char* text) noexcept;

}  // namespace reflector::library
