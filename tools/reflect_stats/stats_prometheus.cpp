/*
 * Renders a service_snapshot in the Prometheus text format. stats_prometheus appends metric
 * families in a fixed order: service and sockets, workers, system UDP counters, then the fast
 * path. Each goes through add_family, which writes the HELP and TYPE lines and one line per
 * sample. Samples carry their labels already rendered by labels(), with values escaped by
 * label_value, and number() writes values in shortest round-trip form. A value that is unknown
 * yields no sample, and a family left with none is omitted whole.
 */
#include "tools/reflect_stats/stats_prometheus.h"

#include <charconv>
#include <functional>

#include "tools/reflect_stats/fast_path_order.h"
#include "tools/reflect_stats/service_users.h"
#include "tools/reflect_stats/udp_counter_names.h"

namespace reflector::tools {
namespace {

struct sample {
  std::string labels;  // {a="x",b="y"}, or empty
  double value = 0;
};

// Label values may hold anything; the format escapes \, " and newlines.
std::string label_value(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    // The backslash is added before the character, which is still appended below, so a"b becomes
    // a\"b; a newline is replaced by the two characters \n and skipped.
    if (c == '\\' || c == '"') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

std::string labels(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    // The first pair opens the brace and later ones are comma-separated; with no pairs the result
    // is empty, so the metric name stands alone.
    text += text.empty() ? "{" : ",";
    text += name;
    text += "=\"";
    text += label_value(value);
    text += '"';
  }
  return text.empty() ? text : text + "}";
}

// The shortest text that reads back as the same value: 0.29, not
// 0.28999999999999998.
std::string number(double value) {
  char text[64];
  // to_chars without a format gives the shortest text that parses back to the same double, well
  // inside 64 characters.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// One metric family: its help, its type, its samples. A family without
// samples is left out whole.
void add_family(std::string& out, const char* name, const char* type, const char* help,
                const std::vector<sample>& samples) {
  if (samples.empty()) return;
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " " + type + "\n";
  for (const auto& one : samples) out += name + one.labels + " " + number(one.value) + "\n";
}

std::string worker_label(const worker_view& worker) {
  // Unpinned workers are labelled by thread instead, e.g. "thread 1234", so they are still told
  // apart.
  return worker.worker ? std::to_string(*worker.worker) : "thread " + std::to_string(worker.thread);
}

std::string socket_labels(const socket_view& one) {
  // The worker label is added only when the socket's worker is known.
  if (one.worker) return labels({{"socket", std::to_string(one.socket.id)}, {"worker", std::to_string(*one.worker)}});
  return labels({{"socket", std::to_string(one.socket.id)}});
}

std::vector<sample> per_socket(const service_snapshot& snapshot,
                               const std::function<std::optional<double>(const udp_port_socket&)>& figure) {
  std::vector<sample> samples;
  for (const auto& one : snapshot.sockets) {
    // figure returns nullopt to skip a socket, as the drops lambda does where drops are not
    // counted.
    if (const auto value = figure(one.socket)) samples.push_back({socket_labels(one), *value});
  }
  return samples;
}

std::vector<sample> per_worker_cpu(const service_snapshot& snapshot) {
  std::vector<sample> cpu;
  for (const auto& worker : snapshot.workers) cpu.push_back({labels({{"worker", worker_label(worker)}}), worker.cpu_seconds});
  return cpu;
}

// Whether the service is up, and its sockets on the port.
void add_sockets(std::string& out, const service_snapshot& snapshot) {
  const std::string port = std::to_string(service_port);
  const std::string up_help = "Whether a UDP socket on port " + port + " belongs to root or to the user " +
                              service_user + " (1) or none does (0).";
  // The up gauge always has its one sample, so it is written whether or not the service is found:
  // 0 when no socket belongs to root or the service user.
  add_family(out, "reflector_up", "gauge", up_help.c_str(), {{"", snapshot.serving ? 1.0 : 0.0}});
  const std::string sockets_help = "UDP sockets bound to the service's port, " + port + ".";
  add_family(out, "reflector_sockets", "gauge", sockets_help.c_str(),
             {{"", static_cast<double>(snapshot.sockets.size())}});
  add_family(out, "reflector_socket_queued_bytes", "gauge", "Bytes waiting in a socket's receive queue.",
             per_socket(snapshot, [](const udp_port_socket& s) { return static_cast<double>(s.queued_bytes); }));
  add_family(out, "reflector_socket_receive_buffer_bytes", "gauge", "The limit of a socket's receive queue in bytes.",
             per_socket(snapshot, [](const udp_port_socket& s) { return static_cast<double>(s.receive_buffer_bytes); }));
  add_family(out, "reflector_socket_drops_total", "counter",
             "Datagrams a socket dropped because its receive queue was full.",
             per_socket(snapshot, [](const udp_port_socket& s) -> std::optional<double> {
               if (!s.drops) return std::nullopt;
               return static_cast<double>(*s.drops);
             }));
}

// Its workers, when the service was found.
void add_workers(std::string& out, const service_snapshot& snapshot) {
  // Without a pid no workers were read, so the count is left out rather than reported as 0.
  if (snapshot.pid) {
    add_family(out, "reflector_workers", "gauge", "Worker threads of the service.",
               {{"", static_cast<double>(snapshot.workers.size())}});
  }
  // With no workers the samples are empty and add_family writes nothing for this family.
  add_family(out, "reflector_worker_cpu_seconds_total", "counter",
             "CPU time a worker thread has used, user and system; the worker is the CPU it is pinned to.",
             per_worker_cpu(snapshot));
}

void add_udp(std::string& out, const std::vector<udp_counters>& readings) {
  for (const auto& counter : udp_counter_names) {
    std::vector<sample> samples;
    for (const auto& reading : readings) {
      // A family whose reading lacks this counter adds no sample; the metric is dropped when no
      // family has it.
      if (const auto value = reading.*counter.field) {
        samples.push_back({labels({{"family", reading.family}}), static_cast<double>(*value)});
      }
    }
    add_family(out, counter.metric, "counter", counter.help, samples);
  }
}

// Every reason and family of one attachment, in the counters' order.
void add_packets(std::vector<sample>& samples, const fast_path_view& view) {
  for (const auto reason : every_reason) {
    for (const auto family : every_family) {
      samples.push_back({labels({{"interface", view.interface},
                                 {"reason", xdp::reason_name(reason)},
                                 {"family", xdp::family_name(family)}}),
                         static_cast<double>(view.counters.at(reason, family))});
    }
  }
}

void add_fast_path(std::string& out, const fast_path_state& state) {
  // Without it, pins this user may not read would look like no fast path,
  // and no alert on the fast path could fire.
  if (state.built) {
    add_family(out, "reflector_fast_path_readable", "gauge",
               "Whether the XDP fast path's pins could be read, or no XDP program is attached here (1), "
               "or not (0), when its other metrics are absent whatever it does.",
               {{"", state.unreadable.empty() ? 1.0 : 0.0}});
  }
  std::vector<sample> attached;
  std::vector<sample> packets;
  // Each attachment adds one attached sample and one packets sample per reason and family, zeros
  // included.
  for (const auto& view : state.attachments) {
    attached.push_back({labels({{"interface", view.interface}, {"mode", view.mode}}), view.attached ? 1.0 : 0.0});
    add_packets(packets, view);
  }
  add_family(out, "reflector_fast_path_attached", "gauge",
             "Whether the XDP fast path is attached to the interface (1) or pinned with the interface gone (0).",
             attached);
  add_family(out, "reflector_fast_path_packets_total", "counter",
             "Frames the XDP fast path judged, by verdict reason and address family.", packets);
}

}  // namespace

// Sections share out and are appended in this order; add_family leaves out any family with no
// samples.
std::string stats_prometheus(const service_snapshot& snapshot) {
  std::string out;
  add_sockets(out, snapshot);
  add_workers(out, snapshot);
  add_udp(out, snapshot.udp);
  add_fast_path(out, snapshot.fast_path);
  return out;
}

}  // namespace reflector::tools
