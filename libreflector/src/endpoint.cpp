// Endpoints as text and as sockaddrs, and the filter a reflector applies to
// a FORWARD's target.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint_conversion.h"
#include "last_error.h"
#include "protocol/forward_target_filter.h"

namespace reflector::library {
namespace {

// Longer than any address or host name with its port.
constexpr std::size_t longest_text = 300;

struct split_text {
  std::string host;
  std::optional<std::uint16_t> port;
};

std::optional<std::uint16_t> port_from(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "[v6]:port", "[v6]", "v6" (two colons or more), "host:port" or "host".
std::optional<split_text> split(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    split_text parts{std::string(text.substr(1, close - 1)), std::nullopt};
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return parts;
    if (!rest.starts_with(':') || !(parts.port = port_from(rest.substr(1)))) return std::nullopt;
    return parts;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return split_text{std::string(text), std::nullopt};
  }
  split_text parts{std::string(text.substr(0, colon)), port_from(text.substr(colon + 1))};
  if (!parts.port) return std::nullopt;
  return parts;
}

std::optional<reflector_endpoint> numeric(const std::string& host, std::uint16_t port) {
  reflector_endpoint endpoint{};
  endpoint.port = port;
  in_addr ipv4{};
  if (inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
    std::memcpy(endpoint.address, ipv4_mapped_prefix.data(), ipv4_mapped_prefix.size());
    std::memcpy(endpoint.address + 12, &ipv4, 4);
    return endpoint;
  }
  if (inet_pton(AF_INET6, host.c_str(), endpoint.address) == 1) return endpoint;
  return std::nullopt;
}

bool text_usable(const char* text) {
  return text != nullptr && std::memchr(text, '\0', longest_text) != nullptr && text[0] != '\0';
}

int bad_name(const char* text, const char* why) {
  return fail(REFLECTOR_ERROR_NAME, "'%.200s' %s", text ? text : "(null)", why);
}

bool family_matches(const reflector_endpoint& endpoint, int family) {
  return family == AF_UNSPEC || family == family_for(endpoint);
}

}  // namespace

void format_endpoint(const reflector_endpoint& endpoint, char* text) noexcept {
  char address[INET6_ADDRSTRLEN] = "";
  // Room for the longest an address could be; what inet_ntop writes for an
  // IPv6 address not shown as IPv4 fits REFLECTOR_ENDPOINT_TEXT_SIZE.
  char formatted[INET6_ADDRSTRLEN + 8];
  if (is_ipv4(endpoint)) {
    inet_ntop(AF_INET, endpoint.address + 12, address, sizeof address);
    std::snprintf(formatted, sizeof formatted, "%s:%u", address, endpoint.port);
  } else {
    inet_ntop(AF_INET6, endpoint.address, address, sizeof address);
    std::snprintf(formatted, sizeof formatted, "[%s]:%u", address, endpoint.port);
  }
  const std::size_t length = std::min<std::size_t>(std::strlen(formatted), REFLECTOR_ENDPOINT_TEXT_SIZE - 1);
  std::memcpy(text, formatted, length);
  text[length] = '\0';
}

}  // namespace reflector::library

using namespace reflector;
using namespace reflector::library;

extern "C" int reflector_endpoint_is_ipv4(const reflector_endpoint* endpoint) {
  return endpoint != nullptr && is_ipv4(*endpoint) ? 1 : 0;
}

extern "C" int reflector_endpoint_parse(const char* text, uint16_t default_port,
                                        reflector_endpoint* out) {
  clear_error();
  if (out == nullptr) return fail(REFLECTOR_ERROR_ARGUMENT, "no endpoint to write to");
  if (!text_usable(text)) return bad_name(text, "is no address");
  const auto parts = split(text);
  if (!parts) return bad_name(text, "is no address[:port] (ports are 1-65535)");
  const auto endpoint = numeric(parts->host, parts->port.value_or(default_port));
  if (!endpoint) return bad_name(text, "is no numeric IPv4 or IPv6 address");
  *out = *endpoint;
  return REFLECTOR_OK;
}

extern "C" int reflector_endpoint_resolve(const char* text, uint16_t default_port, int family,
                                          reflector_endpoint* out, size_t capacity,
                                          size_t* count) {
  return guarded([&]() -> int {
    if (out == nullptr || count == nullptr || capacity == 0) {
      return fail(REFLECTOR_ERROR_ARGUMENT, "no room for the endpoints");
    }
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
      return fail(REFLECTOR_ERROR_ARGUMENT, "family must be AF_UNSPEC, AF_INET or AF_INET6");
    }
    *count = 0;
    if (!text_usable(text)) return bad_name(text, "is no name");
    const auto parts = split(text);
    if (!parts || parts->host.empty()) return bad_name(text, "is no name[:port] (ports are 1-65535)");
    const std::uint16_t port = parts->port.value_or(default_port);
    if (const auto endpoint = numeric(parts->host, port)) {
      if (!family_matches(*endpoint, family)) return bad_name(text, "is not of the family asked for");
      out[(*count)++] = *endpoint;
      return REFLECTOR_OK;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int error = getaddrinfo(parts->host.c_str(), nullptr, &hints, &found); error != 0) {
      return fail(REFLECTOR_ERROR_NAME, "cannot resolve '%.200s': %s", parts->host.c_str(),
                  gai_strerror(error));
    }
    for (const addrinfo* at = found; at != nullptr && *count < capacity; at = at->ai_next) {
      reflector_endpoint endpoint{};
      if (reflector_endpoint_from_sockaddr(at->ai_addr, at->ai_addrlen, &endpoint) != REFLECTOR_OK) continue;
      endpoint.port = port;
      bool seen = false;
      for (size_t i = 0; i < *count; ++i) seen = seen || same_endpoint(out[i], endpoint);
      if (!seen) out[(*count)++] = endpoint;
    }
    freeaddrinfo(found);
    if (*count == 0) return bad_name(text, "has no address of the family asked for");
    return REFLECTOR_OK;
  });
}

extern "C" int reflector_endpoint_format(const reflector_endpoint* endpoint, char* text,
                                         size_t size) {
  clear_error();
  if (endpoint == nullptr || text == nullptr) return fail(REFLECTOR_ERROR_ARGUMENT, "no endpoint or no text");
  char formatted[REFLECTOR_ENDPOINT_TEXT_SIZE];
  format_endpoint(*endpoint, formatted);
  if (std::strlen(formatted) >= size) {
    if (size > 0) text[0] = '\0';
    return fail(REFLECTOR_ERROR_BUFFER, "the endpoint's text needs %zu bytes", std::strlen(formatted) + 1);
  }
  std::memcpy(text, formatted, std::strlen(formatted) + 1);
  return REFLECTOR_OK;
}

extern "C" int reflector_endpoint_to_sockaddr(const reflector_endpoint* endpoint, int family,
                                              struct sockaddr_storage* out, socklen_t* length) {
  clear_error();
  if (endpoint == nullptr || out == nullptr || length == nullptr) {
    return fail(REFLECTOR_ERROR_ARGUMENT, "no endpoint or no sockaddr to write to");
  }
  std::memset(out, 0, sizeof *out);
  if (family == AF_INET) {
    if (!is_ipv4(*endpoint)) return fail(REFLECTOR_ERROR_FAMILY, "an IPv6 endpoint has no AF_INET form");
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(out);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(endpoint->port);
    std::memcpy(&ipv4->sin_addr, endpoint->address + 12, 4);
    *length = sizeof *ipv4;
    return REFLECTOR_OK;
  }
  if (family != AF_INET6) return fail(REFLECTOR_ERROR_ARGUMENT, "family must be AF_INET or AF_INET6");
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(out);
  ipv6->sin6_family = AF_INET6;
  ipv6->sin6_port = htons(endpoint->port);
  std::memcpy(&ipv6->sin6_addr, endpoint->address, 16);
  *length = sizeof *ipv6;
  return REFLECTOR_OK;
}

extern "C" int reflector_endpoint_from_sockaddr(const struct sockaddr* address, socklen_t length,
                                                reflector_endpoint* out) {
  clear_error();
  if (address == nullptr || out == nullptr) return fail(REFLECTOR_ERROR_ARGUMENT, "no sockaddr or no endpoint");
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof ipv4);
    *out = reflector_endpoint{};
    std::memcpy(out->address, ipv4_mapped_prefix.data(), ipv4_mapped_prefix.size());
    std::memcpy(out->address + 12, &ipv4.sin_addr, 4);
    out->port = ntohs(ipv4.sin_port);
    return REFLECTOR_OK;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, address, sizeof ipv6);
    *out = reflector_endpoint{};
    std::memcpy(out->address, &ipv6.sin6_addr, 16);
    out->port = ntohs(ipv6.sin6_port);
    return REFLECTOR_OK;
  }
  return fail(REFLECTOR_ERROR_FAMILY, "not an AF_INET or AF_INET6 address of its full length");
}

extern "C" int reflector_forward_target_allowed(const reflector_endpoint* target) {
  if (target == nullptr) return 0;
  return forward_target_allowed(target->port,
                                std::span<const std::uint8_t, 16>(target->address, 16))
             ? 1
             : 0;
}
