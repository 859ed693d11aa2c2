#include "tools/reflect_bench/open_loop_schedule.h"

#include <algorithm>

#include "tools/reflect_bench/load_clock.h"

namespace reflector::tools {
namespace {

// The loop never catches up on more than this much of its schedule, or on
// more than this many requests if that is more: below 20 a second, 50 ms of
// schedule holds less than one request, and each would be skipped as it
// came due; two leave room for a wake that comes a little late.
constexpr double most_backlog_seconds = 0.05;
constexpr double most_backlog_requests = 2;

}  // namespace

open_loop_schedule::open_loop_schedule(double rate, unsigned batch, std::uint64_t start_ns)
    : rate_(rate), batch_(batch), start_ns_(start_ns) {}

std::uint64_t open_loop_schedule::due(std::uint64_t now_ns, std::uint64_t sent) {
  double due = rate_ * seconds_between(start_ns_, now_ns) - skipped_ - static_cast<double>(sent);
  const double most_backlog = std::max(rate_ * most_backlog_seconds, most_backlog_requests);
  if (due > most_backlog) {
    const double skipped = due - most_backlog;
    skipped_ += skipped;
    due -= skipped;
    fell_behind_ = true;
  }
  return static_cast<std::uint64_t>(std::max(due, 0.0));
}

std::uint64_t open_loop_schedule::next_send_ns(std::uint64_t sent) const {
  const double quantum = std::clamp(rate_ / 1000.0, 1.0, static_cast<double>(batch_));
  const double at = (static_cast<double>(sent) + skipped_ + quantum) / rate_;
  return start_ns_ + ns_of_seconds(at);
}

}  // namespace reflector::tools
