// One of a load run's sending sockets, and all that the run keeps about it
// in one place: where its sequence numbers stand, which of its latest
// requests were answered, up to where its replies have settled, and the
// drop count at it. A socket's replies come back in order, so a jump in
// them means the requests skipped were lost.
#pragma once

#include <cstdint>

#include "tools/common/socket_endpoint.h"
#include "tools/reflect_bench/answered_window.h"
#include "tools/reflect_bench/reply_check.h"
#include "tools/reflect_bench/reply_socket.h"

namespace reflector::tools {

class load_sender {
 public:
  // A socket connected to server, telling first replies from duplicates over
  // its last window_span sequences.
  load_sender(const socket_endpoint& server, std::uint32_t window_span);

  int fd() const { return replies_.socket.fd(); }
  reply_socket& replies() { return replies_; }
  const reply_socket& replies() const { return replies_; }
  const sender_view& view() const { return view_; }
  std::uint32_t next_sequence() const { return view_.next_sequence; }
  // Sent and neither answered nor written off.
  std::uint32_t in_flight() const { return view_.next_sequence - settled_; }

  // count requests, numbered from next_sequence() on, went out at sent_ns.
  void note_sent(std::uint32_t count, std::uint64_t sent_ns);
  // A good reply to sequence came in at received_ns.
  reply_order note_reply(std::uint32_t sequence, std::uint64_t received_ns);
  // Writes off what is in flight when no reply has come for a while, so that
  // lost datagrams cannot close a closed-loop window for good.
  void write_off_if_stalled(std::uint64_t now_ns);

 private:
  void settle_through(std::uint32_t sequence, std::uint64_t received_ns);

  reply_socket replies_;
  sender_view view_;
  answered_window answered_;
  std::uint32_t settled_ = 0;  // every sequence below is answered or written off
  std::uint64_t last_progress_ns_ = 0;
};

}  // namespace reflector::tools
