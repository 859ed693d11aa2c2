#include "last_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace reflector::library {
namespace {

thread_local char last_message[256] = "";

}  // namespace

int fail(int status, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(last_message, sizeof last_message, format, arguments);
  va_end(arguments);
  return status;
}

int fail_system(const char* what, int error) noexcept {
  char words[128];
  // The GNU strerror_r may return a static string instead of filling words.
  const auto text = strerror_r(error, words, sizeof words);
  if constexpr (std::is_same_v<decltype(text), const int>) {
    return fail(REFLECTOR_ERROR_SYSTEM, "%s: %s", what, text == 0 ? words : "unknown error");
  } else {
    return fail(REFLECTOR_ERROR_SYSTEM, "%s: %s", what, text);
  }
}

void clear_error() noexcept { last_message[0] = '\0'; }

}  // namespace reflector::library

using namespace reflector::library;

extern "C" const char* reflector_last_error(void) { return last_message; }

extern "C" const char* reflector_status_text(int status) {
  switch (status) {
    case REFLECTOR_OK: return "success";
    case REFLECTOR_ERROR_ARGUMENT: return "invalid argument";
    case REFLECTOR_ERROR_BUFFER: return "buffer too short";
    case REFLECTOR_ERROR_NAME: return "bad or unknown name";
    case REFLECTOR_ERROR_TIMEOUT: return "timed out";
    case REFLECTOR_ERROR_REFUSED: return "refused: nothing listens on the port";
    case REFLECTOR_ERROR_SYSTEM: return "system call failed";
    case REFLECTOR_ERROR_NOT_ANSWER: return "not the awaited reply";
    case REFLECTOR_ERROR_PENDING: return "not finished";
    case REFLECTOR_ERROR_MEMORY: return "out of memory";
    case REFLECTOR_ERROR_FAMILY: return "no server of that family";
    default: return "unknown status";
  }
}

extern "C" const char* reflector_version(void) { return REFLECTOR_LIBRARY_VERSION; }
