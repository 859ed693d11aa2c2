// Between the tools' endpoints (resolved from what the user typed, shown in
// the tools' words) and the client library's, which speak on the wire.
#pragma once

#include <reflector/reflector.hpp>

#include <algorithm>

#include "tools/common/socket_endpoint.h"

namespace reflector::tools {

inline client::endpoint library_endpoint(const socket_endpoint& endpoint) {
  const wire_endpoint wire = endpoint.wire();
  client::endpoint converted;
  std::copy(wire.address.begin(), wire.address.end(), converted.raw.address);
  converted.raw.port = port_number(wire);
  return converted;
}

inline wire_endpoint wire_of(const client::endpoint& endpoint) {
  wire_endpoint wire{port_bytes(endpoint.port()), {}};
  std::copy(std::begin(endpoint.raw.address), std::end(endpoint.raw.address), wire.address.begin());
  return wire;
}

}  // namespace reflector::tools
