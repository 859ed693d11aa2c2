// The system's UDP counters as the kernel prints them: two lines per
// protocol in /proc/net/snmp, one line per counter in /proc/net/snmp6.
#include <gtest/gtest.h>

#include "tool_platform/udp_counters.h"

namespace reflector {
namespace {

// Runs udp_counters_from_proc on fixed kernel-style text and checks that it returns two readings,
// ipv4 first and ipv6 second. Each counter must come from its own column or named line. A table of
// member pointers lets one test body check every counter of both families. A second test covers an
// absent column, a names line with no values line, a value that is not a number, and empty input;
// each of these must come out as an unset optional rather than zero. Every UdpLite value is 99, so
// any value read from those lines instead of the Udp lines shows up.
constexpr const char* snmp =
    "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos InDiscards "
    "InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs "
    "FragFails FragCreates OutTransmits\n"
    "Ip: 2 64 1000 0 0 0 0 0 1000 900 0 7 0 0 0 0 0 0 0 900\n"
    "Icmp: InMsgs InErrors InCsumErrors\n"
    "Icmp: 5 1 0\n"
    "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti MemErrors\n"
    "Udp: 4006 12 3816 190 3810 3 6 0 0\n"
    "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti "
    "MemErrors\n"
    "UdpLite: 99 99 99 99 99 99 99 99 99\n";

// Each line is a name, padding, a tab and the value. Ip6OutNoRoutes supplies ipv6 out_no_route
// (4), just as the Ip line's OutNoRoutes column, its twelfth, supplies ipv4's 7. The trailing
// UdpLite6InDatagrams value of 77 must not replace Udp6InDatagrams' 41.
constexpr const char* snmp6 =
    "Ip6InReceives                   \t50\n"
    "Ip6OutNoRoutes                  \t4\n"
    "Udp6InDatagrams                 \t41\n"
    "Udp6NoPorts                     \t2\n"
    "Udp6InErrors                    \t9\n"
    "Udp6OutDatagrams                \t40\n"
    "Udp6RcvbufErrors                \t8\n"
    "Udp6SndbufErrors                \t1\n"
    "Udp6InCsumErrors                \t1\n"
    "UdpLite6InDatagrams             \t77\n";

// One row per counter. The field is a pointer to an optional member of udp_counters, so the shared
// test body reads any counter with .* and compares it against the expected value for each family.
struct counter_case {
  const char* name;
  std::optional<std::uint64_t> udp_counters::*field;
  std::uint64_t ipv4;
  std::uint64_t ipv6;
};

class UdpCountersFromProc : public testing::TestWithParam<counter_case> {};

TEST_P(UdpCountersFromProc, ReadsEachCounterOfEachFamilyAndNotUdpLitesOrAnotherColumn) {
  const auto readings = udp_counters_from_proc(snmp, snmp6);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].family, "ipv4");
  EXPECT_EQ(readings[1].family, "ipv6");
  // The comparison is between an optional and a plain number, so it also fails when the counter
  // was left unset.
  EXPECT_EQ(readings[0].*GetParam().field, GetParam().ipv4);
  EXPECT_EQ(readings[1].*GetParam().field, GetParam().ipv6);
}

// The name lambda turns each row's name into the test's suffix, so a failure names the counter
// that went wrong.
INSTANTIATE_TEST_SUITE_P(
    Counters, UdpCountersFromProc,
    testing::Values(counter_case{"in_datagrams", &udp_counters::in_datagrams, 4006, 41},
                    counter_case{"out_datagrams", &udp_counters::out_datagrams, 190, 40},
                    counter_case{"in_errors", &udp_counters::in_errors, 3816, 9},
                    counter_case{"receive_buffer_errors", &udp_counters::receive_buffer_errors, 3810, 8},
                    counter_case{"send_buffer_errors", &udp_counters::send_buffer_errors, 3, 1},
                    counter_case{"checksum_errors", &udp_counters::checksum_errors, 6, 1},
                    counter_case{"no_port", &udp_counters::no_port, 12, 2},
                    counter_case{"out_no_route", &udp_counters::out_no_route, 7, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpCountersFromProcText, LeavesOutWhatAnOlderOrStrangerKernelDoesNotPrint) {
  // No checksum counter (older kernels), a names line without its values
  // line, and a value that is no number.
  const auto readings = udp_counters_from_proc(
      "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
      "Udp: 10 x 0 5 0 0\n"
      "Tcp: RtoAlgorithm\n",
      "Udp6InDatagrams 3\nUdp6NoPorts\n");
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].in_datagrams, 10u);
  // The NoPorts value is "x", so no_port stays unset while in_datagrams, from the same line, still
  // reads 10.
  EXPECT_EQ(readings[0].no_port, std::nullopt);
  EXPECT_EQ(readings[0].checksum_errors, std::nullopt);
  // The input has no Ip lines at all, so out_no_route has nowhere to come from.
  EXPECT_EQ(readings[0].out_no_route, std::nullopt);
  EXPECT_EQ(readings[1].in_datagrams, 3u);
  // "Udp6NoPorts" carries no value and gives nothing; "Udp6InDatagrams 3" still parses with a
  // single space in place of the padding and tab.
  EXPECT_EQ(readings[1].no_port, std::nullopt);

  // Empty text for both files still yields a reading for each family, indexed as ipv4 then ipv6,
  // with its counters unset rather than zero.
  const auto empty = udp_counters_from_proc("", "");
  EXPECT_EQ(empty[0].in_datagrams, std::nullopt);
  EXPECT_EQ(empty[1].in_datagrams, std::nullopt);
}

}  // namespace
}  // namespace reflector
