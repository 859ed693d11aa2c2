// What the client hands to and takes from libreflector: its endpoints both
// ways, its waits in whole milliseconds, and the NAT verdicts it prints.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/addresses.h"
#include "tools/common/endpoint_argument.h"
#include "tools/common/whole_milliseconds.h"
#include "tools/reflect/library_endpoint.h"

namespace reflector::tools {
namespace {

using test::address_of;

// The library and the tools must mean one endpoint, and show it alike.
TEST(LibraryEndpoint, SameEndpointBothWays) {
  // Each text carries its own port, since no default port is given: two IPv4 forms, one at the
  // highest port, and a bracketed IPv6 form at port 1.
  for (const char* text : {"192.0.2.1:1213", "203.0.113.9:65535", "[2001:db8::1]:1"}) {
    const socket_endpoint tools = resolve_endpoint(text, std::nullopt, address_family::any, "server");
    // The converted endpoint must agree with the tools' one in text, port, family and wire bytes,
    // so either side can show or send it.
    const client::endpoint library = library_endpoint(tools);
    EXPECT_EQ(library.text(), tools.text()) << text;
    EXPECT_EQ(library.port(), tools.port()) << text;
    EXPECT_EQ(library.is_ipv4(), tools.family() == AF_INET) << text;
    EXPECT_EQ(wire_of(library), tools.wire()) << text;
  }
}

// Waits round to the nearest millisecond (0.0014 s gives 1 ms, 0.0015 s gives 2 ms, 1/7 s of about
// 142.857 ms gives 143 ms), but any value under half a millisecond, zero included, still gives 1
// ms, so a wait is never none.
TEST(WholeMilliseconds, NearestAndNeverNone) {
  using std::chrono::milliseconds;
  const std::pair<double, milliseconds> cases[] = {
      {0.5, milliseconds(500)},   {0.001, milliseconds(1)}, {0.0014, milliseconds(1)},
      {0.0015, milliseconds(2)},  {0.0004, milliseconds(1)}, {0.0, milliseconds(1)},
      {1.0 / 7, milliseconds(143)}, {60, milliseconds(60000)}, {86400, milliseconds(86'400'000)}};
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(whole_milliseconds(seconds), expected) << seconds;
}

// One row of observations and the verdict the library's classifier must reach from them.
struct verdict_case {
  const char* name;
  bool a_translates;   // A saw a public endpoint instead of the local one
  bool b_translates;
  bool b_other_local;  // the route to B starts from another local address
  bool same_mapping;   // where both translate: B saw what A saw
  // Whether the forward sent by way of B arrived.
  bool from_b;
  // Whether the control message from A arrived.
  bool control;
  reflector_translation translation;
  reflector_behaviour mapping;
  reflector_mapping_doubt doubt;
  reflector_behaviour filtering;
};

// Names each instantiated case by its row name.
void PrintTo(const verdict_case& c, std::ostream* os) { *os << c.name; }

// The endpoint starts zeroed, and all the bytes address_of gives are copied into its address
// field.
reflector_endpoint endpoint_of(const char* address, std::uint16_t port) {
  reflector_endpoint endpoint{};
  const auto bytes = address_of(address);
  std::copy(bytes.begin(), bytes.end(), endpoint.address);
  endpoint.port = port;
  return endpoint;
}

class NatVerdict : public testing::TestWithParam<verdict_case> {};

TEST_P(NatVerdict, FollowsTheObservations) {
  const verdict_case& c = GetParam();
  client::nat_report report;
  reflector_nat_report& seen = report.raw;
  // The report carries its own size before classification.
  seen.size = sizeof seen;
  seen.local = endpoint_of("198.51.100.2", 40000);
  seen.local_towards_b = c.b_other_local ? endpoint_of("192.0.2.9", 40000) : seen.local;
  const reflector_endpoint public_endpoint = endpoint_of("203.0.113.1", 1111);
  seen.mapped_by_a = c.a_translates ? public_endpoint : seen.local;
  seen.mapped_by_b = c.b_translates ? public_endpoint : seen.local_towards_b;
  // A different mapping differs only in the port, 1111 as seen by A against 2222 as seen by B,
  // which is what marks the symmetric row.
  if (c.b_translates && !c.same_mapping) seen.mapped_by_b.port = 2222;
  seen.forward_from_b_arrived = c.from_b;
  seen.control_from_a_arrived = c.control;
  // Classification fills translation, mapping, mapping_doubt and filtering in place in the same
  // struct.
  ASSERT_EQ(reflector_nat_classify(&seen), REFLECTOR_OK);
  EXPECT_EQ(seen.translation, c.translation);
  // Any translation, including one on a single route, counts as translated.
  EXPECT_EQ(report.translated(), c.translation != REFLECTOR_TRANSLATION_NONE);
  EXPECT_EQ(seen.mapping, c.mapping);
  EXPECT_EQ(seen.mapping_doubt, c.doubt);
  EXPECT_EQ(seen.filtering, c.filtering);
  // The words follow the verdict: a doubt only where the mapping is inconclusive.
  EXPECT_EQ(report.mapping_doubt().empty(), c.doubt == REFLECTOR_DOUBT_NONE);
}

namespace ts {
// Short aliases keep each verdict row on one line.
constexpr auto none = REFLECTOR_TRANSLATION_NONE;
constexpr auto both = REFLECTOR_TRANSLATION_BOTH;
constexpr auto only_by_a = REFLECTOR_TRANSLATION_ONLY_TO_A;
constexpr auto only_by_b = REFLECTOR_TRANSLATION_ONLY_TO_B;
}  // namespace ts
namespace mb {
constexpr auto endpoint_independent = REFLECTOR_ENDPOINT_INDEPENDENT;
constexpr auto endpoint_dependent = REFLECTOR_ENDPOINT_DEPENDENT;
constexpr auto inconclusive = REFLECTOR_INCONCLUSIVE;
}  // namespace mb
namespace fb = mb;
namespace md {
constexpr auto none = REFLECTOR_DOUBT_NONE;
constexpr auto different_local_addresses = REFLECTOR_DOUBT_DIFFERENT_LOCAL_ADDRESSES;
constexpr auto translated_on_one_route = REFLECTOR_DOUBT_TRANSLATED_ON_ONE_ROUTE;
}  // namespace md

INSTANTIATE_TEST_SUITE_P(
    Observations, NatVerdict,
    testing::Values(
        verdict_case{"open", false, false, false, true, true, true, ts::none, mb::endpoint_independent, md::none, fb::endpoint_independent},
        verdict_case{"full_cone", true, true, false, true, true, true, ts::both, mb::endpoint_independent, md::none, fb::endpoint_independent},
        verdict_case{"restricted", true, true, false, true, false, true, ts::both, mb::endpoint_independent, md::none, fb::endpoint_dependent},
        verdict_case{"symmetric", true, true, false, false, false, true, ts::both, mb::endpoint_dependent, md::none, fb::endpoint_dependent},
        verdict_case{"no_control", true, true, false, true, false, false, ts::both, mb::endpoint_independent, md::none, fb::inconclusive},
        verdict_case{"b_without_control", true, true, false, true, true, false, ts::both, mb::endpoint_independent, md::none, fb::inconclusive},
        // The system picked another source address for B (A on loopback, B
        // beyond a route): the endpoints differ without any NAT.
        verdict_case{"other_local_address_untranslated", false, false, true, true, false, false, ts::none, mb::inconclusive, md::different_local_addresses, fb::inconclusive},
        verdict_case{"other_local_address_translated", true, true, true, false, false, true, ts::both, mb::inconclusive, md::different_local_addresses, fb::endpoint_dependent},
        verdict_case{"translated_only_towards_b", false, true, false, true, false, false, ts::only_by_b, mb::inconclusive, md::translated_on_one_route, fb::inconclusive},
        verdict_case{"translated_only_towards_a", true, false, false, true, false, true, ts::only_by_a, mb::inconclusive, md::translated_on_one_route, fb::endpoint_dependent}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reflector::tools
