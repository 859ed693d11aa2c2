/*
 * Checks a caller's retry options, using the defaults for null, and turns them into the wait for
 * each attempt, which doubles from the first wait up to the longest.
 */
#include "options.h"

#include <algorithm>
#include <cstdint>

#include "last_error.h"

namespace reflector::library {

std::optional<reflector_options> checked_options(const reflector_options* options) noexcept {
  reflector_options checked;
  reflector_options_init(&checked);
  if (options == nullptr) return checked;
  if (options->size < sizeof(reflector_options)) {
    fail(REFLECTOR_ERROR_ARGUMENT, "options.size is %u, not sizeof(reflector_options)", options->size);
    return std::nullopt;
  }
  if (options->attempts == 0 || options->first_wait_ms == 0 || options->longest_wait_ms == 0) {
    fail(REFLECTOR_ERROR_ARGUMENT, "options need at least one attempt and waits of 1 ms or more");
    return std::nullopt;
  }
  // Only these three fields are taken; size stays the one reflector_options_init wrote.
  checked.attempts = options->attempts;
  checked.first_wait_ms = options->first_wait_ms;
  checked.longest_wait_ms = options->longest_wait_ms;
  return checked;
}

}  // namespace reflector::library

using namespace reflector::library;

extern "C" void reflector_options_init(reflector_options* options) {
  if (options == nullptr) return;
  *options = reflector_options{sizeof(reflector_options), 3, 500, 60000};
}

extern "C" uint32_t reflector_retry_wait_ms(const reflector_options* options, uint32_t attempt) {
  const auto checked = checked_options(options);
  // 0 marks no such attempt, which the retry loops take as the end of their retries.
  if (!checked || attempt == 0 || attempt > checked->attempts) return 0;
  // Doubling stops at the longest wait, so many attempts cannot add up to an
  // absurd wait, and the shift cannot overflow.
  std::uint64_t wait = checked->first_wait_ms;
  // With first 500 and longest 60000, attempt 4 waits 4000 ms; with first 40000, attempt 2 doubles
  // to 80000 and is cut to 60000. The loop stops once wait reaches the longest, so it stays below
  // twice a 32-bit value.
  for (std::uint32_t i = 1; i < attempt && wait < checked->longest_wait_ms; ++i) wait *= 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wait, checked->longest_wait_ms));
}
