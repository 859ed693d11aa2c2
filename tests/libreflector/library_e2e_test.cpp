// The library against a real reflectord, and against responders inside the
// test that misbehave, each test in a network namespace of its own.
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/reflection.h"
#include "reflector/reflector.h"
#include "reflector/reflector.hpp"
#include "tests/support/network_namespace.h"
#include "tests/support/reflection_exchange.h"
#include "tests/support/service_instance.h"
#include "tests/support/udp_socket.h"

namespace reflector::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> namespace_addresses{"192.0.2.1", "192.0.2.9", "2001:db8::2"};

// Parses numeric endpoint text and fills in REFLECTOR_SERVICE_PORT when the text names no port. A
// parse failure is only a non-fatal expectation that names the text, so the test goes on with the
// zeroed endpoint.
reflector_endpoint endpoint_of(const std::string& text) {
  reflector_endpoint endpoint{};
  EXPECT_EQ(reflector_endpoint_parse(text.c_str(), REFLECTOR_SERVICE_PORT, &endpoint), REFLECTOR_OK) << text;
  return endpoint;
}

// Formats into a buffer of REFLECTOR_ENDPOINT_TEXT_SIZE. Unlike the helper in the parts test, this
// one does not check the returned status.
std::string text_of(const reflector_endpoint& endpoint) {
  char text[REFLECTOR_ENDPOINT_TEXT_SIZE];
  reflector_endpoint_format(&endpoint, text, sizeof text);
  return text;
}

std::string bracketed(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// Zeroes the result and sets its size to its own sizeof. The argument test shows the library
// refuses a result whose size field was never set.
reflector_result empty_result() {
  reflector_result result{};
  result.size = sizeof result;
  return result;
}

// Few and short waits, for a server that will not answer.
reflector_options hasty(std::uint32_t attempts = 2) {
  // Starts from the library defaults and changes only attempts and first_wait_ms. The retry test
  // shows each wait doubles, so two attempts wait about 50 ms and then 100 ms before the query
  // gives up.
  reflector_options options;
  reflector_options_init(&options);
  options.attempts = attempts;
  options.first_wait_ms = 50;
  return options;
}

// Parameterised by the server's address literal, with one instance for each family.
class LibraryQuery : public testing::TestWithParam<std::string> {};

TEST_P(LibraryQuery, EachBlockingFormReportsItsSocketsMapping) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  service_instance service;
  // Waits until the service answers on this address, so the first query does not race the
  // service's startup.
  ASSERT_TRUE(service.wait_until_answering(GetParam()));
  // On lo a socket sends from the server's own address.
  const std::string expected_start = bracketed(GetParam()) + ":";

  // AF_UNSPEC lets the address text choose the family. A live server answers the first send, so
  // attempts must be 1.
  reflector_result by_name = empty_result();
  ASSERT_EQ(reflector_query_name(bracketed(GetParam()).c_str(), AF_UNSPEC, nullptr, &by_name), REFLECTOR_OK)
      << reflector_last_error();
  // rfind(prefix, 0) == 0 is a prefix test. The port belongs to the library's own socket and is
  // not known here, so only the address is compared.
  EXPECT_EQ(text_of(by_name.mapped).rfind(expected_start, 0), 0u) << text_of(by_name.mapped);
  EXPECT_EQ(by_name.attempts, 1u);

  // Here the query runs on the test's own socket. The mapped port must therefore equal that
  // socket's local port exactly, and not just share a prefix.
  const udp_socket own(GetParam());
  const reflector_endpoint server = endpoint_of(bracketed(GetParam()));
  reflector_result on_socket = empty_result();
  ASSERT_EQ(reflector_query_on_socket(own.fd(), &server, nullptr, &on_socket), REFLECTOR_OK)
      << reflector_last_error();
  EXPECT_EQ(text_of(on_socket.mapped), expected_start + std::to_string(own.local_port()));

  // The C++ wrapper throws on failure, so reaching the check means the query succeeded.
  const auto through_cpp = client::query(client::endpoint{server});
  EXPECT_EQ(through_cpp.mapped.text().rfind(expected_start, 0), 0u);
  EXPECT_TRUE(service.stop_cleanly());
}

INSTANTIATE_TEST_SUITE_P(Families, LibraryQuery, testing::Values("192.0.2.1", "2001:db8::2"));

TEST(LibraryNoServer, AClosedPortIsRefusedAndSilenceTimesOut) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  const reflector_options options = hasty();
  reflector_result result = empty_result();
  // Nothing is bound to port 7000. The system reports the port unreachable, so the query ends with
  // REFUSED instead of waiting out its attempts.
  ASSERT_EQ(reflector_query_name("192.0.2.1:7000", AF_UNSPEC, &options, &result), REFLECTOR_ERROR_REFUSED);
  EXPECT_STREQ(reflector_last_error(), "192.0.2.1:7000 refused the request: nothing listens on port 7000 there");

  // This socket is bound but never replies. Requests reach it, and the query runs both of its
  // attempts before timing out.
  const udp_socket silent("192.0.2.1", 7001);
  ASSERT_EQ(reflector_query_name("192.0.2.1:7001", AF_UNSPEC, &options, &result), REFLECTOR_ERROR_TIMEOUT);
  EXPECT_STREQ(reflector_last_error(), "no reply from 192.0.2.1:7001 after 2 tries");
  // receive(0ms) polls without waiting. Exactly two datagrams must be queued, one for each of the
  // two attempts.
  EXPECT_TRUE(silent.receive(0ms).has_value());
  EXPECT_TRUE(silent.receive(0ms).has_value());
  EXPECT_FALSE(silent.receive(0ms).has_value()) << "one send per attempt";

  // The C++ interface reports the same failure by throwing client::error, which carries the C
  // status. Reaching ADD_FAILURE means nothing was thrown.
  try {
    client::query(std::string("[2001:db8::2]:7002"));
    ADD_FAILURE() << "no error";
  } catch (const client::error& error) {
    EXPECT_EQ(error.status(), REFLECTOR_ERROR_REFUSED) << error.what();
  }
}

// Holds one nonblocking query for the loop. status stays PENDING until advance returns anything
// else, and result receives the mapping.
struct in_flight {
  reflector_query* query = nullptr;
  int status = REFLECTOR_ERROR_PENDING;
  reflector_result result = empty_result();
};

// Drives every query from one epoll loop until all have finished.
void run_epoll_loop(std::vector<in_flight>& queries) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_NE(epoll, -1);
  // Each query's descriptor is registered with its index as event data. The loop below advances
  // every pending query anyway, whichever descriptor fired.
  for (std::size_t i = 0; i < queries.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, reflector_query_fd(queries[i].query), &event), 0);
  }
  // Capping the loop at 200 rounds keeps a query that never finishes from hanging the test.
  for (int round = 0; round < 200; ++round) {
    // Starts from 10 s and takes the smallest wait any pending query asks for. That way epoll_wait
    // returns in time for the next resend or timeout.
    std::uint32_t timeout = 10'000;
    bool pending = false;
    for (const auto& q : queries) {
      if (q.status != REFLECTOR_ERROR_PENDING) continue;
      pending = true;
      timeout = std::min(timeout, reflector_query_wait_ms(q.query));
    }
    if (!pending) break;
    // The return value is not used, because every pending query is advanced afterwards. Four slots
    // cover the three queries.
    epoll_event events[4];
    epoll_wait(epoll, events, 4, static_cast<int>(timeout));
    // Readable or past its deadline: advancing a query with nothing to do
    // costs nothing, so every pending one is advanced.
    for (auto& q : queries) {
      if (q.status == REFLECTOR_ERROR_PENDING) q.status = reflector_query_advance(q.query, &q.result);
    }
  }
  close(epoll);
}

TEST(LibraryNonblocking, QueriesFinishInsideOneEpollLoop) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  service_instance service;
  ASSERT_TRUE(service.wait_until_answering("192.0.2.1"));
  const udp_socket silent("192.0.2.9", 7003);
  const reflector_options options = hasty(3);
  const std::vector<reflector_endpoint> servers{endpoint_of("192.0.2.1"), endpoint_of("[2001:db8::2]"),
                                               endpoint_of("192.0.2.9:7003")};
  std::vector<in_flight> queries(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // Each start yields a query whose descriptor the loop registers. A failed start stops the test
    // before the loop runs.
    ASSERT_EQ(reflector_query_start(&servers[i], &options, &queries[i].query), REFLECTOR_OK);
  }
  run_epoll_loop(queries);

  // The two live queries are answered by the service, which reflects their own addresses. The
  // query to the silent server times out.
  EXPECT_EQ(queries[0].status, REFLECTOR_OK);
  EXPECT_EQ(text_of(queries[0].result.mapped).rfind("192.0.2.1:", 0), 0u);
  EXPECT_EQ(queries[1].status, REFLECTOR_OK);
  EXPECT_EQ(text_of(queries[1].result.mapped).rfind("[2001:db8::2]:", 0), 0u);
  EXPECT_EQ(queries[2].status, REFLECTOR_ERROR_TIMEOUT);
  // Drains everything queued at the silent socket. Three attempts must mean exactly three sends.
  int sends = 0;
  while (silent.receive(0ms)) ++sends;
  EXPECT_EQ(sends, 3) << "one send per attempt";
  for (auto& q : queries) {
    // Advancing a query that has finished must return its final status again. Each query is freed
    // only after that check.
    EXPECT_EQ(reflector_query_advance(q.query, &q.result), q.status) << "a finished query stays finished";
    reflector_query_free(q.query);
  }
  EXPECT_TRUE(service.stop_cleanly());
}

// Sends what a client must not take for the answer, then the answer.
void forge_then_answer(const udp_socket& responder, const udp_socket& impostor, const datagram& request) {
  // good is the correct reply. other_id differs from it only in one bit of the transaction id.
  const std::vector<std::uint8_t> good = service_reply_to(request);
  std::vector<std::uint8_t> other_id = good;
  other_id[transaction_id_offset] ^= 1;
  // The impostor sends the correct bytes from another address, so only the source is wrong. The
  // responder sends the wrong-id copy from the right source.
  impostor.send_to("192.0.2.1", request.from_port, good);
  responder.send_to("192.0.2.1", request.from_port, other_id);
  std::this_thread::sleep_for(50ms);  // the forgeries arrive first
  // The genuine reply comes last, from the right source and with the right id.
  responder.send_to("192.0.2.1", request.from_port, good);
}

TEST(LibraryForgeries, RepliesFromElsewhereOrForAnotherRequestAreIgnored) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  const udp_socket responder("192.0.2.1", 7000);
  const udp_socket impostor("192.0.2.9", 7000);
  const reflector_endpoint server = endpoint_of("192.0.2.1:7000");

  // On the caller's own, unconnected socket every forgery reaches the check.
  const udp_socket own("192.0.2.1");
  // The size must be sizeof the struct, or start refuses the request, as the argument test shows
  // for size 8.
  reflector_request request{};
  request.size = sizeof request;
  ASSERT_EQ(reflector_request_start(&request, &server), REFLECTOR_OK);
  // Sends the REFLECTOR_MESSAGE_SIZE bytes that start wrote into request.message.
  own.send_to("192.0.2.1", 7000, std::vector<std::uint8_t>(request.message, request.message + REFLECTOR_MESSAGE_SIZE));
  auto asked = responder.receive(5s);
  ASSERT_TRUE(asked.has_value());
  forge_then_answer(responder, impostor, *asked);
  int status = REFLECTOR_ERROR_NOT_ANSWER;
  reflector_endpoint mapped{};
  // At most three datagrams arrive: the impostor's, the wrong-id copy and the good reply. Check
  // returns NOT_ANSWER for the first two, and the loop stops on OK.
  for (int i = 0; i < 3 && status != REFLECTOR_OK; ++i) {
    const auto got = own.receive(5s);
    ASSERT_TRUE(got.has_value());
    reflector_endpoint from{};
    // Builds the sender endpoint from the received datagram's 16-byte address and port, which is
    // what check compares with the server.
    std::memcpy(from.address, got->from_address.data(), 16);
    from.port = got->from_port;
    status = reflector_request_check(&request, got->bytes.data(), got->bytes.size(), &from, &mapped);
  }
  ASSERT_EQ(status, REFLECTOR_OK);
  EXPECT_EQ(text_of(mapped), "192.0.2.1:" + std::to_string(own.local_port()));
  // Each forgery is counted exactly once, under its own reason.
  EXPECT_EQ(request.ignored.other_source, 1u);
  EXPECT_EQ(request.ignored.other_transaction, 1u);

  // The library's own socket is connected: the system drops the impostor's.
  client::pending_query query(client::endpoint{server}, client::options{1, 5000ms, 5000ms});
  asked = responder.receive(5s);
  ASSERT_TRUE(asked.has_value());
  forge_then_answer(responder, impostor, *asked);
  std::optional<client::result> answer;
  // Polls advance every 10 ms, for at most about one second.
  for (int round = 0; round < 100 && !answer; ++round) {
    std::this_thread::sleep_for(10ms);
    answer = query.advance();
  }
  ASSERT_TRUE(answer.has_value());
  // The mapped port is the one the responder saw the request come from, which is the library's own
  // socket.
  EXPECT_EQ(answer->mapped.text(), "192.0.2.1:" + std::to_string(asked->from_port));
  // Only the wrong-id copy is counted. The impostor's datagram never reaches the library, because
  // the system drops it on the connected socket.
  EXPECT_EQ(answer->ignored.other_transaction, 1u);
}

TEST(LibraryServers, EachFamilyAnswersOnceAndASilentServerHoldsNothingUp) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  service_instance service;
  ASSERT_TRUE(service.wait_until_answering("2001:db8::2"));
  const udp_socket silent("192.0.2.9", 7004);
  // The silent server is listed first, so a server that never answers must not delay the two that
  // do.
  const std::vector<reflector_endpoint> servers{endpoint_of("192.0.2.9:7004"), endpoint_of("192.0.2.1"),
                                               endpoint_of("[2001:db8::2]")};
  reflector_answers answers{};
  answers.size = sizeof answers;
  const reflector_options options = hasty(3);
  ASSERT_EQ(reflector_query_servers(servers.data(), servers.size(), &options, &answers), REFLECTOR_OK)
      << reflector_last_error();
  ASSERT_TRUE(answers.have_ipv4);
  ASSERT_TRUE(answers.have_ipv6);
  // 1213 is REFLECTOR_SERVICE_PORT, which the parse test shows as the default. Each family records
  // which server answered it.
  EXPECT_EQ(text_of(answers.ipv4.server), "192.0.2.1:1213");
  EXPECT_EQ(text_of(answers.ipv6.server), "[2001:db8::2]:1213");
  EXPECT_EQ(answers.ipv4.attempts, 1u);
  EXPECT_FALSE(answers.disagreed_ipv4);

  const reflector_endpoint only_silent = servers[0];
  // With the silent server alone, no family gets an answer and the call times out.
  EXPECT_EQ(reflector_query_servers(&only_silent, 1, &options, &answers), REFLECTOR_ERROR_TIMEOUT);
  EXPECT_TRUE(service.stop_cleanly());
}

TEST(LibraryForward, TheTargetLearnsTheRequestersAddress) {
  REFLECTOR_ENTER_NETNS_OR_SKIP(namespace_addresses);
  service_instance service;
  ASSERT_TRUE(service.wait_until_answering("192.0.2.1"));
  const udp_socket requester("192.0.2.1");
  const udp_socket target("192.0.2.9", 7005);
  const reflector_endpoint server = endpoint_of("192.0.2.1");
  const reflector_endpoint target_endpoint = endpoint_of("192.0.2.9:7005");
  // The target must pass the library's own check before a forward is built to it.
  ASSERT_TRUE(reflector_forward_target_allowed(&target_endpoint));
  reflector_request request{};
  request.size = sizeof request;
  // Builds a forward naming the target, which the requester then sends from its own socket to the
  // service.
  ASSERT_EQ(reflector_forward_start(&request, &server, &target_endpoint), REFLECTOR_OK);
  requester.send_to("192.0.2.1", REFLECTOR_SERVICE_PORT,
                    std::vector<std::uint8_t>(request.message, request.message + REFLECTOR_MESSAGE_SIZE));
  // The service relays the reply to the target, so the datagram's sender is the service.
  const auto arrived = target.receive(5s);
  ASSERT_TRUE(arrived.has_value());
  reflector_endpoint from{};
  std::memcpy(from.address, arrived->from_address.data(), 16);
  from.port = arrived->from_port;
  reflector_endpoint named{};
  // The arguments are the bytes, their source and the expected server. The read yields the
  // endpoint the reply names, which is the requester's.
  ASSERT_EQ(reflector_forward_reply_read(arrived->bytes.data(), arrived->bytes.size(), &from, &server, &named),
            REFLECTOR_OK);
  EXPECT_EQ(text_of(named), "192.0.2.1:" + std::to_string(requester.local_port()));
  EXPECT_TRUE(service.stop_cleanly());
}

}  // namespace
}  // namespace reflector::test
