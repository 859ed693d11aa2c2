// The clock a load run keeps its times on: the wall clock, in nanoseconds,
// because the kernel stamps received datagrams on it and a reply's latency
// is its receive stamp less the send time its request carried.
#pragma once

#include <time.h>

#include <cstdint>

namespace reflector::tools {

inline constexpr std::uint64_t second_ns = 1'000'000'000;

inline std::uint64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * second_ns + static_cast<std::uint64_t>(now.tv_nsec);
}

inline std::uint64_t ns_of_seconds(double seconds) {
  return static_cast<std::uint64_t>(seconds * second_ns);
}

// Seconds from from_ns to to_ns, to_ns not earlier.
inline double seconds_between(std::uint64_t from_ns, std::uint64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / second_ns;
}

}  // namespace reflector::tools
