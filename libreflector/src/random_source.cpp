/*
 * Fills a caller's buffer with bytes from getrandom, retrying until every byte is filled.
 */
#include "random_source.h"

#include <sys/random.h>

#include <cerrno>

#include "last_error.h"

namespace reflector::library {

bool fill_random(std::uint8_t* bytes, std::size_t size) noexcept {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got == -1 && errno == EINTR) continue;
    if (got == -1) {
      fail_system("getrandom", errno);
      return false;
    }
    // getrandom may return fewer bytes than asked, so the loop continues from the first unfilled
    // byte.
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace reflector::library
