// The client library waits in whole milliseconds; the tools read waits in
// seconds with fractions.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

namespace reflector::tools {

// The nearest whole millisecond, never below one (a wait of none would be
// no wait at all) and never beyond what the library's waits can hold.
inline std::chrono::milliseconds whole_milliseconds(double seconds) {
  const double rounded = std::round(seconds * 1e3);
  return std::chrono::milliseconds(static_cast<long long>(std::clamp(rounded, 1.0, 4e9)));
}

}  // namespace reflector::tools
