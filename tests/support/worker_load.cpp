/*
 * Measures which service worker handles traffic that a chosen CPU receives. queries_from_cpu first
 * reads each worker thread's run time from its schedstat. A worker is any thread of the process
 * whose allowed-CPU list is one CPU number. Then, on a thread pinned to that CPU, exchange sends
 * rounds of QUERYs from several client sockets and counts QUERY_REPLYs until each round is
 * answered or replies stop. A second reading, minus the first, gives each worker's run time during
 * the exchange, and idle_workers lists the workers with none. The worker list must not change
 * between the two readings.
 */
#include "tests/support/worker_load.h"

#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "protocol/message_layout.h"
#include "tests/support/proc_readings.h"
#include "tests/support/reflection_exchange.h"
#include "tests/support/udp_socket.h"
#include "tests/support/usable_cpus.h"

namespace reflector::test {
namespace {

// Each worker thread's total run time (the first field of its schedstat)
// by the one CPU it may run on; threads that may run on more are left out.
std::map<int, std::uint64_t> worker_run_ns(pid_t pid) {
  std::map<int, std::uint64_t> times;
  for (const auto& [tid, cpus] : allowed_cpus_by_thread(pid)) {
    // Threads whose allowed CPUs are not one plain number, such as "0-3" or "0,2", are not workers
    // and are skipped.
    if (cpus.find_first_not_of("0123456789") != std::string::npos) continue;
    // Only the first schedstat field, total run time in ns, is read into the entry for that CPU.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    in >> times[std::stoi(cpus)];
  }
  return times;
}

// Takes every reply that has arrived at any client; false once none came
// within the wait.
bool receive_replies(const std::vector<udp_socket>& clients, std::chrono::milliseconds wait,
                     std::uint64_t& answered) {
  std::vector<pollfd> ready;
  for (const udp_socket& client : clients) ready.push_back({client.fd(), POLLIN, 0});
  // Zero means the wait passed with nothing ready, and a negative value is an error; both end the
  // round's waiting.
  if (poll(ready.data(), ready.size(), static_cast<int>(wait.count())) <= 0) return false;
  std::uint8_t buffer[longest_request];
  for (const pollfd& entry : ready) {
    // Each socket is drained without blocking; a datagram shorter than a header ends the drain for
    // that socket.
    while (recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT) >= static_cast<ssize_t>(header_size)) {
      // The type is big-endian at type_offset; other types are received but not counted.
      if ((buffer[type_offset] << 8 | buffer[type_offset + 1]) == QUERY_REPLY) ++answered;
    }
  }
  return true;
}

void exchange(int cpu, const std::string& address, const load_shape& shape, worker_load& load) {
  // Pinning must succeed, or the traffic would not be received on cpu and the measurement would
  // mean nothing.
  if (!pin_calling_thread(cpu)) throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu));
  std::vector<udp_socket> clients(static_cast<std::size_t>(shape.sockets));
  // All queries share one tag; only the count of replies matters here.
  const std::vector<std::uint8_t> query = make_request(QUERY, 0x51000000u);
  for (int round = 0; round < shape.rounds; ++round) {
    for (const udp_socket& client : clients) {
      for (int i = 0; i < shape.burst; ++i) client.send_to(address, service_port, query);
    }
    load.sent += clients.size() * static_cast<std::uint64_t>(shape.burst);
    // Waiting ends when every query sent so far is answered, or when reply_wait passes with none;
    // the loop body is empty because receive_replies does the work.
    while (load.answered < load.sent && receive_replies(clients, shape.reply_wait, load.answered)) {
    }
  }
}

}  // namespace

std::vector<int> worker_load::idle_workers() const {
  std::vector<int> idle;
  for (const auto& [cpu, ns] : run_ns_by_worker_cpu) {
    if (ns == 0) idle.push_back(cpu);
  }
  return idle;
}

worker_load queries_from_cpu(pid_t pid, int cpu, const std::string& address,
                             const load_shape& shape) {
  const std::map<int, std::uint64_t> before = worker_run_ns(pid);
  worker_load load;
  // The thread is joined before the second reading, so every reply has been taken and the run
  // times cover the whole exchange.
  std::thread([&] { exchange(cpu, address, shape, load); }).join();
  for (const auto& [worker_cpu, ns] : worker_run_ns(pid)) {
    // at() throws if a worker appeared that the first reading did not have.
    load.run_ns_by_worker_cpu[worker_cpu] = ns - before.at(worker_cpu);
  }
  return load;
}

}  // namespace reflector::test
