// Each datagram is answered by the worker pinned to the CPU that received
// it. Over loopback a datagram is received on the CPU that sent it, so
// traffic from a thread pinned to one CPU must keep that CPU's worker busy
// and leave every other worker idle; traffic from a CPU without a worker,
// or more than that CPU's worker can take, is still answered, by whichever
// workers the port group's hash picks.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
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

std::string cpu_list(const std::vector<int>& cpus) {
  std::string text;
  for (const int cpu : cpus) {
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
  }
  return text;
}

service_options on_cpus(const std::vector<int>& cpus) {
  return {.before_exec = [cpus] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }};
}

void start_serving(service_instance& service, const std::vector<int>& cpus) {
  ASSERT_TRUE(service.wait_until_answering());
  ASSERT_TRUE(wait_until_bound(service_port, static_cast<int>(cpus.size())));
  ASSERT_TRUE(wait_until_threads_wait(service.pid(), static_cast<int>(cpus.size())));
}

// Traffic sent on `cpu`, which has a worker: that worker does the work.
void expect_only_its_worker_busy(service_instance& service, int cpu) {
  SCOPED_TRACE("traffic from CPU " + std::to_string(cpu));
  const worker_load load = queries_from_cpu(service.pid(), cpu, "192.0.2.1");
  EXPECT_EQ(load.answered, load.sent);
  const std::uint64_t busy = load.run_ns_by_worker_cpu.at(cpu);
  EXPECT_GT(busy, 0u);
  for (const auto& [worker_cpu, ns] : load.run_ns_by_worker_cpu) {
    if (worker_cpu != cpu) {
      EXPECT_LT(ns, busy / idle_share_divisor) << "the worker on CPU " << worker_cpu << " ran for "
                                               << ns << " ns, the one on CPU " << cpu << " for " << busy;
    }
  }
}

// Traffic sent on `cpu`, which has no worker: answered all the same, and
// spread over every worker by the hash.
void expect_spread_over_all_workers(service_instance& service, int cpu) {
  SCOPED_TRACE("traffic from CPU " + std::to_string(cpu) + ", which has no worker");
  const worker_load load = queries_from_cpu(service.pid(), cpu, "192.0.2.1");
  EXPECT_EQ(load.answered, load.sent);
  for (const auto& [worker_cpu, ns] : load.run_ns_by_worker_cpu) {
    EXPECT_GT(ns, 0u) << "the worker on CPU " << worker_cpu << " got none of it";
  }
}

// The service on the given CPUs: each of them keeps its own traffic, and
// every other usable CPU's traffic is still answered.
void expect_steering_on(const std::vector<int>& service_cpus) {
  SCOPED_TRACE("service on CPUs " + cpu_list(service_cpus));
  service_instance service(on_cpus(service_cpus));
  start_serving(service, service_cpus);
  for (const int cpu : usable_cpus()) {
    if (std::find(service_cpus.begin(), service_cpus.end(), cpu) != service_cpus.end()) {
      expect_only_its_worker_busy(service, cpu);
    } else {
      expect_spread_over_all_workers(service, cpu);
    }
  }
  EXPECT_TRUE(service.stop_cleanly());
}

TEST(CpuSteering, EachWorkerAnswersWhatItsCpuReceived) {
  REFLECTOR_ENTER_NETNS_OR_SKIP({"192.0.2.1"});
  const std::vector<int> cpus = usable_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs, so that one worker can stay idle";
  expect_steering_on(cpus);
}

// Worker numbers and CPU numbers differ: every other usable CPU where there
// are three or more (0,2,...), else the last CPU alone; the CPUs left out
// receive traffic for which no worker exists.
TEST(CpuSteering, HoldsForCpusThatAreNotTheFirstOnes) {
  REFLECTOR_ENTER_NETNS_OR_SKIP({"192.0.2.1"});
  const std::vector<int> usable = usable_cpus();
  if (usable.size() < 2) GTEST_SKIP() << "needs two CPUs, to leave one out";
  std::vector<int> chosen;
  for (std::size_t i = 0; i < usable.size() && usable.size() >= 3; i += 2) chosen.push_back(usable[i]);
  if (chosen.empty()) chosen.push_back(usable.back());
  expect_steering_on(chosen);
}

// Bursts far beyond a socket's buffer, all received on one CPU: its
// worker's socket drops some, and the worker gives that CPU's datagrams
// back to the hash, so another worker takes a share.
TEST(CpuSteering, TrafficBeyondItsWorkerSpreadsOverTheOthers) {
  REFLECTOR_ENTER_NETNS_OR_SKIP({"192.0.2.1"});
  const std::vector<int> cpus = usable_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs, so that another worker can take a share";
  service_instance service;
  start_serving(service, cpus);
  const load_shape flood{.sockets = 16, .burst = 256, .rounds = 20,
                         .reply_wait = std::chrono::milliseconds(50)};
  const worker_load load = queries_from_cpu(service.pid(), cpus.front(), "192.0.2.1", flood);
  EXPECT_GT(load.answered, 0u);
  for (const auto& [worker_cpu, ns] : load.run_ns_by_worker_cpu) {
    EXPECT_GT(ns, 0u) << "the worker on CPU " << worker_cpu << " took no share";
  }
  EXPECT_TRUE(service.stop_cleanly());
}

}  // namespace
}  // namespace reflector::test
