// The system's UDP counters as reflect-stats shows them: each counter once,
// with its name in the table, in JSON and in Prometheus, so that a counter
// added to udp_counters is added to every output together. Every output
// lists them in this order.
#pragma once

#include <cstdint>
#include <optional>

#include "tool_platform/udp_counters.h"

namespace reflector::tools {

struct udp_counter_name {
  std::optional<std::uint64_t> udp_counters::*field;
  const char* label;     // the table's row
  const char* json_key;  // the key in each family's JSON object
  const char* metric;    // the Prometheus metric family
  const char* help;      // and its help
};

inline constexpr udp_counter_name udp_counter_names[] = {
    {&udp_counters::in_datagrams, "in datagrams", "in_datagrams", "reflector_udp_in_datagrams_total",
     "UDP datagrams the system delivered to sockets."},
    {&udp_counters::out_datagrams, "out datagrams", "out_datagrams", "reflector_udp_out_datagrams_total",
     "UDP datagrams the system sent."},
    {&udp_counters::in_errors, "in errors", "in_errors", "reflector_udp_in_errors_total",
     "UDP datagrams the system received but did not deliver."},
    {&udp_counters::receive_buffer_errors, "receive-buffer errors", "receive_buffer_errors",
     "reflector_udp_receive_buffer_errors_total", "UDP datagrams the system dropped at a full receive queue."},
    {&udp_counters::send_buffer_errors, "send-buffer errors", "send_buffer_errors",
     "reflector_udp_send_buffer_errors_total", "UDP datagrams the system refused to send for want of buffer."},
    {&udp_counters::checksum_errors, "checksum errors", "checksum_errors", "reflector_udp_checksum_errors_total",
     "UDP datagrams the system received with a bad checksum."},
    {&udp_counters::no_port, "no port", "no_port", "reflector_udp_no_port_total",
     "UDP datagrams the system received for a port nothing listens on."},
    {&udp_counters::out_no_route, "out no route (IP)", "out_no_route", "reflector_ip_out_no_routes_total",
     "IP packets of any protocol the system could not send for want of a route."},
};

}  // namespace reflector::tools
