// reflect query against the real service, and against a responder inside
// the test that answers with handle_message but may first send datagrams a
// client must not take for the answer.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "protocol/reflection.h"
#include "tests/support/network_namespace.h"
#include "tests/support/reflection_exchange.h"
#include "tests/support/service_instance.h"
#include "tests/support/udp_socket.h"
#include "tests/tools/tool_run.h"

namespace reflector::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> namespace_addresses{"192.0.2.1", "192.0.2.9", "2001:db8::2"};

std::string bracketed(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// "40000\n": a port from 1 to 65535 and the end of the line.
bool is_port_line(const std::string& text) {
  // The size check requires at least one digit before the newline, and a leading '0' rejects both
  // "0\n" and a padded port such as "040000\n".
  if (text.size() < 2 || text.back() != '\n' || text[0] == '0') return false;
  const std::string digits = text.substr(0, text.size() - 1);
  // At most five digits keeps stoul well within range; "65536\n" passes this check and is then
  // rejected by the bound below.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoul(digits) <= 65535;
}

class QueryService : public testing::TestWithParam<std::string> {};

// The plain output must start with the queried address, bracketed if IPv6, then a colon and a
// port; the JSON form must carry the same address without brackets.
TEST_P(QueryService, PrintsTheAddressTheServiceSaw) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  service_instance service;
  ASSERT_TRUE(service.wait_until_answering(GetParam()));
  const tool_result text = run_tool(REFLECT_PATH, {"query", bracketed(GetParam())});
  ASSERT_TRUE(text.exited_with(0)) << text.describe();
  // On lo the client sends from the server's own address.
  const std::string expected_start = bracketed(GetParam()) + ":";
  // rfind with a start position of 0 can only match at the very beginning, so this is a
  // starts-with check.
  ASSERT_EQ(text.out.rfind(expected_start, 0), 0u) << text.out;
  EXPECT_TRUE(is_port_line(text.out.substr(expected_start.size()))) << text.out;

  const tool_result json = run_tool(REFLECT_PATH, {"query", "--json", bracketed(GetParam())});
  ASSERT_TRUE(json.exited_with(0)) << json.describe();
  EXPECT_NE(json.out.find("\"address\":\"" + GetParam() + "\""), std::string::npos) << json.out;
  // The first newline must be the final character, so the JSON is exactly one line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line of JSON";
  EXPECT_TRUE(service.stop_cleanly());
}

// Runs once over IPv4 and once over IPv6.
INSTANTIATE_TEST_SUITE_P(Families, QueryService, testing::Values("192.0.2.1", "2001:db8::2"));

// A link-local server is reached only through the link its zone names.
TEST(QueryLinkLocal, AsksThroughTheZonesLink) {
  REFLECTOR_ENTER_NETNS_OR_SKIP();
  // A veth pair gives the link-local address a real link, named near, for the zone in the query to
  // select.
  run_command({"ip", "link", "add", "near", "type", "veth", "peer", "name", "far"});
  run_command({"ip", "link", "set", "far", "up"});
  run_command({"ip", "link", "set", "near", "up"});
  add_device_address("fe80::7/64", "near");
  service_instance service;
  ASSERT_TRUE(service.wait_until_answering("::1"));
  const tool_result result = run_tool(REFLECT_PATH, {"query", "fe80::7%near"});
  ASSERT_TRUE(result.exited_with(0)) << result.describe();
  // The zone is not printed; 10 is the length of "[fe80::7]:", so what follows must be the port
  // line.
  ASSERT_EQ(result.out.rfind("[fe80::7]:", 0), 0u) << result.out;
  EXPECT_TRUE(is_port_line(result.out.substr(10))) << result.out;
  EXPECT_TRUE(service.stop_cleanly());
}

// Formats the last four of the carried address's sixteen bytes as dotted IPv4 plus the port,
// matching how the client prints an IPv4 endpoint; it suits IPv4 replies only.
std::string endpoint_text_of(const std::vector<std::uint8_t>& reply) {
  const wire_endpoint carried = decode_endpoint(reply.data());
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", carried.address[12], carried.address[13],
                carried.address[14], carried.address[15], port_number(carried));
  return text;
}

// A reply that would print something else if the client took it.
std::vector<std::uint8_t> decoy_of(std::vector<std::uint8_t> reply) {
  encode_endpoint(reply.data(), wire_endpoint{port_bytes(4242), address_of("198.51.100.99")});
  return reply;
}

// The name becomes the test's name; make turns a decoy into the forgery; the forgery is sent from
// from_address and from_port.
struct forgery {
  const char* name;
  std::vector<std::uint8_t> (*make)(std::vector<std::uint8_t>);
  const char* from_address;
  std::uint16_t from_port;
};

// Each entry makes the decoy fail in one way: a flipped bit in the transaction id, prefix or
// magic, a wrong message type, one byte more or less, or an otherwise unchanged reply sent from
// the wrong port or address.
const forgery forgeries[] = {
    {"other_transaction_id", [](auto r) { r[transaction_id_offset + 11] ^= 1; return r; }, "192.0.2.1", 7000},
    {"other_prefix", [](auto r) { r[prefix_offset] ^= 0x80; return r; }, "192.0.2.1", 7000},
    {"forward_reply_type", [](auto r) { write_type(r.data(), FORWARD_REPLY); return r; }, "192.0.2.1", 7000},
    {"request_type", [](auto r) { write_type(r.data(), QUERY); return r; }, "192.0.2.1", 7000},
    {"longer", [](auto r) { r.push_back(0); return r; }, "192.0.2.1", 7000},
    {"shorter", [](auto r) { r.pop_back(); return r; }, "192.0.2.1", 7000},
    {"bad_magic", [](auto r) { r[magic_offset + 3] ^= 1; return r; }, "192.0.2.1", 7000},
    {"from_other_port", [](auto r) { return r; }, "192.0.2.1", 7001},
    {"from_other_address", [](auto r) { return r; }, "192.0.2.9", 7000},
};

class QueryReplyFilter : public testing::TestWithParam<forgery> {};

TEST_P(QueryReplyFilter, IgnoresWhatDoesNotAnswerTheRequest) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  const udp_socket responder("192.0.2.1", 7000);
  // The client runs in the background so the responder can read its request; one try with a 5 s
  // wait leaves time for the forgery and then the real answer.
  tool_run client(REFLECT_PATH, {"query", "192.0.2.1:7000", "--timeout", "5", "--tries", "1"});
  const auto query = responder.receive(5s);
  ASSERT_TRUE(query.has_value());
  const std::vector<std::uint8_t> good = service_reply_to(*query);

  const forgery& f = GetParam();
  const std::string client_address = "192.0.2.1";
  if (std::string(f.from_address) == "192.0.2.1" && f.from_port == 7000) {
    responder.send_to(client_address, query->from_port, f.make(decoy_of(good)));
  } else {
    const udp_socket impostor(f.from_address, f.from_port);
    impostor.send_to(client_address, query->from_port, f.make(decoy_of(good)));
  }
  std::this_thread::sleep_for(50ms);  // let the forgery arrive first
  // The good reply comes last, so the client must have skipped the forgery to print it.
  responder.send_to(client_address, query->from_port, good);

  const tool_result result = client.finish();
  ASSERT_TRUE(result.exited_with(0)) << result.describe();
  EXPECT_EQ(result.out, endpoint_text_of(good) + "\n");
  // The reply reports the client's own address and source port, just as the service would see
  // them.
  EXPECT_EQ(result.out, "192.0.2.1:" + std::to_string(query->from_port) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Forgeries, QueryReplyFilter, testing::ValuesIn(forgeries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryRetry, ResendsTheSameRequestWithGrowingWaits) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  const udp_socket responder("192.0.2.1", 7000);
  // With a wait of 0.1 s and three tries, the bounds below correspond to waits of 100 ms and then
  // 200 ms.
  tool_run client(REFLECT_PATH, {"query", "192.0.2.1:7000", "--timeout", "0.1", "--tries", "3"});
  std::vector<datagram> queries;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (int i = 0; i < 3; ++i) {
    auto query = responder.receive(5s);
    ASSERT_TRUE(query.has_value()) << "try " << i + 1 << " never came";
    arrivals.push_back(std::chrono::steady_clock::now());
    queries.push_back(std::move(*query));
  }
  // Only the last try is answered, so success shows that the client still listens after
  // retransmitting.
  responder.send_to("192.0.2.1", queries.back().from_port, service_reply_to(queries.back()));
  const tool_result result = client.finish();
  ASSERT_TRUE(result.exited_with(0)) << result.describe();
  // Every try carries identical bytes, so an answer to any of them matches.
  EXPECT_EQ(queries[0].bytes, queries[1].bytes);
  EXPECT_EQ(queries[1].bytes, queries[2].bytes);
  // Lower bounds only, and at half the configured waits: a loaded machine
  // may make any wait longer, and a late wake-up for one arrival shortens
  // the gap measured after it.
  EXPECT_GE(arrivals[1] - arrivals[0], 50ms);
  EXPECT_GE(arrivals[2] - arrivals[1], 100ms);
}

TEST(QueryRetry, DifferentRunsUseDifferentTransactionIds) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  const udp_socket responder("192.0.2.1", 7000);
  std::vector<std::vector<std::uint8_t>> keys;
  for (int run = 0; run < 2; ++run) {
    tool_run client(REFLECT_PATH, {"query", "192.0.2.1:7000", "--timeout", "0.05", "--tries", "1"});
    const auto query = responder.receive(5s);
    ASSERT_TRUE(query.has_value());
    // Keeps the first 20 bytes of each run's request; the two runs must not share them.
    keys.emplace_back(query->bytes.begin(), query->bytes.begin() + 20);
    client.finish();
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST(QueryNoReply, FailsWithStatusTwoNamingTheServer) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  // The socket is bound, so requests arrive but are never answered.
  const udp_socket silent("192.0.2.1", 7000);
  const tool_result result =
      run_tool(REFLECT_PATH, {"query", "192.0.2.1:7000", "--timeout", "0.05", "--tries", "2"});
  // Status 2, nothing on standard output, and a single error line naming the server.
  EXPECT_TRUE(result.exited_with(2)) << result.describe();
  EXPECT_TRUE(result.out.empty());
  EXPECT_NE(result.err.find("192.0.2.1:7000"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
}

}  // namespace
}  // namespace reflector::test
