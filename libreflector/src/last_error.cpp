/*
 * Keeps a per-thread failure message and the C calls that report it. fail formats into the buffer,
 * fail_system adds the system's words for an errno value, fail_text copies a fixed text without
 * formatting, and clear_error empties it. Each recording function returns the status it was given.
 */
#include "last_error.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace reflector::library {
namespace {

// Each thread has its own; an empty string means nothing has failed since the last clear, and
// longer messages are cut to 255 characters.
thread_local char last_message[256] = "";

}  // namespace

int fail(int status, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(last_message, sizeof last_message, format, arguments);
  va_end(arguments);
  return status;
}

// strerror_r is POSIX's (an int) on FreeBSD and GNU's (a string, maybe a
// static one instead of words) on Linux: one overload for each.
[[maybe_unused]] static const char* words_of(int result, const char* words) { return result == 0 ? words : "unknown error"; }
[[maybe_unused]] static const char* words_of(const char* result, const char*) { return result; }

int fail_system(const char* what, int error) noexcept {
  char words[128] = "";
  // The overload is picked by strerror_r's return type, so this one line builds on both variants.
  return fail(REFLECTOR_ERROR_SYSTEM, "%s: %s", what, words_of(strerror_r(error, words, sizeof words), words));
}

int fail_text(int status, const char* text) noexcept {
  // At most 255 bytes are copied and a terminator is always written after them.
  const std::size_t length = std::min(std::strlen(text), sizeof last_message - 1);
  std::memcpy(last_message, text, length);
  last_message[length] = '\0';
  return status;
}

void clear_error() noexcept { last_message[0] = '\0'; }

}  // namespace reflector::library

using namespace reflector::library;

// The pointer is into the calling thread's buffer, so its text changes at that thread's next
// failure or clear.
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
