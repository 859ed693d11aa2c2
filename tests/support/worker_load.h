// Which worker of a running service does the work for traffic received on
// one CPU: QUERYs sent from a thread pinned to that CPU (over loopback the
// kernel processes a datagram on the CPU that sent it), and the run time
// each worker thread spent meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace reflector::test {

struct worker_load {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  // Each worker's run time during the exchange, in ns, keyed by the one CPU
  // the worker thread may run on.
  std::map<int, std::uint64_t> run_ns_by_worker_cpu;

  // The CPUs whose workers did not run at all.
  std::vector<int> idle_workers() const;
};

// Rounds of `burst` QUERYs from each of `sockets` client sockets (as many
// source ports, so that a hash spreads them), each round waiting for its
// replies until none has come for reply_wait.
struct load_shape {
  int sockets = 16;
  int burst = 1;
  int rounds = 300;
  std::chrono::milliseconds reply_wait{1000};
};

// Sends QUERYs to address on the service port from a thread pinned to cpu.
// Workers are the threads of process pid that may run on one CPU only.
worker_load queries_from_cpu(pid_t pid, int cpu, const std::string& address,
                             const load_shape& shape = {});

}  // namespace reflector::test
