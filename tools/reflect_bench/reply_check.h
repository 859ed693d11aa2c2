// Judges one datagram that came back during a load run against what the run
// sent: a reply of the right type and length, carrying the sending socket's
// own endpoint, with this run's tag and a sequence number that was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/endpoint_encoding.h"
#include "tools/reflect_bench/request_stamp.h"

namespace reflector::tools {

enum class reply_verdict { good, wrong_type, wrong_length, wrong_address, foreign };

struct reply_expectation {
  std::uint16_t type = 0;        // QUERY_REPLY or FORWARD_REPLY
  std::size_t length = 0;        // the request size
  std::uint16_t run_tag = 0;
  std::size_t socket_count = 0;  // a socket index must lie below it
};

// Where a sending socket stands: what the service should see it as, and
// how far its sequence numbers have gone.
struct sender_view {
  wire_endpoint own;
  std::uint64_t sent = 0;       // requests sent so far
  std::uint32_t next_sequence = 0;
};

// The stamp of a datagram that carries one of this run's: one that holds
// the stamp's 20 bytes (prefix, magic, transaction id), with the magic, this
// run's tag and a socket index below the socket count. nullopt for anything
// else, which is foreign. One cut short after the stamp is still attributed,
// and judged to be of the wrong length.
std::optional<request_stamp> attribute_reply(std::span<const std::uint8_t> datagram,
                                             const reply_expectation& expected);

// The verdict on a datagram whose stamp attributes it to sender: foreign
// when sender has not sent that sequence, else good or what is wrong with it.
reply_verdict judge_reply(std::span<const std::uint8_t> datagram, const reply_expectation& expected,
                          const request_stamp& stamp, const sender_view& sender);

}  // namespace reflector::tools
