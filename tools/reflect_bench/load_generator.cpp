#include "tools/reflect_bench/load_generator.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "tool_platform/receive_drop_count.h"
#include "tools/reflect_bench/datagram_batch.h"
#include "tools/reflect_bench/load_clock.h"
#include "tools/reflect_bench/load_requests.h"
#include "tools/reflect_bench/load_sender.h"
#include "tools/reflect_bench/open_loop_schedule.h"
#include "tools/reflect_bench/reply_check.h"
#include "tools/reflect_bench/reply_socket.h"

namespace reflector::tools {
namespace {

// After a stop signal the drain is brief: replies already on their way are
// still counted, but the user asked for the end.
constexpr std::uint64_t stopped_drain_ns = 100'000'000;
// The closed loop and the drain look again this soon when nothing happened.
constexpr std::uint64_t idle_wait_ns = 10'000'000;
// Receive calls in a row on one socket, so that one busy socket cannot
// starve the others or the sends.
constexpr int most_receive_rounds = 16;

using progress_callback = std::function<void(const load_progress&)>;

class load_generator {
 public:
  load_generator(const load_plan& plan, const stop_signal& stop);
  load_result run(const progress_callback& progress);

 private:
  void open_forward_target(const socket_endpoint& target);
  void open_senders();
  void receive_replies_at(int fd);

  void send_until_end(const progress_callback& progress);
  bool send_closed_loop();
  bool fill_window(std::size_t index);
  bool send_open_loop(std::uint64_t now);
  // Stamps with the clock read just before the send, so that a request
  // does not carry the time of an earlier batch in the same tick.
  int send_batch(std::size_t index, unsigned count);

  bool receive_all();
  void receive_on(reply_socket& at, std::optional<std::size_t> own_index);
  bool receive_batch(reply_socket& at, std::optional<std::size_t> own_index);
  void account(std::span<const std::uint8_t> datagram, std::optional<std::size_t> own_index,
               std::uint64_t received_ns);
  void count_mismatch(reply_verdict verdict);
  void count_answer(const request_stamp& stamp, std::uint64_t received_ns);

  void drain();
  void write_off_stalled(std::uint64_t now);
  void wait(std::uint64_t until_ns);
  std::uint64_t next_wake_ns(std::uint64_t now) const;
  void count_drops_at_generator();
  std::uint64_t count_left() const;
  std::uint64_t in_flight() const;
  load_progress snapshot(std::uint64_t now);

  const load_plan& plan_;
  const stop_signal& stop_;
  const load_requests requests_;
  std::vector<load_sender> senders_;
  std::optional<reply_socket> forward_target_;  // where replies arrive in FORWARD mode
  bool drops_counted_ = true;  // every receiving socket reports its drops
  std::vector<pollfd> poll_set_;  // the receiving sockets
  datagram_batch outgoing_;
  datagram_batch incoming_;
  load_result result_;
  std::uint64_t start_ns_ = 0;
  std::optional<open_loop_schedule> schedule_;  // open loop only
  std::size_t next_sender_ = 0;  // open loop: the one to take the next share
  std::uint64_t last_progress_answered_ = 0;
};

load_generator::load_generator(const load_plan& plan, const stop_signal& stop)
    : plan_(plan),
      stop_(stop),
      requests_(plan),
      outgoing_(plan.batch, plan.request_size),
      // One byte more than a reply may be, so a longer one shows as such.
      incoming_(plan.batch, plan.request_size + 1) {
  if (plan.forward_target) open_forward_target(*plan.forward_target);
  open_senders();
}

void load_generator::open_forward_target(const socket_endpoint& target) {
  forward_target_.emplace(reply_socket{open_forward_target_socket(target)});
  receive_replies_at(forward_target_->socket.fd());
}

void load_generator::open_senders() {
  const std::uint32_t window_span = answered_window_span(plan_.sockets);
  senders_.reserve(plan_.sockets);
  for (unsigned i = 0; i < plan_.sockets; ++i) {
    senders_.emplace_back(plan_.server, window_span);
    if (!forward_target_) receive_replies_at(senders_.back().fd());
  }
}

void load_generator::receive_replies_at(int fd) {
  poll_set_.push_back({fd, POLLIN, 0});
  drops_counted_ = drops_counted_ && enable_receive_drop_count(fd) == 0;
}

std::uint64_t load_generator::count_left() const {
  if (!plan_.count) return UINT64_MAX;
  return *plan_.count > result_.sent ? *plan_.count - result_.sent : 0;
}

int load_generator::send_batch(std::size_t index, unsigned count) {
  load_sender& sender = senders_[index];
  const std::uint64_t now = now_ns();
  requests_.write(outgoing_, count, static_cast<std::uint16_t>(index), sender.next_sequence(), now);
  const int sent = outgoing_.send(sender.fd(), count, plan_.request_size);
  if (sent < 0) {
    ++result_.send_refusals;
    return 0;
  }
  sender.note_sent(static_cast<std::uint32_t>(sent), now);
  result_.sent += static_cast<std::uint64_t>(sent);
  return sent;
}

bool load_generator::send_closed_loop() {
  bool sent_any = false;
  for (std::size_t i = 0; i < senders_.size(); ++i) sent_any = fill_window(i) || sent_any;
  return sent_any;
}

// Sends on one socket until its window is full, the count is reached, or
// the kernel takes less than it was given.
bool load_generator::fill_window(std::size_t index) {
  const load_sender& sender = senders_[index];
  bool sent_any = false;
  while (sender.in_flight() < plan_.window && count_left() > 0) {
    const auto room = std::min<std::uint64_t>(
        {plan_.window - sender.in_flight(), plan_.batch, count_left()});
    const int sent = send_batch(index, static_cast<unsigned>(room));
    if (sent > 0) sent_any = true;
    if (static_cast<std::uint64_t>(sent) < room) break;
  }
  return sent_any;
}

bool load_generator::send_open_loop(std::uint64_t now) {
  std::uint64_t backlog = std::min(schedule_->due(now, result_.sent), count_left());
  bool sent_any = false;
  std::size_t refusing = 0;  // senders in a row that took nothing
  // Spread each tick over the sockets, so that every worker of the service
  // gets its share of the tick rather than all of it in turn.
  const std::uint64_t share = std::clamp<std::uint64_t>(
      (backlog + senders_.size() - 1) / senders_.size(), 1, plan_.batch);
  while (backlog > 0 && refusing < senders_.size()) {
    const auto count = static_cast<unsigned>(std::min(backlog, share));
    const int sent = send_batch(next_sender_, count);
    next_sender_ = (next_sender_ + 1) % senders_.size();
    backlog -= static_cast<std::uint64_t>(sent);
    refusing = sent > 0 ? 0 : refusing + 1;
    sent_any = sent_any || sent > 0;
  }
  return sent_any;
}

void load_generator::account(std::span<const std::uint8_t> datagram,
                             std::optional<std::size_t> own_index, std::uint64_t received_ns) {
  const reply_expectation& expected = requests_.expected_reply();
  const std::optional<request_stamp> stamp = attribute_reply(datagram, expected);
  if (!stamp || (own_index && stamp->socket_index != *own_index)) {
    ++result_.mismatched.foreign;
    return;
  }
  load_sender& sender = senders_[stamp->socket_index];
  const reply_verdict verdict = judge_reply(datagram, expected, *stamp, sender.view());
  if (verdict != reply_verdict::good) {
    count_mismatch(verdict);
    return;
  }
  switch (sender.note_reply(stamp->sequence, received_ns)) {
    case reply_order::first: count_answer(*stamp, received_ns); return;
    case reply_order::duplicate: ++result_.duplicated; return;
    case reply_order::too_old: ++result_.late; return;
  }
}

void load_generator::count_mismatch(reply_verdict verdict) {
  switch (verdict) {
    case reply_verdict::good: return;
    case reply_verdict::wrong_type: ++result_.mismatched.wrong_type; return;
    case reply_verdict::wrong_length: ++result_.mismatched.wrong_length; return;
    case reply_verdict::wrong_address: ++result_.mismatched.wrong_address; return;
    case reply_verdict::foreign: ++result_.mismatched.foreign; return;
  }
}

void load_generator::count_answer(const request_stamp& stamp, std::uint64_t received_ns) {
  ++result_.answered;
  result_.latency.record(received_ns > stamp.sent_ns ? received_ns - stamp.sent_ns : 0);
}

void load_generator::receive_on(reply_socket& at, std::optional<std::size_t> own_index) {
  for (int round = 0; round < most_receive_rounds; ++round) {
    if (!receive_batch(at, own_index)) return;
  }
}

// Accounts for one batch of datagrams; true when it filled the batch, so
// that more may be waiting.
bool load_generator::receive_batch(reply_socket& at, std::optional<std::size_t> own_index) {
  const int got = incoming_.receive(at.socket.fd());
  if (got == 0) return false;
  const std::uint64_t now = now_ns();
  for (unsigned k = 0; k < static_cast<unsigned>(got); ++k) {
    account({incoming_.buffer(k), incoming_.length(k)}, own_index, incoming_.received_ns(k, now));
  }
  // The count only grows, so the last datagram's is the latest.
  if (const auto count = incoming_.drop_count(static_cast<unsigned>(got - 1))) at.dropped = *count;
  return static_cast<unsigned>(got) == incoming_.capacity();
}

bool load_generator::receive_all() {
  const std::uint64_t before = result_.received();
  if (forward_target_) {
    receive_on(*forward_target_, std::nullopt);
  } else {
    for (std::size_t i = 0; i < senders_.size(); ++i) receive_on(senders_[i].replies(), i);
  }
  return result_.received() != before;
}

void load_generator::count_drops_at_generator() {
  if (!drops_counted_) return;
  if (forward_target_) {
    result_.dropped_at_generator = forward_target_->final_drop_count();
    return;
  }
  std::uint64_t dropped = 0;
  for (const auto& sender : senders_) dropped += sender.replies().final_drop_count();
  result_.dropped_at_generator = dropped;
}

void load_generator::write_off_stalled(std::uint64_t now) {
  for (auto& sender : senders_) sender.write_off_if_stalled(now);
}

// The closed loop wakes for replies, which open room in a window; the open
// loop sleeps to its next send, since the kernel stamps arrivals anyway.
void load_generator::wait(std::uint64_t until_ns) {
  const std::uint64_t now = now_ns();
  const std::uint64_t left = until_ns > now ? until_ns - now : 0;
  const timespec timeout{static_cast<time_t>(left / second_ns),
                         static_cast<long>(left % second_ns)};
  if (schedule_) {
    nanosleep(&timeout, nullptr);
  } else {
    ppoll(poll_set_.data(), poll_set_.size(), &timeout, nullptr);
  }
}

std::uint64_t load_generator::next_wake_ns(std::uint64_t now) const {
  return schedule_ ? schedule_->next_send_ns(result_.sent) : now + idle_wait_ns;
}

std::uint64_t load_generator::in_flight() const {
  std::uint64_t in_flight = 0;
  for (const auto& sender : senders_) in_flight += sender.in_flight();
  return in_flight;
}

load_progress load_generator::snapshot(std::uint64_t now) {
  const std::uint64_t settled = result_.answered + in_flight();
  load_progress progress{seconds_between(start_ns_, now), result_.sent, result_.answered,
                         result_.sent > settled ? result_.sent - settled : 0,
                         static_cast<double>(result_.answered - last_progress_answered_)};
  last_progress_answered_ = result_.answered;
  return progress;
}

void load_generator::send_until_end(const progress_callback& progress) {
  const std::uint64_t end_ns = start_ns_ + ns_of_seconds(plan_.duration_seconds);
  std::uint64_t next_report_ns = start_ns_ + second_ns;
  std::uint64_t now = start_ns_;
  while (now < end_ns && count_left() > 0 && stop_ == 0) {
    const bool sent = schedule_ ? send_open_loop(now) : send_closed_loop();
    const bool received = receive_all();
    now = now_ns();
    if (!schedule_) write_off_stalled(now);
    if (now >= next_report_ns) {
      if (progress) progress(snapshot(now));
      next_report_ns += second_ns;
    }
    // Sending ends with the last request counted, not a send interval later.
    if (count_left() == 0) break;
    // The open loop sleeps to its next send whatever came in; the closed
    // loop only when there was nothing to do.
    if (schedule_ || (!sent && !received)) {
      wait(std::min({next_wake_ns(now), end_ns, next_report_ns}));
      now = now_ns();
    }
  }
  result_.sending_seconds = seconds_between(start_ns_, now);
}

void load_generator::drain() {
  std::uint64_t now = now_ns();
  std::uint64_t drain_end = now + ns_of_seconds(plan_.drain_seconds);
  while (result_.answered < result_.sent && now < drain_end) {
    if (stop_ != 0) drain_end = std::min(drain_end, now + stopped_drain_ns);
    if (!receive_all()) wait(std::min(drain_end, now + idle_wait_ns));
    now = now_ns();
  }
}

load_result load_generator::run(const progress_callback& progress) {
  start_ns_ = now_ns();
  if (plan_.rate) schedule_.emplace(*plan_.rate, plan_.batch, start_ns_);
  send_until_end(progress);
  result_.fell_behind = schedule_ && schedule_->fell_behind();
  drain();
  count_drops_at_generator();
  result_.stopped_by_signal = stop_;
  return result_;
}

}  // namespace

load_result run_load(const load_plan& plan, const progress_callback& progress,
                     const stop_signal& stop) {
  return load_generator(plan, stop).run(progress);
}

}  // namespace reflector::tools
