#include "tools/reflect_bench/reply_check.h"

#include "protocol/request.h"

namespace reflector::tools {
namespace {

// A reply can be attributed once it holds the stamp: prefix, magic and
// transaction id, the bytes the service returns untouched.
constexpr std::size_t stamped_size = transaction_id_offset + transaction_id_size;

// True when sequence is one that sender has already sent (with wrap-around).
bool was_sent(const sender_view& sender, std::uint32_t sequence) {
  const std::uint32_t behind = sender.next_sequence - sequence;
  return behind >= 1 && behind <= sender.sent;
}

}  // namespace

std::optional<request_stamp> attribute_reply(std::span<const std::uint8_t> datagram,
                                             const reply_expectation& expected) {
  if (datagram.size() < stamped_size || !has_magic(datagram.data())) return std::nullopt;
  const request_stamp stamp = stamp_of(read_key(datagram.data()));
  if (stamp.run_tag != expected.run_tag || stamp.socket_index >= expected.socket_count) {
    return std::nullopt;
  }
  return stamp;
}

reply_verdict judge_reply(std::span<const std::uint8_t> datagram, const reply_expectation& expected,
                          const request_stamp& stamp, const sender_view& sender) {
  if (!was_sent(sender, stamp.sequence)) return reply_verdict::foreign;
  if (datagram.size() != expected.length) return reply_verdict::wrong_length;
  if (read_type(datagram.data()) != expected.type) return reply_verdict::wrong_type;
  if (decode_endpoint(datagram.data()) != sender.own) return reply_verdict::wrong_address;
  return reply_verdict::good;
}

}  // namespace reflector::tools
