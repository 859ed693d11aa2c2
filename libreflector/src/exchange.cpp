/*
 * Sends a request from one socket and waits on another for its answer, resending on the schedule
 * reflector_retry_wait_ms gives each attempt. exchange times each attempt from just before its
 * send and passes the receiving socket to await_answer. await_answer sleeps until the socket is
 * readable or the attempt's deadline passes, then drains every waiting datagram through
 * reflector_request_check. The first datagram the check accepts ends the exchange, and fill_result
 * copies the request's figures into the caller's result.
 */
#include "exchange.h"

#include "last_error.h"
#include "udp_socket.h"

namespace reflector::library {
namespace {

enum class waited { answered, deadline, failed };

waited await_answer(int fd, reflector_request& request, clock::time_point deadline,
                    reflector_endpoint& mapped, int& status) {
  std::uint8_t buffer[receive_size];
  for (;;) {
    bool readable = false;
    // wait_readable leaves readable false when the deadline passes with nothing to read; that is
    // how a silent attempt ends.
    if ((status = wait_readable(fd, deadline, readable)) != REFLECTOR_OK) return waited::failed;
    if (!readable) return waited::deadline;
    received got;
    while ((status = receive_waiting(fd, buffer, sizeof buffer, got)) == REFLECTOR_OK) {
      if (reflector_request_check(&request, buffer, got.length, &got.from, &mapped) == REFLECTOR_OK) {
        return waited::answered;
      }
    }
    if (status == REFLECTOR_ERROR_REFUSED) {
      status = fail_refused(request.server);
      return waited::failed;
    }
    // PENDING means the socket is drained without an answer, so the loop waits again on the same
    // deadline; any other status ends the exchange.
    if (status != REFLECTOR_ERROR_PENDING) return waited::failed;
  }
}

}  // namespace

int exchange(exchange_sockets sockets, reflector_request& request,
             const reflector_options& options, reflector_result* result) noexcept {
  int family = 0;
  if (const int status = socket_family(sockets.sender, family)) return status;
  for (std::uint32_t attempt = 1;; ++attempt) {
    const std::uint32_t wait = reflector_retry_wait_ms(&options, attempt);
    // 0 means attempt is past options.attempts: with the defaults, attempts 1 to 3 wait 500, 1000
    // and 2000 ms, and attempt 4 gives up.
    if (wait == 0) return fail_no_reply(request.server, options.attempts);
    // Timed from before the send: the send itself is part of the trip.
    const auto sent_at = clock::now();
    if (const int status = send_message(sockets.sender, family, request.server, request.message,
                                        REFLECTOR_MESSAGE_SIZE)) {
      return status;
    }
    reflector_endpoint mapped{};
    int status = REFLECTOR_OK;
    switch (await_answer(sockets.receiver, request, sent_at + std::chrono::milliseconds(wait), mapped, status)) {
      case waited::answered: {
        const std::chrono::duration<double, std::milli> trip = clock::now() - sent_at;
        fill_result(result, request, mapped, attempt, trip.count());
        // Rejected datagrams record their failure along the way, so the message is cleared before
        // success is returned.
        clear_error();
        return REFLECTOR_OK;
      }
      case waited::failed: return status;
      case waited::deadline: break;
    }
  }
}

void fill_result(reflector_result* result, const reflector_request& request,
                 const reflector_endpoint& mapped, std::uint32_t attempts,
                 double round_trip_ms) noexcept {
  // Null is allowed: a caller that only needs to know whether an answer came passes no result.
  if (result == nullptr) return;
  result->attempts = attempts;
  result->server = request.server;
  result->mapped = mapped;
  result->round_trip_ms = round_trip_ms;
  result->ignored = request.ignored;
}

bool result_usable(const reflector_result* result) noexcept {
  return result == nullptr || result->size >= sizeof(reflector_result);
}

}  // namespace reflector::library
