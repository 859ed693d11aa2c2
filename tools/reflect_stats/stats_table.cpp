/*
 * Renders a snapshot as a plain-text report: a heading, a table pairing workers with the sockets
 * they serve, the system UDP counters, per-interface fast-path tables and the notes. Given an
 * earlier snapshot, rates turns the differences between the two into per-second figures and extra
 * rate columns appear; with none, only current values are shown. table_sections holds both
 * readings and matches items across them by socket id, thread id, interface name, or position and
 * family, writing n/a where no earlier match exists.
 */
#include "tools/reflect_stats/stats_table.h"

#include <array>
#include <cstdio>
#include <set>

#include "tools/reflect_stats/fast_path_order.h"
#include "tools/reflect_stats/text_columns.h"
#include "tools/reflect_stats/udp_counter_names.h"

namespace reflector::tools {
namespace {

std::string whole(std::uint64_t value) { return std::to_string(value); }

std::string decimal(double value, int places) {
  char text[64];
  // %.*f rounds to the given places; 0 places gives whole numbers, as the fast-path packet cells
  // use.
  std::snprintf(text, sizeof text, "%.*f", places, value);
  return text;
}

std::string maybe(const std::optional<std::uint64_t>& value) { return value ? whole(*value) : "n/a"; }

// Per-second change between two readings of a counter; "n/a" when either
// is missing, and "-" with nothing before.
class rates {
 public:
  rates(const service_snapshot& now, const service_snapshot* before)
      : elapsed_(before ? now.taken_at - before->taken_at : 0) {}
  bool shown() const { return elapsed_ > 0; }
  std::string of(std::optional<double> now, std::optional<double> before, int places = 0) const {
    if (!now || !before) return "n/a";
    // E.g. drops 150 now and 100 before, 2 s apart, give (150 - 100) / 2 = 25.
    return decimal((*now - *before) / elapsed_, places);
  }

 private:
  double elapsed_;
};

std::optional<double> as_double(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

const socket_view* socket_of(const service_snapshot& snapshot, std::uint64_t id) {
  for (const auto& one : snapshot.sockets) {
    if (one.socket.id == id) return &one;
  }
  return nullptr;
}

const worker_view* worker_of(const service_snapshot& snapshot, pid_t thread) {
  for (const auto& one : snapshot.workers) {
    if (one.thread == thread) return &one;
  }
  return nullptr;
}

const fast_path_view* attachment_of(const service_snapshot& snapshot, const std::string& interface) {
  // If several attachments share the interface, the last one wins.
  const fast_path_view* found = nullptr;
  for (const auto& one : snapshot.fast_path.attachments) {
    if (one.interface == interface) found = &one;
  }
  return found;
}

double cpu_seconds_of(const service_snapshot& snapshot) {
  double cpu = 0;
  for (const auto& worker : snapshot.workers) cpu += worker.cpu_seconds;
  return cpu;
}

// A reason's packets in each family, then their total, as the table shows
// them.
std::array<double, fast_path_family_count + 1> packets_by_family(const xdp::counter_readings& counters,
                                                                 fast_path_reason reason) {
  // Zero-initialised; the extra last slot accumulates the sum over families, the total column.
  std::array<double, fast_path_family_count + 1> packets{};
  for (const auto family : every_family) {
    packets[family] = static_cast<double>(counters.at(reason, family));
    packets[fast_path_family_count] += packets[family];
  }
  return packets;
}

std::string heading(const service_snapshot& now) {
  std::string text = std::string(service_name) + ": ";
  if (now.pid) {
    text += "pid " + std::to_string(*now.pid) + " (found by " + now.pid_found_by + "), " +
            std::to_string(now.workers.size()) + " workers";
  } else {
    text += "not found";
  }
  return text + ", " + std::to_string(now.sockets.size()) + " sockets on UDP port " + std::to_string(service_port) +
         "\n";
}

// The table's sections, each from the reading now and, for the rates,
// the reading before.
class table_sections {
 public:
  table_sections(const service_snapshot& now, const service_snapshot* before)
      : now_(now), before_(before), rate_(now, before) {}

  // One row per worker with the socket it serves, then sockets no worker
  // could be matched with, then the totals.
  std::string workers() const {
    text_columns table;
    table.add_row(worker_heading());
    // Ids of sockets already shown beside a worker, so the second pass lists each remaining socket
    // once.
    std::set<std::uint64_t> shown_sockets;
    for (const auto& worker : now_.workers) {
      const socket_view* socket = socket_served_by(worker.thread);
      if (socket) shown_sockets.insert(socket->socket.id);
      table.add_row(worker_row(worker, socket));
    }
    for (const auto& one : now_.sockets) {
      if (!shown_sockets.contains(one.socket.id)) table.add_row(unmatched_socket_row(one));
    }
    table.add_row(totals_row());
    return table.text();
  }

  // One row per counter, a column per family.
  std::string udp() const {
    // Nothing is printed when the system counters could not be read.
    if (now_.udp.empty()) return "";
    text_columns table;
    std::vector<std::string> head = {rate_.shown() ? "system UDP, per second" : "system UDP"};
    for (const auto& one : now_.udp) head.push_back(one.family);
    table.add_row(head);
    for (const auto& counter : udp_counter_names) table.add_row(udp_row(counter));
    std::string out = "\n";
    return out + table.text();
  }

  // Per interface: a row per reason that counted anything (answered
  // always), a column per family and the total.
  std::string fast_path() const {
    const auto& state = now_.fast_path;
    if (!state.built) return "";
    // With no attachments, "not attached" is printed only when the pins were readable; otherwise
    // nothing is printed here and the unreadable note carries the reason.
    if (state.attachments.empty()) return state.unreadable.empty() ? "\nfast path: not attached\n" : "";
    std::string out;
    for (const auto& view : state.attachments) {
      out += "\n";
      out += fast_path_table(view);
    }
    return out;
  }

 private:
  std::vector<std::string> worker_heading() const {
    std::vector<std::string> head = {"worker", "thread", "cpu s"};
    if (rate_.shown()) head.push_back("cpu %");
    for (const char* name : {"socket", "queued B", "rcvbuf B", "drops"}) head.push_back(name);
    if (rate_.shown()) head.push_back("drops/s");
    return head;
  }

  const socket_view* socket_served_by(pid_t thread) const {
    // If several sockets name the same thread, the last one is the one shown beside the worker.
    const socket_view* socket = nullptr;
    for (const auto& one : now_.sockets) {
      if (one.thread && *one.thread == thread) socket = &one;
    }
    return socket;
  }

  std::vector<std::string> worker_row(const worker_view& worker, const socket_view* socket) const {
    std::vector<std::string> row = {worker.worker ? std::to_string(*worker.worker) : "-",
                                    std::to_string(worker.thread), decimal(worker.cpu_seconds, 2)};
    if (rate_.shown()) {
      const worker_view* earlier = worker_of(*before_, worker.thread);
      // CPU seconds are scaled by 100 before the rate, so 1 s used over 2 s reads 50.0 (%); a
      // thread absent before gives n/a.
      row.push_back(rate_.of(worker.cpu_seconds * 100, earlier ? std::optional(earlier->cpu_seconds * 100) : std::nullopt, 1));
    }
    add_socket_cells(row, socket);
    return row;
  }

  std::vector<std::string> unmatched_socket_row(const socket_view& socket) const {
    // The thread cell shows the socket's serving thread even when no worker matched it; the worker
    // and CPU cells are dashes.
    std::vector<std::string> row = {"-", socket.thread ? std::to_string(*socket.thread) : "-", "-"};
    if (rate_.shown()) row.push_back("-");
    add_socket_cells(row, &socket);
    return row;
  }

  std::vector<std::string> totals_row() const {
    const auto totals = total_over(now_.sockets);
    const double cpu = cpu_seconds_of(now_);
    std::vector<std::string> row = {"total", "", decimal(cpu, 2)};
    // before_ is non-null here, because shown() needs an earlier snapshot.
    if (rate_.shown()) row.push_back(rate_.of(cpu * 100, cpu_seconds_of(*before_) * 100, 1));
    row.push_back(std::to_string(now_.sockets.size()));
    row.push_back(whole(totals.queued_bytes));
    row.push_back(whole(totals.receive_buffer_bytes));
    row.push_back(maybe(totals.drops));
    if (rate_.shown()) row.push_back(rate_.of(as_double(totals.drops), as_double(total_over(before_->sockets).drops)));
    return row;
  }

  // The socket's cells, or "-" in each without one.
  void add_socket_cells(std::vector<std::string>& row, const socket_view* socket) const {
    if (!socket) {
      // Four or five dashes keep the row aligned with worker_heading's socket columns.
      row.insert(row.end(), rate_.shown() ? 5 : 4, std::string("-"));
      return;
    }
    row.push_back(whole(socket->socket.id));
    row.push_back(whole(socket->socket.queued_bytes));
    row.push_back(whole(socket->socket.receive_buffer_bytes));
    row.push_back(maybe(socket->socket.drops));
    if (rate_.shown()) {
      const socket_view* earlier = socket_of(*before_, socket->socket.id);
      row.push_back(rate_.of(as_double(socket->socket.drops), earlier ? as_double(earlier->socket.drops) : std::nullopt));
    }
  }

  std::vector<std::string> udp_row(const udp_counter_name& counter) const {
    std::vector<std::string> row = {counter.label};
    for (std::size_t i = 0; i < now_.udp.size(); ++i) {
      const auto& value = now_.udp[i].*counter.field;
      if (!rate_.shown()) {
        row.push_back(maybe(value));
        continue;
      }
      // Readings are compared by position, so a family absent before, or now at another index,
      // gives n/a.
      const bool comparable = i < before_->udp.size() && before_->udp[i].family == now_.udp[i].family;
      row.push_back(rate_.of(as_double(value), comparable ? as_double(before_->udp[i].*counter.field) : std::nullopt));
    }
    return row;
  }

  std::string fast_path_table(const fast_path_view& view) const {
    const fast_path_view* earlier = before_ ? attachment_of(*before_, view.interface) : nullptr;
    text_columns table;
    std::string title = "fast path on " + view.interface + " (" + view.mode + (view.attached ? "" : ", interface gone") + ")";
    if (rate_.shown()) title += ", per second";
    table.add_row({title, "ipv4", "ipv6", "other", "total"});
    for (const auto reason : every_reason) {
      // Reasons with no packets in any family are skipped, except answered, so each table has at
      // least its title row and one row.
      if (reason != reason_answered && view.counters.total(reason) == 0) continue;
      table.add_row(fast_path_row(reason, view.counters, earlier ? &earlier->counters : nullptr));
    }
    return table.text();
  }

  std::vector<std::string> fast_path_row(fast_path_reason reason, const xdp::counter_readings& counters,
                                         const xdp::counter_readings* earlier) const {
    const auto now_packets = packets_by_family(counters, reason);
    const auto before_packets = earlier ? std::optional(packets_by_family(*earlier, reason)) : std::nullopt;
    std::vector<std::string> row = {xdp::reason_name(reason)};
    // now_packets has a column per family plus the total.
    for (std::size_t column = 0; column < now_packets.size(); ++column) {
      if (!rate_.shown()) {
        row.push_back(decimal(now_packets[column], 0));
      } else {
        // Without the interface in the earlier reading, every cell of the row is n/a.
        row.push_back(rate_.of(now_packets[column], before_packets ? std::optional((*before_packets)[column]) : std::nullopt));
      }
    }
    return row;
  }

  const service_snapshot& now_;
  const service_snapshot* before_;
  rates rate_;
};

std::string note_lines(const service_snapshot& now) {
  std::string out;
  // The blank line before the notes is added only when there are notes.
  if (!now.notes.empty()) out += "\n";
  for (const auto& note : now.notes) out += "note: " + note + "\n";
  return out;
}

}  // namespace

// before may be null. udp and fast_path supply their own leading blank line, or nothing when they
// have nothing to show.
std::string stats_table(const service_snapshot& now, const service_snapshot* before) {
  const table_sections sections(now, before);
  return heading(now) + "\n" + sections.workers() + sections.udp() + sections.fast_path() + note_lines(now);
}

}  // namespace reflector::tools
