// A descriptor closed when it goes out of scope; -1 holds none.
#pragma once

#include <unistd.h>

namespace reflector {

class owned_descriptor {
 public:
  explicit owned_descriptor(int fd) : fd_(fd) {}
  ~owned_descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  owned_descriptor(const owned_descriptor&) = delete;
  owned_descriptor& operator=(const owned_descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace reflector
