// The open loop's pace: requests fall due at a fixed total rate from the
// run's start. When the loop falls behind, it drops the backlog beyond a
// small allowance rather than send it in one burst, and notes that it could
// not keep the offered rate.
#pragma once

#include <cstdint>

namespace reflector::tools {

class open_loop_schedule {
 public:
  // rate: requests per second; batch: the most one send call takes.
  open_loop_schedule(double rate, unsigned batch, std::uint64_t start_ns);

  // How many requests are due at now_ns with sent already sent, the backlog
  // beyond the allowance skipped for good.
  std::uint64_t due(std::uint64_t now_ns, std::uint64_t sent);
  // When to wake for the next sends: a batch's worth due, or a
  // millisecond's worth, whichever is less.
  std::uint64_t next_send_ns(std::uint64_t sent) const;
  bool fell_behind() const { return fell_behind_; }

 private:
  double rate_;
  unsigned batch_;
  std::uint64_t start_ns_;
  double skipped_ = 0;  // requests skipped when behind
  bool fell_behind_ = false;
};

}  // namespace reflector::tools
