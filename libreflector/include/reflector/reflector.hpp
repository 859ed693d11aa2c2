// The C++ face of libreflector: the C interface (reflector.h) with owning
// types, std::optional and std::span. Failures throw reflector::client::error
// (carrying the C status and message) on this side only; nothing crosses the
// C interface but plain values. Everything here is inline over the C calls,
// so a C++ program depends on the C interface's ABI alone.
//
// Threads: as the C interface. Distinct objects may be used from different
// threads at once; one object by one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reflector/reflector.h"

namespace reflector::client {

// A failed call: status() is the C code (reflector_status), what() its
// message.
class error : public std::runtime_error {
 public:
  error(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Throws the calling thread's last failure when status is one.
inline void throw_if_failed(int status) {
  if (status == REFLECTOR_OK) return;
  const std::string message = reflector_last_error();
  throw error(status, message.empty() ? reflector_status_text(status) : message);
}

struct endpoint {
  reflector_endpoint raw{};

  // Numeric text, "192.0.2.1:5000" or "[2001:db8::1]"; never resolves.
  static endpoint parse(const std::string& text, std::uint16_t default_port = REFLECTOR_SERVICE_PORT) {
    endpoint parsed;
    throw_if_failed(reflector_endpoint_parse(text.c_str(), default_port, &parsed.raw));
    return parsed;
  }
  // A name or numeric text, resolved (blocking); family AF_UNSPEC, AF_INET
  // or AF_INET6.
  static std::vector<endpoint> resolve(const std::string& text, int family = AF_UNSPEC,
                                       std::uint16_t default_port = REFLECTOR_SERVICE_PORT) {
    reflector_endpoint found[16];
    std::size_t count = 0;
    throw_if_failed(reflector_endpoint_resolve(text.c_str(), default_port, family, found, 16, &count));
    std::vector<endpoint> endpoints;
    for (std::size_t i = 0; i < count; ++i) endpoints.push_back(endpoint{found[i]});
    return endpoints;
  }
  static endpoint from_sockaddr(const sockaddr* address, socklen_t length) {
    endpoint converted;
    throw_if_failed(reflector_endpoint_from_sockaddr(address, length, &converted.raw));
    return converted;
  }

  std::string text() const {
    char formatted[REFLECTOR_ENDPOINT_TEXT_SIZE];
    throw_if_failed(reflector_endpoint_format(&raw, formatted, sizeof formatted));
    return formatted;
  }
  bool is_ipv4() const noexcept { return reflector_endpoint_is_ipv4(&raw) == 1; }
  std::uint16_t port() const noexcept { return raw.port; }
  // Whether a reflector would send a FORWARD_REPLY to this endpoint.
  bool forward_target_allowed() const noexcept { return reflector_forward_target_allowed(&raw) == 1; }

  friend bool operator==(const endpoint& a, const endpoint& b) noexcept {
    return a.raw.port == b.raw.port &&
           std::equal(std::begin(a.raw.address), std::end(a.raw.address), std::begin(b.raw.address));
  }
};

struct options {
  std::uint32_t attempts = 3;
  std::chrono::milliseconds first_wait{500};
  std::chrono::milliseconds longest_wait{60000};

  reflector_options raw() const noexcept {
    reflector_options converted;
    reflector_options_init(&converted);
    converted.attempts = attempts;
    converted.first_wait_ms = static_cast<std::uint32_t>(first_wait.count());
    converted.longest_wait_ms = static_cast<std::uint32_t>(longest_wait.count());
    return converted;
  }
  // The wait after send number attempt; nullopt past the last.
  std::optional<std::chrono::milliseconds> wait_after(std::uint32_t attempt) const noexcept {
    const reflector_options converted = raw();
    const std::uint32_t wait = reflector_retry_wait_ms(&converted, attempt);
    if (wait == 0) return std::nullopt;
    return std::chrono::milliseconds(wait);
  }
};

struct result {
  endpoint server;
  endpoint mapped;  // the querying socket as the server saw it
  std::uint32_t attempts = 0;
  double round_trip_ms = 0;
  reflector_ignored ignored{};

  static result from(const reflector_result& raw) {
    return {endpoint{raw.server}, endpoint{raw.mapped}, raw.attempts, raw.round_trip_ms, raw.ignored};
  }
};

namespace detail {
inline reflector_result empty_result() noexcept {
  reflector_result raw{};
  raw.size = sizeof raw;
  return raw;
}
}  // namespace detail

// Blocking, from a socket of the library's own, connected to server.
inline result query(const endpoint& server, const options& retry = {}) {
  reflector_result raw = detail::empty_result();
  const reflector_options converted = retry.raw();
  throw_if_failed(reflector_query_endpoint(&server.raw, &converted, &raw));
  return result::from(raw);
}

// Blocking, after resolving name (port 1213 unless it names one).
inline result query(const std::string& name, int family = AF_UNSPEC, const options& retry = {}) {
  reflector_result raw = detail::empty_result();
  const reflector_options converted = retry.raw();
  throw_if_failed(reflector_query_name(name.c_str(), family, &converted, &raw));
  return result::from(raw);
}

// Blocking, on the caller's socket: its mapping. Other datagrams arriving
// meanwhile are read and dropped.
inline result query_on_socket(int fd, const endpoint& server, const options& retry = {}) {
  reflector_result raw = detail::empty_result();
  const reflector_options converted = retry.raw();
  throw_if_failed(reflector_query_on_socket(fd, &server.raw, &converted, &raw));
  return result::from(raw);
}

struct answers {
  std::optional<result> ipv4;
  std::optional<result> ipv6;
  bool disagreed_ipv4 = false;
  bool disagreed_ipv6 = false;
};

// Several servers and both families at once; the first answer per family.
inline answers query_servers(std::span<const endpoint> servers, const options& retry = {}) {
  std::vector<reflector_endpoint> raw_servers;
  for (const auto& server : servers) raw_servers.push_back(server.raw);
  reflector_answers raw{};
  raw.size = sizeof raw;
  const reflector_options converted = retry.raw();
  throw_if_failed(reflector_query_servers(raw_servers.data(), raw_servers.size(), &converted, &raw));
  answers found;
  if (raw.have_ipv4) found.ipv4 = result::from(raw.ipv4);
  if (raw.have_ipv6) found.ipv6 = result::from(raw.ipv6);
  found.disagreed_ipv4 = raw.disagreed_ipv4 != 0;
  found.disagreed_ipv6 = raw.disagreed_ipv6 != 0;
  return found;
}

// A QUERY or FORWARD on the caller's socket: send message(), pass every
// datagram received to check().
class request {
 public:
  static request query(const endpoint& server) {
    request made;
    throw_if_failed(reflector_request_start(&made.raw_, &server.raw));
    return made;
  }
  static request forward(const endpoint& server, const endpoint& target) {
    request made;
    throw_if_failed(reflector_forward_start(&made.raw_, &server.raw, &target.raw));
    return made;
  }

  std::span<const std::uint8_t> message() const noexcept { return raw_.message; }
  endpoint server() const noexcept { return endpoint{raw_.server}; }
  // The address the reply carries when datagram (from from) answers this
  // request; nullopt, and counted in ignored(), when it does not.
  std::optional<endpoint> check(std::span<const std::uint8_t> datagram, const endpoint& from) noexcept {
    endpoint carried;
    if (reflector_request_check(&raw_, datagram.data(), datagram.size(), &from.raw, &carried.raw) !=
        REFLECTOR_OK) {
      return std::nullopt;
    }
    return carried;
  }
  bool answered() const noexcept { return raw_.answered != 0; }
  const reflector_ignored& ignored() const noexcept { return raw_.ignored; }

 private:
  request() { raw_.size = sizeof raw_; }
  reflector_request raw_{};
};

// The requester a FORWARD_REPLY names, when datagram is one (from server,
// when server is given).
inline std::optional<endpoint> read_forward_reply(std::span<const std::uint8_t> datagram,
                                                  const endpoint& from,
                                                  const std::optional<endpoint>& server = std::nullopt) {
  endpoint requester;
  if (reflector_forward_reply_read(datagram.data(), datagram.size(), &from.raw,
                                   server ? &server->raw : nullptr, &requester.raw) != REFLECTOR_OK) {
    return std::nullopt;
  }
  return requester;
}

// A QUERY for the caller's event loop: wait for fd() to be readable or for
// wait(), then advance(). Owns its socket.
class pending_query {
 public:
  explicit pending_query(const endpoint& server, const options& retry = {}) {
    const reflector_options converted = retry.raw();
    throw_if_failed(reflector_query_start(&server.raw, &converted, &query_));
  }
  pending_query(pending_query&& other) noexcept : query_(other.query_) { other.query_ = nullptr; }
  pending_query& operator=(pending_query&& other) noexcept {
    std::swap(query_, other.query_);
    return *this;
  }
  pending_query(const pending_query&) = delete;
  pending_query& operator=(const pending_query&) = delete;
  ~pending_query() { reflector_query_free(query_); }

  int fd() const noexcept { return reflector_query_fd(query_); }
  std::chrono::milliseconds wait() const noexcept {
    return std::chrono::milliseconds(reflector_query_wait_ms(query_));
  }
  // The answer once it has come; nullopt while still pending. Throws error
  // when the query ended without one (timed out, refused).
  std::optional<result> advance() {
    reflector_result raw = detail::empty_result();
    const int status = reflector_query_advance(query_, &raw);
    if (status == REFLECTOR_ERROR_PENDING) return std::nullopt;
    throw_if_failed(status);
    return result::from(raw);
  }

 private:
  reflector_query* query_ = nullptr;
};

struct nat_report {
  reflector_nat_report raw{};

  std::string translation() const { return reflector_translation_text(raw.translation); }
  std::string mapping() const { return reflector_behaviour_text(raw.mapping); }
  // Empty when the mappings could be compared.
  std::string mapping_doubt() const { return reflector_mapping_doubt_text(raw.mapping_doubt); }
  std::string filtering() const { return reflector_behaviour_text(raw.filtering); }
  bool translated() const noexcept { return raw.translation != REFLECTOR_TRANSLATION_NONE; }
};

// Blocking: the NAT's behaviour through two reflectors of one family.
inline nat_report nat_observe(const endpoint& a, const endpoint& b, const options& retry = {}) {
  nat_report report;
  report.raw.size = sizeof report.raw;
  const reflector_options converted = retry.raw();
  throw_if_failed(reflector_nat_observe(&a.raw, &b.raw, &converted, &report.raw));
  return report;
}

}  // namespace reflector::client
