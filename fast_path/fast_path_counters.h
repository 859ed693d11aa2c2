// The fast path's counters as the tools hold them: packets per reason and
// family, summed over every CPU, and the names operators and scripts read
// for each reason and family. Needs no libbpf, so that a build without the
// fast path can still say what it would count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fast_path/fast_path_layout.h"

namespace reflector::xdp {

struct counter_readings {
  std::array<std::uint64_t, FAST_PATH_COUNTER_COUNT> packets{};

  std::uint64_t at(fast_path_reason reason, fast_path_family family) const {
    return packets[static_cast<std::size_t>(reason) * fast_path_family_count + family];
  }
  // Over every family.
  std::uint64_t total(fast_path_reason reason) const {
    std::uint64_t sum = 0;
    for (int family = 0; family < fast_path_family_count; ++family) {
      sum += at(reason, static_cast<fast_path_family>(family));
    }
    return sum;
  }
  counter_readings& operator+=(const counter_readings& other) {
    for (std::size_t i = 0; i < packets.size(); ++i) packets[i] += other.packets[i];
    return *this;
  }
};

// In the enums' order.
inline constexpr const char* reason_names[fast_path_reason_count] = {
    "answered",         "dropped_short",        "dropped_magic",     "dropped_type",
    "passed_forward",   "passed_oversize",      "passed_not_local",  "passed_ip_options",
    "passed_fragment",  "passed_zero_checksum", "passed_bad_source", "passed_malformed",
    "passed_other",
};
inline constexpr const char* family_names[fast_path_family_count] = {"ipv4", "ipv6", "other"};

// "answered", "dropped_short", ...
inline const char* reason_name(fast_path_reason reason) { return reason_names[reason]; }
// "ipv4", "ipv6", "other".
inline const char* family_name(fast_path_family family) { return family_names[family]; }

}  // namespace reflector::xdp
