// The retry options a call was given, checked, or the defaults.
#pragma once

#include <optional>

#include "reflector/reflector.h"

namespace reflector::library {

// nullopt (with the failure recorded) when options is malformed: a size
// field too small, no attempt, or no wait.
std::optional<reflector_options> checked_options(const reflector_options* options) noexcept;

}  // namespace reflector::library
