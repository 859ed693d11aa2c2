#include "worker/cpu_steering.h"

#include "platform/port_sharing.h"
#include "platform/socket_drop_count.h"

namespace reflector {

void cpu_steering::start(int fd) noexcept {
  if (cpu_ == unpinned) return;
  steer(fd);
  active_ = steered_;
}

// Drops from before count for nothing: only what overflows while steered.
void cpu_steering::steer(int fd) noexcept {
  steered_ = prefer_datagrams_processed_on(fd, cpu_) == 0;
  drops_ = socket_drop_count(fd).value_or(drops_);
}

void cpu_steering::release(int fd, clock::time_point now) noexcept {
  (void)prefer_datagrams_processed_on(fd, unpinned);
  steered_ = false;
  steer_again_at_ = now + hold_time;
}

// While released, the drop count is not read: the hash's share of drops
// says nothing about this CPU.
void cpu_steering::check(int fd, clock::time_point now) noexcept {
  if (!active_) return;
  next_check_ = now + check_interval;
  if (!steered_) {
    if (now >= steer_again_at_) steer(fd);
    return;
  }
  const auto drops = socket_drop_count(fd);
  if (drops && *drops != drops_) release(fd, now);
}

}  // namespace reflector
