// The fast path's reasons and families in the counters' own order, which
// is the order every output of reflect-stats lists them in.
#pragma once

#include <array>

#include "fast_path/fast_path_counters.h"

namespace reflector::tools {

inline constexpr auto every_reason = [] {
  std::array<fast_path_reason, fast_path_reason_count> reasons{};
  for (int r = 0; r < fast_path_reason_count; ++r) reasons[r] = static_cast<fast_path_reason>(r);
  return reasons;
}();

inline constexpr auto every_family = [] {
  std::array<fast_path_family, fast_path_family_count> families{};
  for (int f = 0; f < fast_path_family_count; ++f) families[f] = static_cast<fast_path_family>(f);
  return families;
}();

}  // namespace reflector::tools
