// A QUERY driven by the caller's event loop: it never waits, it only reads
// what has arrived and sends again when its deadline has passed.
#include <cstdio>
#include <new>

#include "endpoint_conversion.h"
#include "exchange.h"
#include "last_error.h"
#include "options.h"
#include "udp_socket.h"

using namespace reflector::library;

// One query's whole state between advances. status stays PENDING until advance returns anything
// else; the message is copied then, since the thread's last error is overwritten by any later
// call.
struct reflector_query {
  udp_socket socket;
  reflector_options options{};
  reflector_request request{};
  std::uint32_t attempt = 0;
  clock::time_point sent_at;
  clock::time_point deadline;
  int status = REFLECTOR_ERROR_PENDING;  // anything else: finished
  reflector_result result{};
  char message[256] = "";  // the failure it finished with, for every later advance
};

namespace {

// Each send moves both sent_at and deadline, so the round trip is timed from the latest send and
// the next resend waits the full new wait.
int send_attempt(reflector_query& query, std::uint32_t wait) {
  // The socket was opened for the server's family.
  const int family = family_for(query.request.server);
  query.sent_at = clock::now();
  query.deadline = query.sent_at + std::chrono::milliseconds(wait);
  return send_message(query.socket.fd(), family, query.request.server, query.request.message,
                      REFLECTOR_MESSAGE_SIZE);
}

int finish(reflector_query& query, int status) {
  query.status = status;
  std::snprintf(query.message, sizeof query.message, "%s", reflector_last_error());
  return status;
}

// Reads everything waiting: OK when the answer was among it.
int read_arrivals(reflector_query& query) {
  std::uint8_t buffer[receive_size];
  received got;
  int status;
  while ((status = receive_waiting(query.socket.fd(), buffer, sizeof buffer, got)) == REFLECTOR_OK) {
    reflector_endpoint mapped{};
    if (reflector_request_check(&query.request, buffer, got.length, &got.from, &mapped) == REFLECTOR_OK) {
      const std::chrono::duration<double, std::milli> trip = clock::now() - query.sent_at;
      fill_result(&query.result, query.request, mapped, query.attempt, trip.count());
      clear_error();
      return REFLECTOR_OK;
    }
  }
  // The socket is connected to the server, so a refusal reported on it concerns this server.
  if (status == REFLECTOR_ERROR_REFUSED) return fail_refused(query.request.server);
  return status;
}

int advance(reflector_query& query) {
  // Arrivals are read before the deadline is checked, so an answer that came before a late advance
  // is still taken instead of sending again.
  if (const int status = read_arrivals(query); status != REFLECTOR_ERROR_PENDING) return status;
  if (clock::now() < query.deadline) return REFLECTOR_ERROR_PENDING;
  const std::uint32_t wait = reflector_retry_wait_ms(&query.options, query.attempt + 1);
  if (wait == 0) return fail_no_reply(query.request.server, query.options.attempts);
  // attempt counts the sends made, so it is raised before this send and a later answer reports it.
  ++query.attempt;
  if (const int status = send_attempt(query, wait)) return status;
  return REFLECTOR_ERROR_PENDING;
}

}  // namespace

extern "C" int reflector_query_start(const reflector_endpoint* server,
                                     const reflector_options* options, reflector_query** out) {
  return guarded([&]() -> int {
    if (server == nullptr || out == nullptr) return fail(REFLECTOR_ERROR_ARGUMENT, "no server or no place for the query");
    *out = nullptr;
    const auto checked = checked_options(options);
    if (!checked) return REFLECTOR_ERROR_ARGUMENT;
    auto* query = new (std::nothrow) reflector_query;
    if (query == nullptr) return fail(REFLECTOR_ERROR_MEMORY, "out of memory");
    query->options = *checked;
    query->request.size = sizeof query->request;
    query->result.size = sizeof query->result;
    int status = open_socket_for(*server, true, query->socket);
    // Connecting lets the socket hear that nothing listens on the server's port.
    if (status == REFLECTOR_OK) status = connect_to(query->socket.fd(), *server);
    if (status == REFLECTOR_OK) status = reflector_request_start(&query->request, server);
    if (status == REFLECTOR_OK) {
      query->attempt = 1;
      status = send_attempt(*query, reflector_retry_wait_ms(&query->options, 1));
    }
    if (status != REFLECTOR_OK) {
      // On any failure the half-built query is deleted and not returned.
      delete query;
      return status;
    }
    *out = query;
    return REFLECTOR_OK;
  });
}

extern "C" int reflector_query_fd(const reflector_query* query) {
  return query != nullptr ? query->socket.fd() : -1;
}

extern "C" uint32_t reflector_query_wait_ms(const reflector_query* query) {
  if (query == nullptr || query->status != REFLECTOR_ERROR_PENDING) return 0;
  // Rounded up, so 0.3 ms left reports 1, not 0; 0 is kept for a finished query or a passed
  // deadline, when the caller should advance at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(query->deadline - clock::now());
  return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

extern "C" int reflector_query_advance(reflector_query* query, reflector_result* result) {
  return guarded([&]() -> int {
    if (query == nullptr) return fail(REFLECTOR_ERROR_ARGUMENT, "no query");
    if (result != nullptr && result->size < sizeof(reflector_result)) {
      return fail(REFLECTOR_ERROR_ARGUMENT, "result.size is not sizeof(reflector_result)");
    }
    if (query->status == REFLECTOR_ERROR_PENDING) {
      const int status = advance(*query);
      // A finished query is not advanced again; every later call repeats its outcome.
      if (status != REFLECTOR_ERROR_PENDING) finish(*query, status);
    }
    if (query->status == REFLECTOR_OK && result != nullptr) {
      const std::uint32_t size = result->size;
      *result = query->result;
      // The caller's size field is kept, not the query's.
      result->size = size;
    }
    if (query->status != REFLECTOR_OK && query->status != REFLECTOR_ERROR_PENDING) {
      // The stored message is recorded again because guarded cleared the thread's error for this
      // call.
      return fail(query->status, "%s", query->message);
    }
    return query->status;
  });
}

extern "C" void reflector_query_free(reflector_query* query) { delete query; }
