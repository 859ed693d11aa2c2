// A worker's steering on a real socket: asked for at start, given back to
// the hash when the socket drops datagrams, asked for again once the hold
// time has passed, and never asked for by an unpinned worker.
#include "worker/cpu_steering.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace reflector {
namespace {

using clock = cpu_steering::clock;

// A UDP socket on 127.0.0.1 with the smallest receive buffer, and a second
// one that can overflow it.
class small_socket {
 public:
  small_socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)), sender_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int smallest = 1;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    socklen_t length = sizeof address_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~small_socket() {
    close(fd_);
    close(sender_);
  }
  int fd() const { return fd_; }

  // Sends more than the buffer holds, so that the kernel drops some.
  void overflow() const {
    const char datagram[64] = {};
    for (int i = 0; i < 200; ++i) {
      sendto(sender_, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&address_),
             sizeof address_);
    }
  }

  // The CPU the socket asks the group for, -1 for none.
  int preferred_cpu() const {
    int cpu = -2;
    socklen_t length = sizeof cpu;
    getsockopt(fd_, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &length);
    return cpu;
  }

 private:
  int fd_;
  int sender_;
  sockaddr_in address_{};
};

TEST(CpuSteering, DropsGiveTheCpuBackToTheHashUntilTheHoldTimeHasPassed) {
  const small_socket socket;
  cpu_steering steering(0);
  steering.start(socket.fd());
  ASSERT_TRUE(steering.steered());
  ASSERT_EQ(socket.preferred_cpu(), 0);

  const clock::time_point start = clock::now();
  steering.check(socket.fd(), start);
  EXPECT_TRUE(steering.steered()) << "released without a drop";

  socket.overflow();
  steering.check(socket.fd(), start + cpu_steering::check_interval);
  EXPECT_FALSE(steering.steered());
  EXPECT_EQ(socket.preferred_cpu(), -1);

  const clock::time_point released = start + cpu_steering::check_interval;
  steering.check(socket.fd(), released + cpu_steering::hold_time / 2);
  EXPECT_FALSE(steering.steered()) << "asked again before the hold time";

  steering.check(socket.fd(), released + cpu_steering::hold_time);
  EXPECT_TRUE(steering.steered());
  EXPECT_EQ(socket.preferred_cpu(), 0);
}

TEST(CpuSteering, AnUnpinnedWorkerIsNeverSteered) {
  const small_socket socket;
  cpu_steering steering(-1);
  steering.start(socket.fd());
  steering.check(socket.fd(), clock::now() + cpu_steering::hold_time * 2);
  EXPECT_FALSE(steering.steered());
  EXPECT_EQ(socket.preferred_cpu(), -1);
}

}  // namespace
}  // namespace reflector
