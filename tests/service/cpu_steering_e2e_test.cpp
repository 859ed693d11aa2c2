// Each datagram is answered by the worker pinned to the CPU that received
// it. Over loopback a datagram is received on the CPU that sent it, so
// traffic from a thread pinned to one CPU must keep that CPU's worker busy
// and leave every other worker idle; traffic from a CPU without a worker,
// or more than that CPU's worker can take, is still answered, by whichever
// workers the port group's hash picks.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "protocol/message_layout.h"
#include "tests/support/network_namespace.h"
#include "tests/support/proc_readings.h"
#include "tests/support/service_instance.h"
#include "tests/support/usable_cpus.h"
#include "tests/support/worker_load.h"

namespace reflector::test {
namespace {

// An idle worker may wake for a stray datagram; a worker that shares the
// load by hash runs for about as long as the busy one.
constexpr std::uint64_t idle_share_divisor = 10;

service_options on_cpus(const std::vector<int>& cpus) {
  return {.before_exec = [cpus] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }};
}

void start_serving(service_instance& service, std::size_t workers) {
  ASSERT_TRUE(service.wait_until_answering());
  ASSERT_TRUE(wait_until_bound(service_port, static_cast<int>(workers)));
  ASSERT_TRUE(wait_until_threads_wait(service.pid(), static_cast<int>(workers)));
}

// Traffic from `cpu`: its own worker alone does the work, or, where it has
// none, every worker takes a share.
void expect_steered(service_instance& service, const std::vector<int>& service_cpus, int cpu) {
  SCOPED_TRACE("traffic from CPU " + std::to_string(cpu));
  const worker_load load = queries_from_cpu(service.pid(), cpu, "192.0.2.1");
  EXPECT_EQ(load.answered, load.sent);
  if (std::find(service_cpus.begin(), service_cpus.end(), cpu) == service_cpus.end()) {
    EXPECT_EQ(load.idle_workers(), std::vector<int>{}) << "a CPU without a worker, not spread";
    return;
  }
  const std::uint64_t busy = load.run_ns_by_worker_cpu.at(cpu);
  EXPECT_GT(busy, 0u);
  for (const auto& [worker_cpu, ns] : load.run_ns_by_worker_cpu) {
    if (worker_cpu == cpu) continue;
    EXPECT_LT(ns, busy / idle_share_divisor) << "the worker on CPU " << worker_cpu << " ran for "
                                             << ns << " ns, the one on CPU " << cpu << " for " << busy;
  }
}

// The service on every usable CPU, then on CPUs whose numbers are not
// worker numbers: every other usable CPU where there are three or more,
// else the last alone, so that the CPUs left out have no worker.
TEST(CpuSteering, EachWorkerAnswersWhatItsCpuReceived) {
  REFLECTOR_ENTER_NETNS_OR_SKIP({"192.0.2.1"});
  const std::vector<int> usable = usable_cpus();
  if (usable.size() < 2) GTEST_SKIP() << "needs two CPUs, so that one worker can stay idle";
  std::vector<int> spaced;
  for (std::size_t i = 0; i < usable.size() && usable.size() >= 3; i += 2) spaced.push_back(usable[i]);
  if (spaced.empty()) spaced.push_back(usable.back());
  for (const std::vector<int>& service_cpus : {usable, spaced}) {
    SCOPED_TRACE("service on " + std::to_string(service_cpus.size()) + " CPUs from " +
                 std::to_string(service_cpus.front()));
    service_instance service(on_cpus(service_cpus));
    start_serving(service, service_cpus.size());
    for (const int cpu : usable) expect_steered(service, service_cpus, cpu);
    EXPECT_TRUE(service.stop_cleanly());
  }
}

// Bursts far beyond a socket's buffer, all received on one CPU: its
// worker's socket drops some, and the worker gives that CPU's datagrams
// back to the hash, so another worker takes a share.
TEST(CpuSteering, TrafficBeyondItsWorkerSpreadsOverTheOthers) {
  REFLECTOR_ENTER_NETNS_OR_SKIP({"192.0.2.1"});
  const std::vector<int> cpus = usable_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs, so that another worker can take a share";
  service_instance service;
  start_serving(service, cpus.size());
  const worker_load load = queries_from_cpu(
      service.pid(), cpus.front(), "192.0.2.1",
      {.sockets = 16, .burst = 256, .rounds = 20, .reply_wait = std::chrono::milliseconds(50)});
  EXPECT_GT(load.answered, 0u);
  EXPECT_EQ(load.idle_workers(), std::vector<int>{}) << "workers that took no share";
  EXPECT_TRUE(service.stop_cleanly());
}

}  // namespace
}  // namespace reflector::test
