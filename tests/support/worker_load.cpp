#include "tests/support/worker_load.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "protocol/message_layout.h"
#include "tests/support/proc_readings.h"
#include "tests/support/reflection_exchange.h"
#include "tests/support/udp_socket.h"

namespace reflector::test {
namespace {

using namespace std::chrono_literals;

// A thread's total run time in ns: the first field of its schedstat.
std::uint64_t run_ns(pid_t pid, int tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// Worker threads by the one CPU each may run on; other threads (the main
// thread may run on every CPU of the service) are left out.
std::map<int, int> worker_tids_by_cpu(pid_t pid) {
  std::map<int, int> workers;
  for (const auto& [tid, cpus] : allowed_cpus_by_thread(pid)) {
    if (cpus.find_first_not_of("0123456789") == std::string::npos) workers[std::stoi(cpus)] = tid;
  }
  return workers;
}

std::map<int, std::uint64_t> run_ns_by_cpu(pid_t pid, const std::map<int, int>& workers) {
  std::map<int, std::uint64_t> times;
  for (const auto& [cpu, tid] : workers) times[cpu] = run_ns(pid, tid);
  return times;
}

void pin_calling_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    throw std::runtime_error("cannot pin the sending thread to CPU " + std::to_string(cpu));
  }
}

// Takes every reply that has arrived at any client; false once none came
// within the wait.
bool receive_replies(const std::vector<udp_socket>& clients, std::chrono::milliseconds wait,
                     std::uint64_t& answered) {
  std::vector<pollfd> ready;
  for (const udp_socket& client : clients) ready.push_back({client.fd(), POLLIN, 0});
  if (poll(ready.data(), ready.size(), static_cast<int>(wait.count())) <= 0) return false;
  std::uint8_t buffer[longest_request];
  for (const pollfd& entry : ready) {
    while (recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT) >= static_cast<ssize_t>(header_size)) {
      if ((buffer[type_offset] << 8 | buffer[type_offset + 1]) == QUERY_REPLY) ++answered;
    }
  }
  return true;
}

void send_burst(const udp_socket& client, const std::string& address, int burst) {
  const std::vector<std::uint8_t> query = make_request(QUERY, 0x51000000u);
  for (int i = 0; i < burst; ++i) client.send_to(address, service_port, query);
}

void exchange(int cpu, const std::string& address, const load_shape& shape, worker_load& load) {
  pin_calling_thread(cpu);
  std::vector<udp_socket> clients;
  for (int i = 0; i < shape.sockets; ++i) clients.emplace_back("::");
  for (int round = 0; round < shape.rounds; ++round) {
    for (const udp_socket& client : clients) send_burst(client, address, shape.burst);
    load.sent += clients.size() * static_cast<std::uint64_t>(shape.burst);
    while (load.answered < load.sent && receive_replies(clients, shape.reply_wait, load.answered)) {
    }
  }
}

}  // namespace

worker_load queries_from_cpu(pid_t pid, int cpu, const std::string& address,
                             const load_shape& shape) {
  const std::map<int, int> workers = worker_tids_by_cpu(pid);
  const std::map<int, std::uint64_t> before = run_ns_by_cpu(pid, workers);
  worker_load load;
  std::thread sender([&] { exchange(cpu, address, shape, load); });
  sender.join();
  for (const auto& [worker_cpu, ns] : run_ns_by_cpu(pid, workers)) {
    load.run_ns_by_worker_cpu[worker_cpu] = ns - before.at(worker_cpu);
  }
  return load;
}

}  // namespace reflector::test
