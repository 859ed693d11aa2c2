// Transaction ids come from the system's random source, so that an off-path
// sender cannot guess one and forge the answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace reflector::library {

// Fills bytes; on failure records why and returns false.
bool fill_random(std::uint8_t* bytes, std::size_t size) noexcept;

}  // namespace reflector::library
