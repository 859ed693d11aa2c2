// Which worker of a running service does the work for traffic received on
// one CPU: QUERYs sent from a thread pinned to that CPU (over loopback the
// kernel processes a datagram on the CPU that sent it), and the run time
// each worker thread spent meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace reflector::test {

struct worker_load {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  // Each worker's run time during the exchange, in ns, keyed by the one CPU
  // the worker thread may run on.
  std::map<int, std::uint64_t> run_ns_by_worker_cpu;
};

// From a thread pinned to cpu, sends rounds of one QUERY from each of
// `sockets` client sockets (as many source ports, so that a hash spreads
// them) to address on the service port, and waits for each round's replies
// (a second at most per round). Workers are the threads of process pid
// that may run on one CPU only.
worker_load queries_from_cpu(pid_t pid, int cpu, const std::string& address, int sockets = 16,
                             int rounds = 300);

}  // namespace reflector::test
