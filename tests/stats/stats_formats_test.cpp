// reflect-stats' three outputs built from readings made by hand: what is
// known is shown where it belongs, what is not known is never shown as 0,
// and the Prometheus text keeps the format's rules.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/json_value.h"
#include "tools/reflect_stats/stats_json.h"
#include "tools/reflect_stats/stats_prometheus.h"
#include "tools/reflect_stats/stats_table.h"

namespace reflector::tools {
namespace {

using test::json_value;

// Every owned socket sits in process 100 on the IPv6 wildcard with a 212992-byte receive buffer.
// The table rows below expect exactly 212992 in the receive-buffer column, so changing it here
// means changing them too.
socket_view owned_socket(std::uint64_t id, pid_t thread, int worker, std::uint64_t queued, std::uint64_t drops) {
  return {udp_port_socket{id, AF_INET6, "::", 0, queued, 212992, drops}, 100, thread, worker};
}

// The counters are one flat array, a row per reason and a column per family. Reason r and family f
// land at r × fast_path_family_count + f, so the reason must be the row and not the column.
void count(xdp::counter_readings& counters, fast_path_reason reason, fast_path_family family,
           std::uint64_t packets) {
  counters.packets[static_cast<std::size_t>(reason) * fast_path_family_count + family] = packets;
}

// A service of two workers; a third socket on the port belongs to someone
// this user cannot see, and its drops are not counted.
service_snapshot two_workers(double at, double cpu, std::uint64_t drops, std::uint64_t in) {
  // at is the reading time that stats_table divides by when it is given an earlier snapshot. cpu
  // is worker 0's CPU seconds, drops is socket 11's drop count and in is the IPv4 in-datagram
  // count. These are the four figures the rate test varies between two readings.
  service_snapshot snapshot;
  snapshot.taken_at = at;
  snapshot.pid = 100;
  snapshot.pid_found_by = "its sockets";
  snapshot.serving = true;
  // Socket 13 has empty pid, thread and worker fields and a nullopt drop count. That shows as
  // dashes and n/a in the table, nulls in the JSON, a socket label alone in Prometheus, and a null
  // JSON drops total.
  snapshot.sockets = {owned_socket(11, 101, 0, 2048, drops), owned_socket(12, 102, 1, 0, 0),
                      {udp_port_socket{13, AF_INET, "192.0.2.1", 1000, 0, 4096, std::nullopt}, {}, {}, {}}};
  // Each entry is thread, worker, CPU seconds: worker 0 is thread 101 with the cpu argument, and
  // worker 1 is thread 102 with a fixed 0.5 s.
  snapshot.workers = {{101, 0, cpu}, {102, 1, 0.5}};
  // After the family name come the eight counters in the order the UDP counter test fixes. IPv4
  // has in_datagrams = in, receive-buffer errors 2, no_port 4 and out_no_route 0. IPv6 gets a
  // nullopt out_no_route, which must vanish from Prometheus and be null in JSON, while IPv4's 0 is
  // shown.
  snapshot.udp = {{"ipv4", in, 10, 3, 2, 0, 1, 4, 0}, {"ipv6", 5, 5, 0, 0, 0, 0, 0, std::nullopt}};
  snapshot.fast_path.built = true;
  // The quote and backslash in the interface name test escaping: Prometheus must print the label
  // as eth\"0\\, and the JSON must give the name back unchanged.
  fast_path_view view{"eth\"0\\", true, "native", {}};
  // 12345678901 is larger than 2^32 (4294967296), so any narrowing to 32 bits on the way to an
  // output would show as a wrong figure.
  count(view.counters, reason_answered, family_ipv4, 12345678901);
  count(view.counters, reason_answered, family_ipv6, 2);
  snapshot.fast_path.attachments.push_back(view);
  snapshot.notes = {"the owners of some sockets are not visible to this user"};
  return snapshot;
}

// std::getline splits on newlines, and a final newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A table row with exactly these cells, however they are spaced.
bool has_row(const std::string& text, const std::vector<std::string>& cells) {
  // Cells are split on whitespace, so column padding does not matter, but the count and order of
  // cells must match exactly. A longer row that merely starts with these cells does not match.
  for (const auto& line : lines_of(text)) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string word; words >> word;) row.push_back(word);
    if (row == cells) return true;
  }
  return false;
}

// Only whole-line equality counts, so a sample with an extra label or a different value is not
// found.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& one : lines_of(text)) {
    if (one == line) return true;
  }
  return false;
}

// The walk remembers the last HELP name and the last TYPE family. Each TYPE must follow a HELP for
// the same name, and each sample must carry the family of the TYPE above it. A sample before any
// TYPE would be compared with an empty family and fail.
TEST(StatsPrometheus, EverySampleBelongsToAFamilyWithHelpAndTypeAndCountersEndInTotal) {
  const std::string text = stats_prometheus(two_workers(10, 1.5, 152, 4000));
  std::string family;
  std::string help_of;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("# HELP ")) {
      // This takes the metric name between "# HELP " and the next space.
      help_of = line.substr(7, line.find(' ', 7) - 7);
    } else if (line.starts_with("# TYPE ")) {
      std::istringstream fields(line.substr(7));
      std::string type;
      fields >> family >> type;
      EXPECT_EQ(help_of, family) << "no help before " << line;
      // A family is a counter exactly when its name ends in _total; a counter without the suffix
      // and a gauge with it both fail.
      EXPECT_EQ(type == "counter", family.ends_with("_total")) << line;
      EXPECT_TRUE(family.starts_with("reflector_")) << line;
    } else {
      // The name ends at the first brace or space, so labelled and unlabelled samples compare
      // alike.
      const std::string name = line.substr(0, line.find_first_of("{ "));
      EXPECT_EQ(name, family) << line;
    }
  }
}

TEST(StatsPrometheus, LabelsSocketsByIdAndWorkerAndLeavesOutWhatIsNotCounted) {
  const std::string text = stats_prometheus(two_workers(10, 1.5, 152, 4000));
  // The sockets count includes the unowned socket 13, which has a socket label but no worker
  // label. The CPU seconds print as 1.5, and the large fast-path count prints in full rather than
  // in exponent form.
  for (const char* line : {
           "reflector_up 1",
           "reflector_sockets 3",
           "reflector_workers 2",
           "reflector_socket_drops_total{socket=\"11\",worker=\"0\"} 152",
           "reflector_socket_queued_bytes{socket=\"11\",worker=\"0\"} 2048",
           "reflector_socket_receive_buffer_bytes{socket=\"13\"} 4096",
           "reflector_worker_cpu_seconds_total{worker=\"0\"} 1.5",
           "reflector_udp_in_datagrams_total{family=\"ipv4\"} 4000",
           "reflector_udp_receive_buffer_errors_total{family=\"ipv4\"} 2",
           "reflector_ip_out_no_routes_total{family=\"ipv4\"} 0",
           "reflector_fast_path_readable 1",
           "reflector_fast_path_attached{interface=\"eth\\\"0\\\\\",mode=\"native\"} 1",
           "reflector_fast_path_packets_total{interface=\"eth\\\"0\\\\\",reason=\"answered\",family=\"ipv4\"} "
           "12345678901",
       }) {
    EXPECT_TRUE(has_line(text, line)) << "missing: " << line << "\n" << text;
  }
  // Not counted is not zero.
  EXPECT_EQ(text.find("reflector_socket_drops_total{socket=\"13\""), std::string::npos) << text;
  // The IPv6 out_no_route is nullopt, so no sample may appear for it, even as 0.
  EXPECT_EQ(text.find("reflector_ip_out_no_routes_total{family=\"ipv6\""), std::string::npos) << text;
}

// A default snapshot is not serving and has nothing built. reflector_up and reflector_sockets
// still appear with 0, but families with no samples must not even get a TYPE header. That includes
// every fast-path family, readable included.
TEST(StatsPrometheus, SaysTheServiceIsDownAndOmitsEmptyFamilies) {
  service_snapshot nothing;
  const std::string text = stats_prometheus(nothing);
  EXPECT_TRUE(has_line(text, "reflector_up 0")) << text;
  EXPECT_TRUE(has_line(text, "reflector_sockets 0")) << text;
  for (const char* absent : {"reflector_workers", "reflector_socket_drops_total", "reflector_fast_path", "# TYPE reflector_udp"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
}

// Pins this user may not read are not "not attached": a metric says so,
// for an alert to follow.
TEST(StatsPrometheus, SaysTheFastPathCouldNotBeRead) {
  // The fast path is built but carries an unreadable message. The readable gauge turns 0, and no
  // attachment sample may suggest the interfaces are detached.
  service_snapshot refused;
  refused.fast_path.built = true;
  refused.fast_path.unreadable = "cannot read /sys/fs/bpf/reflector: Permission denied";
  const std::string text = stats_prometheus(refused);
  EXPECT_TRUE(has_line(text, "reflector_fast_path_readable 0")) << text;
  EXPECT_EQ(text.find("reflector_fast_path_attached"), std::string::npos) << text;
}

TEST(StatsJson, CarriesEveryFigureAndNullForWhatIsNotKnown) {
  const auto json = json_value::parse(stats_json(two_workers(10, 1.5, 152, 4000)));
  EXPECT_EQ(json["port"].integer(), 1213);
  EXPECT_EQ(json["pid"].integer(), 100);
  const auto& sockets = json["sockets"].array();
  ASSERT_EQ(sockets.size(), 3u);
  EXPECT_EQ(sockets[0]["worker"].integer(), 0);
  EXPECT_EQ(sockets[0]["thread"].integer(), 101);
  EXPECT_EQ(sockets[0]["drops"].integer(), 152);
  EXPECT_EQ(sockets[0]["queued_bytes"].integer(), 2048);
  EXPECT_EQ(sockets[2]["family"].string(), "ipv4");
  EXPECT_EQ(sockets[2]["local_address"].string(), "192.0.2.1");
  // Socket 13 has no owner and no count: its pid, worker and drops are null in the JSON, not 0.
  EXPECT_TRUE(sockets[2]["pid"].is_null());
  EXPECT_TRUE(sockets[2]["worker"].is_null());
  EXPECT_TRUE(sockets[2]["drops"].is_null());
  // One socket without a count makes the total unknown, not smaller.
  EXPECT_TRUE(json["totals"]["drops"].is_null());
  // The queued total adds 2048 from socket 11 to 0 and 0 from sockets 12 and 13, since every
  // socket has a queued count.
  EXPECT_EQ(json["totals"]["queued_bytes"].integer(), 2048);
  EXPECT_EQ(json["workers"].array().size(), 2u);
  EXPECT_DOUBLE_EQ(json["workers"].array()[0]["cpu_seconds"].number(), 1.5);
  // no_port is the seventh IPv4 counter in two_workers, set to 4.
  EXPECT_EQ(json["udp"]["ipv4"]["no_port"].integer(), 4);
  EXPECT_TRUE(json["udp"]["ipv6"]["out_no_route"].is_null());
  const auto& attachment = json["fast_path"]["attachments"].array().at(0);
  EXPECT_EQ(attachment["interface"].string(), "eth\"0\\");
  // The count is read as a double; 12345678901 is below 2^53, so it compares exactly.
  EXPECT_EQ(attachment["packets"]["answered"]["ipv4"].number(), 12345678901.0);
  EXPECT_EQ(json["notes"].array().size(), 1u);

  // A default snapshot has no sockets. No socket lacks a drop count, so the drops total is a sum
  // over none, 0, while pid stays null and built is false.
  service_snapshot nothing;
  const auto empty = json_value::parse(stats_json(nothing));
  EXPECT_TRUE(empty["pid"].is_null());
  EXPECT_EQ(empty["totals"]["drops"].integer(), 0);
  EXPECT_FALSE(empty["fast_path"]["built"].boolean());
}

TEST(StatsTable, PutsEachSocketBesideItsWorkerAndRatesOverTheTimeBetweenReadings) {
  const auto before = two_workers(10, 1.0, 100, 1000);
  const auto now = two_workers(12, 2.0, 152, 5000);

  const std::string once = stats_table(now);
  // With no earlier reading, the header names the pid, how it was found, the worker count and the
  // socket count, all taken from the snapshot.
  EXPECT_NE(once.find("reflectord: pid 100 (found by its sockets), 2 workers, 3 sockets on UDP port 1213"),
            std::string::npos)
      << once;
  // The cells are worker, thread, CPU seconds with two decimals, socket, queued bytes, receive
  // buffer and drops; with no earlier reading there are no rate columns.
  EXPECT_TRUE(has_row(once, {"0", "101", "2.00", "11", "2048", "212992", "152"})) << once;
  // The unowned socket gets dashes for worker, thread and CPU, and n/a for its unknown drops.
  EXPECT_TRUE(has_row(once, {"-", "-", "-", "13", "0", "4096", "n/a"})) << once;
  // With no earlier reading no rate is printed at all, so no "/s" unit appears.
  EXPECT_EQ(once.find("/s"), std::string::npos) << once;
  EXPECT_NE(once.find("note: the owners of some sockets"), std::string::npos) << once;

  const std::string watched = stats_table(now, &before);
  // Worker 0: 1 s of CPU in 2 s is 50 %, 52 drops in 2 s is 26 a second.
  EXPECT_TRUE(has_row(watched, {"0", "101", "2.00", "50.0", "11", "2048", "212992", "152", "26"})) << watched;
  // IPv4 in-datagrams rose from 1000 to 5000 over 2 s, giving 2000 a second. IPv6 stayed at 5,
  // giving 0.
  EXPECT_TRUE(has_row(watched, {"in", "datagrams", "2000", "0"})) << watched;
  // The answered counts are the same in both readings, so with an earlier reading every fast-path
  // cell (ipv4, ipv6, other, total) is a rate of 0.
  EXPECT_TRUE(has_row(watched, {"answered", "0", "0", "0", "0"})) << watched;
}

// Each of the system's counters, with a value of its own, under its own
// name in every output.
TEST(StatsFormats, ShowEachUdpCounterUnderItsOwnName) {
  // Each entry holds the table label cells, the JSON key and the Prometheus family of one counter;
  // out_no_route's family is reflector_ip_… rather than reflector_udp_….
  struct named {
    std::vector<std::string> label;
    const char* key;
    const char* metric;
  };
  const named names[] = {
      {{"in", "datagrams"}, "in_datagrams", "reflector_udp_in_datagrams_total"},
      {{"out", "datagrams"}, "out_datagrams", "reflector_udp_out_datagrams_total"},
      {{"in", "errors"}, "in_errors", "reflector_udp_in_errors_total"},
      {{"receive-buffer", "errors"}, "receive_buffer_errors", "reflector_udp_receive_buffer_errors_total"},
      {{"send-buffer", "errors"}, "send_buffer_errors", "reflector_udp_send_buffer_errors_total"},
      {{"checksum", "errors"}, "checksum_errors", "reflector_udp_checksum_errors_total"},
      {{"no", "port"}, "no_port", "reflector_udp_no_port_total"},
      {{"out", "no", "route", "(IP)"}, "out_no_route", "reflector_ip_out_no_routes_total"},
  };
  service_snapshot snapshot;
  // The eight counters get distinct values, 101 to 108, so two counters swapped in any output give
  // a wrong value under one of the names.
  snapshot.udp = {{"ipv4", 101, 102, 103, 104, 105, 106, 107, 108}};
  const std::string table = stats_table(snapshot);
  const auto json = json_value::parse(stats_json(snapshot));
  const std::string prometheus = stats_prometheus(snapshot);
  // value follows the order of names, which must match the counter order of the udp entry.
  int value = 101;
  for (const auto& one : names) {
    auto row = one.label;
    row.push_back(std::to_string(value));
    EXPECT_TRUE(has_row(table, row)) << one.key << "\n" << table;
    EXPECT_EQ(json["udp"]["ipv4"][one.key].integer(), value) << one.key;
    const std::string sample = std::string(one.metric) + "{family=\"ipv4\"} " + std::to_string(value);
    EXPECT_TRUE(has_line(prometheus, sample)) << sample << "\n" << prometheus;
    ++value;
  }
}

// A count lands under its own reason and family in every output, and a
// reason that counted nothing is left out of the table.
TEST(StatsFormats, NameEachFastPathCountByItsReasonAndFamily) {
  service_snapshot snapshot;
  snapshot.fast_path.built = true;
  fast_path_view view{"eth0", true, "generic", {}};
  count(view.counters, reason_passed_fragment, family_ipv6, 7);
  count(view.counters, reason_dropped_short, family_other, 3);
  snapshot.fast_path.attachments.push_back(view);

  const std::string table = stats_table(snapshot);
  // Table cells are reason, ipv4, ipv6, other and total; 7 IPv6 fragments give a total of 7.
  EXPECT_TRUE(has_row(table, {"passed_fragment", "0", "7", "0", "7"})) << table;
  EXPECT_TRUE(has_row(table, {"dropped_short", "0", "0", "3", "3"})) << table;
  // answered appears with zeros although nothing was counted, while passed_forward, also all zero,
  // must be absent.
  EXPECT_TRUE(has_row(table, {"answered", "0", "0", "0", "0"})) << table;
  EXPECT_EQ(table.find("passed_forward"), std::string::npos) << table;

  const auto json = json_value::parse(stats_json(snapshot));
  const auto& packets = json["fast_path"]["attachments"].array().at(0)["packets"];
  EXPECT_EQ(packets["passed_fragment"]["ipv6"].integer(), 7);
  // The JSON keeps zero counts, unlike the table: passed_fragment has an ipv4 entry of 0.
  EXPECT_EQ(packets["passed_fragment"]["ipv4"].integer(), 0);
  EXPECT_EQ(packets["dropped_short"]["other"].integer(), 3);

  const std::string prometheus = stats_prometheus(snapshot);
  for (const char* line : {
           "reflector_fast_path_packets_total{interface=\"eth0\",reason=\"passed_fragment\",family=\"ipv6\"} 7",
           "reflector_fast_path_packets_total{interface=\"eth0\",reason=\"dropped_short\",family=\"other\"} 3",
           "reflector_fast_path_packets_total{interface=\"eth0\",reason=\"passed_other\",family=\"other\"} 0",
       }) {
    EXPECT_TRUE(has_line(prometheus, line)) << "missing: " << line << "\n" << prometheus;
  }
}

}  // namespace
}  // namespace reflector::tools
