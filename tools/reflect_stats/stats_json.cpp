/*
 * Renders a service_snapshot as one JSON object, each section built by its own helper: sockets,
 * their totals, workers, the system UDP counters per family, and fast-path attachments with
 * packets per reason and family. Helpers return finished text, which is nested into the parent
 * object through add_raw. Values that may be unknown are passed as optionals to the _or_null
 * adders rather than being left out.
 */
#include "tools/reflect_stats/stats_json.h"

#include <sys/socket.h>

#include "tools/common/json_array.h"
#include "tools/common/json_object.h"
#include "tools/reflect_stats/fast_path_order.h"
#include "tools/reflect_stats/udp_counter_names.h"

namespace reflector::tools {
namespace {

// Any family other than AF_INET6 is labelled ipv4.
std::string socket_family_name(int family) { return family == AF_INET6 ? "ipv6" : "ipv4"; }

// Known only when it is not empty.
std::optional<std::string_view> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string socket_json(const socket_view& one) {
  return json_object()
      .add_integer("id", one.socket.id)
      .add_string("family", socket_family_name(one.socket.family))
      .add_string("local_address", one.socket.local_address)
      .add_integer("uid", one.socket.uid)
      .add_integer_or_null("pid", one.pid)
      .add_integer_or_null("thread", one.thread)
      .add_integer_or_null("worker", one.worker)
      .add_integer("queued_bytes", one.socket.queued_bytes)
      .add_integer("receive_buffer_bytes", one.socket.receive_buffer_bytes)
      .add_integer_or_null("drops", one.socket.drops)
      .text();
}

std::string totals_json(const std::vector<socket_view>& sockets) {
  const auto totals = total_over(sockets);
  return json_object()
      .add_integer("sockets", sockets.size())
      .add_integer("queued_bytes", totals.queued_bytes)
      .add_integer("receive_buffer_bytes", totals.receive_buffer_bytes)
      .add_integer_or_null("drops", totals.drops)
      .text();
}

std::string worker_json(const worker_view& worker) {
  // The thread's pid_t is widened to std::uint64_t for add_integer.
  return json_object()
      .add_integer_or_null("worker", worker.worker)
      .add_integer("thread", static_cast<std::uint64_t>(worker.thread))
      .add_number("cpu_seconds", worker.cpu_seconds)
      .text();
}

std::string udp_json(const std::vector<udp_counters>& readings) {
  json_object families;
  for (const auto& one : readings) {
    json_object object;
    // Each entry of udp_counter_names pairs a JSON key with a pointer to an optional member of
    // udp_counters; each family's reading becomes one object under its family name.
    for (const auto& counter : udp_counter_names) object.add_integer_or_null(counter.json_key, one.*counter.field);
    families.add_raw(one.family, object.text());
  }
  return families.text();
}

// {"answered":{"ipv4":N,"ipv6":N,"other":N},...}, reasons in counter order.
std::string packets_json(const xdp::counter_readings& counters) {
  json_object reasons;
  for (const auto reason : every_reason) {
    json_object families;
    // Every reason and family is written, zeros included, so the object's shape does not depend on
    // the traffic seen.
    for (const auto family : every_family) families.add_integer(xdp::family_name(family), counters.at(reason, family));
    reasons.add_raw(xdp::reason_name(reason), families.text());
  }
  return reasons.text();
}

std::string attachment_json(const fast_path_view& view) {
  return json_object()
      .add_string("interface", view.interface)
      .add_bool("attached", view.attached)
      .add_string("mode", view.mode)
      .add_raw("packets", packets_json(view.counters))
      .text();
}

std::string fast_path_json(const fast_path_state& state) {
  std::vector<std::string> attachments;
  // Attachments are rendered first so json_array can join them.
  for (const auto& view : state.attachments) attachments.push_back(attachment_json(view));
  return json_object()
      .add_bool("built", state.built)
      .add_string_or_null("unreadable", unless_empty(state.unreadable))
      .add_raw("attachments", json_array(attachments))
      .text();
}

// Maps each item through json_of and joins the results with json_array; used for sockets, workers
// and notes alike.
template <typename Item>
std::string array_of(const std::vector<Item>& items, std::string (*json_of)(const Item&)) {
  std::vector<std::string> members;
  for (const auto& item : items) members.push_back(json_of(item));
  return json_array(members);
}

// A plain function around json_quoted, so it fits array_of's function-pointer parameter for the
// notes.
std::string quoted(const std::string& text) { return json_quoted(text); }

}  // namespace

std::string stats_json(const service_snapshot& snapshot) {
  // pid_found_by is emitted only with a pid; without one it is null whatever the string holds.
  const auto found_by = snapshot.pid ? std::optional<std::string_view>(snapshot.pid_found_by) : std::nullopt;
  return json_object()
      .add_integer("port", service_port)
      .add_integer_or_null("pid", snapshot.pid)
      .add_string_or_null("pid_found_by", found_by)
      .add_raw("sockets", array_of(snapshot.sockets, socket_json))
      .add_raw("totals", totals_json(snapshot.sockets))
      .add_raw("workers", array_of(snapshot.workers, worker_json))
      .add_raw("udp", udp_json(snapshot.udp))
      .add_raw("fast_path", fast_path_json(snapshot.fast_path))
      .add_raw("notes", array_of(snapshot.notes, quoted))
      .text();
}

}  // namespace reflector::tools
