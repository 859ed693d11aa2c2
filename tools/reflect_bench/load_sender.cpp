#include "tools/reflect_bench/load_sender.h"

namespace reflector::tools {
namespace {

// How long a socket's replies may stop before it writes off what it has in
// flight.
constexpr std::uint64_t stall_ns = 200'000'000;

}  // namespace

load_sender::load_sender(const socket_endpoint& server, std::uint32_t window_span)
    : replies_{open_request_socket(server)}, answered_(window_span) {
  view_.own = replies_.socket.local().wire();
}

void load_sender::note_sent(std::uint32_t count, std::uint64_t sent_ns) {
  if (in_flight() == 0) last_progress_ns_ = sent_ns;
  answered_.open(view_.next_sequence, count);
  view_.next_sequence += count;
  view_.sent += count;
}

reply_order load_sender::note_reply(std::uint32_t sequence, std::uint64_t received_ns) {
  const reply_order order = answered_.record(sequence, view_.next_sequence);
  if (order == reply_order::first) settle_through(sequence, received_ns);
  return order;
}

void load_sender::settle_through(std::uint32_t sequence, std::uint64_t received_ns) {
  // A late reply that comes after all leaves what has settled as it is.
  const std::uint32_t ahead = sequence - settled_;
  if (ahead < in_flight()) settled_ = sequence + 1;
  last_progress_ns_ = received_ns;
}

void load_sender::write_off_if_stalled(std::uint64_t now_ns) {
  if (in_flight() > 0 && now_ns - last_progress_ns_ > stall_ns) {
    settled_ = view_.next_sequence;
    last_progress_ns_ = now_ns;
  }
}

}  // namespace reflector::tools
