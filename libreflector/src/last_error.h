// The calling thread's message for its last failure. It lives in a fixed
// thread-local buffer, so that recording one allocates nothing: a rejected
// datagram is recorded on the path of every datagram.
#pragma once

#include <exception>
#include <new>

#include "reflector/reflector.h"

namespace reflector::library {

// Records the message (printf-style) and returns status, so a failure is
// one line: return fail(REFLECTOR_ERROR_ARGUMENT, "...").
[[gnu::format(printf, 2, 3)]] int fail(int status, const char* format, ...) noexcept;
// "what failed: the system's words for errno".
int fail_system(const char* what, int error) noexcept;
// The same for a fixed text, with no formatting: for the judgement of
// every received datagram.
int fail_text(int status, const char* text) noexcept;
void clear_error() noexcept;

// Runs body, which returns a status; nothing it throws crosses the C
// interface.
template <typename Body>
int guarded(Body&& body) noexcept {
  try {
    clear_error();
    return body();
  } catch (const std::bad_alloc&) {
    return fail(REFLECTOR_ERROR_MEMORY, "out of memory");
  } catch (const std::exception& error) {
    return fail(REFLECTOR_ERROR_SYSTEM, "%s", error.what());
  } catch (...) {
    return fail(REFLECTOR_ERROR_SYSTEM, "unexpected failure");
  }
}

}  // namespace reflector::library
