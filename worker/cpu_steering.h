// Whether a worker's socket asks the port group for the datagrams that its
// own CPU received. Answering a request on that CPU saves waking a worker
// elsewhere and finding the datagram cold there; but where one CPU receives
// more than its worker can answer (a card with one queue, no receive packet
// steering), the other workers would idle while its socket drops. So a
// worker whose socket drops datagrams while steered gives its CPU's
// datagrams back to the group's hash for hold_time, then asks again.
#pragma once

#include <chrono>
#include <cstdint>

namespace reflector {

// The CPU of a worker that runs unpinned, for which nothing is steered.
inline constexpr std::int32_t unpinned = -1;

class cpu_steering {
 public:
  using clock = std::chrono::steady_clock;
  // How often the socket's drop count is read, at most.
  static constexpr clock::duration check_interval = std::chrono::milliseconds(10);
  // How long a worker that could not keep up leaves its CPU to the hash.
  static constexpr clock::duration hold_time = std::chrono::seconds(1);

  // For a worker pinned to cpu, or unpinned, which is never steered.
  explicit cpu_steering(std::int32_t cpu) noexcept : cpu_(cpu) {}

  // Asks for cpu's datagrams on fd. Where the system refuses, fd keeps its
  // share by the hash and nothing more is asked.
  void start(int fd) noexcept;

  // After each receive on fd; costs a clock reading between checks.
  void after_receive(int fd) noexcept {
    if (!active_) return;
    const clock::time_point now = clock::now();
    if (now >= next_check_) check(fd, now);
  }

  // Reads fd's drop count at `now`: new drops while steered release the
  // CPU's datagrams to the hash; once hold_time has passed without them
  // being steered, they are asked for again. Does nothing for a worker
  // that start() could not steer.
  void check(int fd, clock::time_point now) noexcept;

  bool steered() const noexcept { return steered_; }

 private:
  void steer(int fd) noexcept;
  void release(int fd, clock::time_point now) noexcept;

  std::int32_t cpu_;
  bool active_ = false;  // the system steers for this worker
  bool steered_ = false;
  std::uint32_t drops_ = 0;
  clock::time_point next_check_{};
  clock::time_point steer_again_at_{};
};

}  // namespace reflector
