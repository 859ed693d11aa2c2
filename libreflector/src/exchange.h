// One request and its answer, blocking, with the retry schedule: sent from
// one socket, awaited on another (the same, for a QUERY; the target's, when
// a FORWARD is watched arriving).
#pragma once

#include <cstddef>
#include <cstdint>

#include "reflector/reflector.h"

namespace reflector::library {

// The buffer a datagram is received into: one byte more than an answer can
// be, so that a longer datagram is seen for what it is rather than cut to
// the right length.
inline constexpr std::size_t receive_size = REFLECTOR_MESSAGE_SIZE + 1;

struct exchange_sockets {
  int sender = -1;
  int receiver = -1;
};

// REFLECTOR_OK with *result filled (result may be null), or
// REFLECTOR_ERROR_TIMEOUT / _REFUSED / _SYSTEM with the failure recorded.
// Every datagram that is not the answer is read and dropped.
int exchange(exchange_sockets sockets, reflector_request& request,
             const reflector_options& options, reflector_result* result) noexcept;

// A result's fields from an answered request.
void fill_result(reflector_result* result, const reflector_request& request,
                 const reflector_endpoint& mapped, std::uint32_t attempts,
                 double round_trip_ms) noexcept;

// True when result can take what the library writes.
bool result_usable(const reflector_result* result) noexcept;

}  // namespace reflector::library
