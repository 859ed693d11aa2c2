// Several reflectors, both families, at once: one socket per family, so
// that the answers of a family all describe one mapping, and the first
// answer of each family is the one returned.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "endpoint_conversion.h"
#include "exchange.h"
#include "last_error.h"
#include "options.h"
#include "udp_socket.h"

using namespace reflector::library;

namespace {

// State for all servers of one address family: one socket, one request per server, and the
// family's first answer in result. done is set by that first answer and stops resending; answered
// and disagreed are 0 or 1 flags copied into the answers.
struct family_round {
  int family = AF_UNSPEC;
  udp_socket socket;
  std::vector<reflector_request> requests;  // one per server of the family
  bool done = false;
  std::uint8_t answered = 0;
  std::uint8_t disagreed = 0;
  reflector_result result{};
  reflector_ignored strangers{};  // datagrams from no server asked
};

// The family is taken from the first server of it and the socket opened for that server; later
// servers of the family share the socket.
int open_family(family_round& round, const reflector_endpoint& first_server) {
  round.family = family_for(first_server);
  round.result.size = sizeof round.result;
  return open_socket_for(first_server, false, round.socket);
}

// All requests of the family are sent again on each attempt; the first failing send ends the call.
int send_round(family_round& round) {
  for (auto& request : round.requests) {
    if (const int status = send_message(round.socket.fd(), round.family, request.server,
                                        request.message, REFLECTOR_MESSAGE_SIZE)) {
      return status;
    }
  }
  return REFLECTOR_OK;
}

reflector_request* request_from(family_round& round, const reflector_endpoint& from) {
  for (auto& request : round.requests) {
    // Matched on address and port together; a server listed twice matches only its first request.
    if (same_endpoint(request.server, from)) return &request;
  }
  return nullptr;
}

// Judges one datagram: the first answer is the family's, a later one that
// differs marks disagreement.
void judge(family_round& round, const std::uint8_t* datagram, std::size_t length,
           const reflector_endpoint& from, std::uint32_t attempt, clock::time_point sent_at) {
  reflector_request* request = request_from(round, from);
  // A datagram from no listed server is only counted.
  if (request == nullptr) {
    ++round.strangers.other_source;
    return;
  }
  reflector_endpoint mapped{};
  if (reflector_request_check(request, datagram, length, &from, &mapped) != REFLECTOR_OK) return;
  // Reading goes on after the first answer, for instance while the other family is awaited, so
  // later answers are compared with it.
  if (round.answered) {
    if (!same_endpoint(mapped, round.result.mapped)) round.disagreed = 1;
    return;
  }
  // Timed from the send of the current attempt, which is also the attempt recorded in the result.
  const std::chrono::duration<double, std::milli> trip = clock::now() - sent_at;
  fill_result(&round.result, *request, mapped, attempt, trip.count());
  round.answered = 1;
  round.done = true;
}

int read_family(family_round& round, std::uint32_t attempt, clock::time_point sent_at) {
  std::uint8_t buffer[receive_size];
  received got;
  int status;
  while ((status = receive_waiting(round.socket.fd(), buffer, sizeof buffer, got)) == REFLECTOR_OK) {
    judge(round, buffer, got.length, got.from, attempt, sent_at);
  }
  // An unconnected socket may still hear of an earlier refusal; it says
  // nothing about which server, so the others are still awaited.
  return status == REFLECTOR_ERROR_PENDING || status == REFLECTOR_ERROR_REFUSED ? REFLECTOR_OK : status;
}

int wait_round(std::vector<family_round>& rounds, clock::time_point deadline, std::uint32_t attempt,
               clock::time_point sent_at) {
  std::vector<pollfd> waited;
  // Done rounds stay in the poll set; their datagrams are still read and judged.
  for (auto& round : rounds) waited.push_back({round.socket.fd(), POLLIN, 0});
  for (;;) {
    bool pending = false;
    for (const auto& round : rounds) pending = pending || !round.done;
    if (!pending) return REFLECTOR_OK;
    // Recomputed on each pass and rounded up, so a wake by a signal or a stray datagram waits only
    // for the rest.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return REFLECTOR_OK;
    const int ready = ::poll(waited.data(), waited.size(), static_cast<int>(left.count()));
    if (ready == -1 && errno == EINTR) continue;
    if (ready == -1) return fail_system("poll", errno);
    // After each wake all rounds are read, whichever socket poll marked.
    for (auto& round : rounds) {
      if (const int status = read_family(round, attempt, sent_at)) return status;
    }
  }
}

void summarise(std::vector<family_round>& rounds, reflector_answers& answers) {
  for (auto& round : rounds) {
    for (const auto& request : round.requests) {
      // Ignored counts from the requests and the strangers are added into the round's result
      // whether or not it was answered, but only answered rounds reach the answers.
      round.result.ignored.not_reply += request.ignored.not_reply;
      round.result.ignored.other_transaction += request.ignored.other_transaction;
      round.result.ignored.other_length += request.ignored.other_length;
      round.result.ignored.late += request.ignored.late;
    }
    round.result.ignored.other_source += round.strangers.other_source;
    if (!round.answered) continue;
    // family_for yields only AF_INET or AF_INET6, so anything else here is IPv6.
    if (round.family == AF_INET) {
      answers.have_ipv4 = 1;
      answers.disagreed_ipv4 = round.disagreed;
      answers.ipv4 = round.result;
    } else {
      answers.have_ipv6 = 1;
      answers.disagreed_ipv6 = round.disagreed;
      answers.ipv6 = round.result;
    }
  }
}

int prepare(const reflector_endpoint* servers, std::size_t count, std::vector<family_round>& rounds) {
  for (std::size_t i = 0; i < count; ++i) {
    const int family = family_for(servers[i]);
    family_round* round = nullptr;
    for (auto& existing : rounds) {
      // At most one round per family, so rounds never holds more than two; reserve(2) in the
      // caller keeps emplace_back from moving them.
      if (existing.family == family) round = &existing;
    }
    if (round == nullptr) {
      round = &rounds.emplace_back();
      if (const int status = open_family(*round, servers[i])) return status;
    }
    reflector_request& request = round->requests.emplace_back();
    request.size = sizeof request;
    if (const int status = reflector_request_start(&request, &servers[i])) return status;
  }
  return REFLECTOR_OK;
}

int ask_all(std::vector<family_round>& rounds, const reflector_options& options) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    const std::uint32_t wait = reflector_retry_wait_ms(&options, attempt);
    // Running out of attempts is not a failure here; the caller decides from which families
    // answered.
    if (wait == 0) return REFLECTOR_OK;
    const auto sent_at = clock::now();
    for (auto& round : rounds) {
      if (round.done) continue;
      if (const int status = send_round(round)) return status;
    }
    // All rounds share one deadline per attempt, counted from just before the first send.
    if (const int status = wait_round(rounds, sent_at + std::chrono::milliseconds(wait), attempt, sent_at)) {
      return status;
    }
    bool pending = false;
    for (const auto& round : rounds) pending = pending || !round.done;
    if (!pending) return REFLECTOR_OK;
  }
}

}  // namespace

extern "C" int reflector_query_servers(const reflector_endpoint* servers, size_t count,
                                       const reflector_options* options,
                                       reflector_answers* answers) {
  return guarded([&]() -> int {
    if (servers == nullptr || count == 0 || answers == nullptr ||
        answers->size < sizeof(reflector_answers)) {
      return fail(REFLECTOR_ERROR_ARGUMENT, "no servers, or answers.size is not sizeof(reflector_answers)");
    }
    const auto checked = checked_options(options);
    if (!checked) return REFLECTOR_ERROR_ARGUMENT;
    const std::uint32_t size = answers->size;
    *answers = reflector_answers{};
    answers->size = size;
    std::vector<family_round> rounds;
    rounds.reserve(2);
    if (const int status = prepare(servers, count, rounds)) return status;
    if (const int status = ask_all(rounds, *checked)) return status;
    summarise(rounds, *answers);
    // One answering family is enough; a silent other family just leaves its have flag at 0.
    if (answers->have_ipv4 || answers->have_ipv6) return REFLECTOR_OK;
    return fail(REFLECTOR_ERROR_TIMEOUT, "no reply from any of the %zu servers after %u %s", count,
                checked->attempts, checked->attempts == 1 ? "try" : "tries");
  });
}
