#include "worker/cpu_steering.h"

#include <optional>

#include "platform/port_sharing.h"
#include "platform/receive_drop_count.h"

namespace reflector {

void cpu_steering::start(int fd) noexcept {
  if (cpu_ < 0) return;
  steer(fd);
  active_ = steered_;
  drops_ = socket_drop_count(fd).value_or(0);
}

void cpu_steering::steer(int fd) noexcept {
  steered_ = prefer_datagrams_processed_on(fd, cpu_) == 0;
}

void cpu_steering::release(int fd, clock::time_point now) noexcept {
  (void)prefer_datagrams_processed_on(fd, -1);
  steered_ = false;
  steer_again_at_ = now + hold_time;
}

void cpu_steering::check(int fd, clock::time_point now) noexcept {
  if (!active_) return;
  next_check_ = now + check_interval;
  const std::optional<std::uint32_t> drops = socket_drop_count(fd);
  const bool dropped = drops && *drops != drops_;
  if (drops) drops_ = *drops;
  if (steered_ && dropped) {
    release(fd, now);
  } else if (!steered_ && now >= steer_again_at_) {
    steer(fd);
  }
}

}  // namespace reflector
