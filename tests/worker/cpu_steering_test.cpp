// A worker's steering on a real socket: asked for at start, given back to
// the hash when the socket drops datagrams, asked for again once the hold
// time has passed, and never asked for by an unpinned worker.
#include "worker/cpu_steering.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace reflector {
namespace {

using clock = cpu_steering::clock;

// A UDP socket on 127.0.0.1 with the smallest receive buffer.
struct small_socket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};

  small_socket() {
    const int smallest = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~small_socket() { close(fd); }

  // Sends more than the buffer holds, so that the kernel drops some.
  void overflow() const {
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    const char datagram[64] = {};
    for (int i = 0; i < 200; ++i) {
      sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&address),
             sizeof address);
    }
    close(sender);
  }

  // The CPU the socket asks the group for, -1 for none.
  int preferred_cpu() const {
    int cpu = -2;
    socklen_t length = sizeof cpu;
    getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &length);
    return cpu;
  }
};

TEST(CpuSteering, DropsGiveTheCpuBackToTheHashUntilTheHoldTimeHasPassed) {
  const small_socket socket;
  cpu_steering steering(0);
  steering.start(socket.fd);
  ASSERT_EQ(socket.preferred_cpu(), 0);

  const clock::time_point start = clock::now();
  steering.check(socket.fd, start);
  EXPECT_TRUE(steering.steered()) << "released without a drop";

  socket.overflow();
  const clock::time_point released = start + cpu_steering::check_interval;
  steering.check(socket.fd, released);
  EXPECT_EQ(socket.preferred_cpu(), -1);

  steering.check(socket.fd, released + cpu_steering::hold_time / 2);
  EXPECT_FALSE(steering.steered()) << "asked again before the hold time";

  steering.check(socket.fd, released + cpu_steering::hold_time);
  EXPECT_EQ(socket.preferred_cpu(), 0);
}

TEST(CpuSteering, AnUnpinnedWorkerIsNeverSteered) {
  const small_socket socket;
  cpu_steering steering(unpinned);
  steering.start(socket.fd);
  steering.check(socket.fd, clock::now() + cpu_steering::hold_time * 2);
  EXPECT_FALSE(steering.steered());
  EXPECT_EQ(socket.preferred_cpu(), -1);
}

}  // namespace
}  // namespace reflector
