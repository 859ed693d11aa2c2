// The library's parts that need no network: endpoints as text, the retry
// schedule, the judgement of datagrams against a request, and the C
// interface's answer to bad arguments.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/endpoint_encoding.h"
#include "protocol/message_layout.h"
#include "reflector/reflector.h"

namespace reflector::test {
namespace {

// Formats and expects OK, so every formatted comparison also checks the status.
std::string text_of(const reflector_endpoint& endpoint) {
  char text[REFLECTOR_ENDPOINT_TEXT_SIZE];
  EXPECT_EQ(reflector_endpoint_format(&endpoint, text, sizeof text), REFLECTOR_OK);
  return text;
}

// Parses with REFLECTOR_SERVICE_PORT as the default port and expects success.
reflector_endpoint parsed(const char* text) {
  reflector_endpoint endpoint{};
  EXPECT_EQ(reflector_endpoint_parse(text, REFLECTOR_SERVICE_PORT, &endpoint), REFLECTOR_OK) << text;
  return endpoint;
}

TEST(LibraryEndpoint, ReadsAndWritesNumericText) {
  struct row {
    const char* text;
    int status;
    const char* formatted;  // when read
  };
  // Rows that succeed show the rules. A missing port becomes 1213, IPv6 is bracketed on output,
  // and a v4-mapped IPv6 address prints as plain IPv4. The rest show that ports 0 and 65536, a
  // bare colon, an unclosed or trailing bracket, names and bad octets are all refused.
  const row rows[] = {
      {"192.0.2.1", REFLECTOR_OK, "192.0.2.1:1213"},
      {"192.0.2.1:5000", REFLECTOR_OK, "192.0.2.1:5000"},
      {"2001:db8::1", REFLECTOR_OK, "[2001:db8::1]:1213"},
      {"[2001:db8::1]:65535", REFLECTOR_OK, "[2001:db8::1]:65535"},
      {"[::ffff:192.0.2.7]:9", REFLECTOR_OK, "192.0.2.7:9"},
      {"192.0.2.1:0", REFLECTOR_ERROR_NAME, nullptr},
      {"192.0.2.1:65536", REFLECTOR_ERROR_NAME, nullptr},
      {"192.0.2.1:", REFLECTOR_ERROR_NAME, nullptr},
      {"[2001:db8::1", REFLECTOR_ERROR_NAME, nullptr},
      {"[2001:db8::1]x", REFLECTOR_ERROR_NAME, nullptr},
      {"example.invalid", REFLECTOR_ERROR_NAME, nullptr},  // a name is not numeric
      {"", REFLECTOR_ERROR_NAME, nullptr},
      {"192.0.2.300", REFLECTOR_ERROR_NAME, nullptr},
  };
  for (const auto& r : rows) {
    reflector_endpoint endpoint{};
    // Each row must give its status. For a failure, the last error message must contain the input.
    ASSERT_EQ(reflector_endpoint_parse(r.text, REFLECTOR_SERVICE_PORT, &endpoint), r.status) << r.text;
    if (r.status == REFLECTOR_OK) {
      EXPECT_EQ(text_of(endpoint), r.formatted);
    } else {
      EXPECT_NE(std::string(reflector_last_error()).find(r.text), std::string::npos)
          << "the message names the input: " << reflector_last_error();
    }
  }
  // "[2001:db8::1]:5000" needs 19 characters, so an 8-byte buffer gets BUFFER. The buffer is left
  // as an empty string, not a truncated address.
  const reflector_endpoint v6 = parsed("[2001:db8::1]:5000");
  char short_text[8];
  EXPECT_EQ(reflector_endpoint_format(&v6, short_text, sizeof short_text), REFLECTOR_ERROR_BUFFER);
  EXPECT_STREQ(short_text, "");
}

TEST(LibraryEndpoint, SockaddrsRoundTripAndRefuseWhatTheyCannotHold) {
  const reflector_endpoint v4 = parsed("192.0.2.1:5000");
  const reflector_endpoint v6 = parsed("[2001:db8::1]:5000");
  // Covers v4 written as AF_INET, v4 written as AF_INET6, and v6 as AF_INET6. Each must read back
  // to the same text, so v4 put into an AF_INET6 sockaddr still comes back as v4.
  for (const auto& [endpoint, family] : {std::pair{v4, AF_INET}, {v4, AF_INET6}, {v6, AF_INET6}}) {
    sockaddr_storage address;
    socklen_t length = 0;
    ASSERT_EQ(reflector_endpoint_to_sockaddr(&endpoint, family, &address, &length), REFLECTOR_OK);
    reflector_endpoint back{};
    ASSERT_EQ(reflector_endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&address), length, &back), REFLECTOR_OK);
    EXPECT_EQ(text_of(back), text_of(endpoint));
  }
  sockaddr_storage address;
  socklen_t length = 0;
  // An IPv6 endpoint cannot be held in a sockaddr_in, so the call refuses it.
  EXPECT_EQ(reflector_endpoint_to_sockaddr(&v6, AF_INET, &address, &length), REFLECTOR_ERROR_FAMILY);
  reflector_endpoint back{};
  // A length of 4 is shorter than any family's sockaddr, so the call must refuse before it reads
  // any address fields.
  EXPECT_EQ(reflector_endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&address), 4, &back), REFLECTOR_ERROR_FAMILY)
      << "a sockaddr cut short is not read past its length";
}

TEST(LibraryRetry, WaitsDoubleUpToTheLongestAndEndAfterTheLast) {
  reflector_options options;
  reflector_options_init(&options);
  EXPECT_EQ(options.attempts, 3u);
  // With nullptr options the defaults apply. The waits are 500, then 1000, then 2000 ms, doubling
  // from 500, and 0 after the third and last attempt.
  const std::vector<std::uint32_t> defaults{500, 1000, 2000, 0};
  for (std::uint32_t attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_EQ(reflector_retry_wait_ms(nullptr, attempt), defaults[attempt - 1]) << attempt;
  }
  options.attempts = 40;
  options.first_wait_ms = 3000;
  options.longest_wait_ms = 10000;
  // Attempt 3 would wait 3000 × 4 = 12000 ms, which is capped at longest_wait_ms of 10000.
  EXPECT_EQ(reflector_retry_wait_ms(&options, 3), 10000u);
  // Attempt 40 would be 3000 × 2^39, far past 32 bits, yet it still comes back as the 10000 ms
  // cap.
  EXPECT_EQ(reflector_retry_wait_ms(&options, 40), 10000u) << "no overflow after many doublings";
  // Attempt numbers start at 1, so attempt 0 gets no wait.
  EXPECT_EQ(reflector_retry_wait_ms(&options, 0), 0u);
  options.size = 4;  // a caller that never set it
  // An options struct whose size is too small yields 0, the same as no attempt.
  EXPECT_EQ(reflector_retry_wait_ms(&options, 1), 0u);
}

// The answer the service would send to request from the sender at mapped.
std::array<std::uint8_t, header_size> answer_to(const std::uint8_t* request, std::uint16_t reply_type,
                                                const reflector_endpoint& mapped) {
  // Copying the request header keeps its prefix and transaction id. The reply then differs only in
  // its type and the encoded endpoint, and has the same length.
  std::array<std::uint8_t, header_size> reply;
  std::memcpy(reply.data(), request, header_size);
  write_type(reply.data(), reply_type);
  wire_endpoint wire;
  wire.port = port_bytes(mapped.port);
  std::memcpy(wire.address.data(), mapped.address, 16);
  encode_endpoint(reply.data(), wire);
  return reply;
}

TEST(LibraryRequest, TakesOnlyTheAnswerAndCountsEverythingElse) {
  const reflector_endpoint server = parsed("192.0.2.1");
  const reflector_endpoint mapped = parsed("198.51.100.7:40000");
  reflector_request request{};
  request.size = sizeof request;
  ASSERT_EQ(reflector_request_start(&request, &server), REFLECTOR_OK);
  EXPECT_EQ(read_type(request.message), QUERY);
  const auto answer = answer_to(request.message, QUERY_REPLY, mapped);

  // other_id flips a bit 11 bytes into the transaction id, and other_prefix flips the top bit of
  // byte 0. Both are counted as another transaction.
  auto other_id = answer;
  other_id[transaction_id_offset + 11] ^= 1;
  auto other_prefix = answer;
  other_prefix[0] ^= 0x80;
  const auto forward_reply = answer_to(request.message, FORWARD_REPLY, mapped);
  // An otherwise correct answer with one extra byte, which exercises the length rule on its own.
  std::vector<std::uint8_t> longer(answer.begin(), answer.end());
  longer.push_back(0);
  struct row {
    const char* what;
    const std::uint8_t* bytes;
    std::size_t length;
    reflector_endpoint from;
    // A pointer to a member lets each row name the counter it must increment.
    std::uint64_t reflector_ignored::*count;
  };
  const row rows[] = {
      {"the request itself", request.message, header_size, server, &reflector_ignored::not_reply},
      {"cut short", answer.data(), header_size - 1, server, &reflector_ignored::not_reply},
      {"a forward reply", forward_reply.data(), header_size, server, &reflector_ignored::not_reply},
      {"from another address", answer.data(), header_size, parsed("192.0.2.2"), &reflector_ignored::other_source},
      {"from another port", answer.data(), header_size, parsed("192.0.2.1:1214"), &reflector_ignored::other_source},
      {"another transaction id", other_id.data(), header_size, server, &reflector_ignored::other_transaction},
      {"another prefix", other_prefix.data(), header_size, server, &reflector_ignored::other_transaction},
      {"another length", longer.data(), longer.size(), server, &reflector_ignored::other_length},
  };
  // Every row must be refused, must add exactly one to its own counter, and must leave answered
  // false.
  for (const auto& r : rows) {
    const std::uint64_t before = request.ignored.*r.count;
    reflector_endpoint carried{};
    EXPECT_EQ(reflector_request_check(&request, r.bytes, r.length, &r.from, &carried), REFLECTOR_ERROR_NOT_ANSWER)
        << r.what;
    EXPECT_EQ(request.ignored.*r.count, before + 1) << r.what;
    EXPECT_FALSE(request.answered) << r.what;
  }
  reflector_endpoint carried{};
  // Only the genuine answer from the server, with its own id and length, is taken. check writes
  // the mapped endpoint it carries.
  ASSERT_EQ(reflector_request_check(&request, answer.data(), answer.size(), &server, &carried), REFLECTOR_OK);
  EXPECT_EQ(text_of(carried), "198.51.100.7:40000");
  // The same answer a second time is refused and counted as late, not as another transaction.
  EXPECT_EQ(reflector_request_check(&request, answer.data(), answer.size(), &server, &carried),
            REFLECTOR_ERROR_NOT_ANSWER);
  EXPECT_EQ(request.ignored.late, 1u) << "a second answer, as to an earlier attempt, is late";
}

TEST(LibraryRequest, ForwardNamesItsTargetAndItsReplyNamesTheRequester) {
  const reflector_endpoint server = parsed("192.0.2.1");
  const reflector_endpoint target = parsed("[2001:db8::9]:5000");
  const reflector_endpoint requester = parsed("203.0.113.5:41000");
  reflector_request request{};
  request.size = sizeof request;
  // forward_start encodes the target into the message. The test decodes it back to port 5000 and
  // the target's 16 bytes.
  ASSERT_EQ(reflector_forward_start(&request, &server, &target), REFLECTOR_OK);
  const wire_endpoint named = decode_endpoint(request.message);
  EXPECT_EQ(port_number(named), 5000);
  EXPECT_EQ(std::memcmp(named.address.data(), target.address, 16), 0);

  const auto reply = answer_to(request.message, FORWARD_REPLY, requester);
  reflector_endpoint read{};
  // The arguments are the bytes, their length, the source, the expected server and the output.
  // Here the source matches the server.
  ASSERT_EQ(reflector_forward_reply_read(reply.data(), reply.size(), &server, &server, &read), REFLECTOR_OK);
  EXPECT_EQ(text_of(read), "203.0.113.5:41000");
  // Passing nullptr as the expected server is also accepted.
  ASSERT_EQ(reflector_forward_reply_read(reply.data(), reply.size(), &server, nullptr, &read), REFLECTOR_OK);
  const reflector_endpoint elsewhere = parsed("192.0.2.2");
  // A reply whose source is not the expected server is refused.
  EXPECT_EQ(reflector_forward_reply_read(reply.data(), reply.size(), &elsewhere, &server, &read),
            REFLECTOR_ERROR_NOT_ANSWER);
  // The FORWARD request itself is not a reply of any kind.
  EXPECT_EQ(reflector_forward_reply_read(request.message, header_size, &server, nullptr, &read),
            REFLECTOR_ERROR_NOT_ANSWER) << "a FORWARD is no reply";
  // request_check also accepts a FORWARD_REPLY for the forward it sent.
  EXPECT_EQ(reflector_request_check(&request, reply.data(), reply.size(), &server, &read), REFLECTOR_OK)
      << "a target that knows the request checks the reply with it";
}

// Every entry point given nulls, zero sizes and out-of-range values returns
// an error with a message, and crashes nothing.
TEST(LibraryArguments, BadArgumentsAreErrorsNotCrashes) {
  const reflector_endpoint server = parsed("192.0.2.1");
  // small_request and small_result have sizes that are too small (8 and 0). no_attempts asks for
  // zero attempts.
  reflector_request small_request{};
  small_request.size = 8;
  reflector_result small_result{};
  reflector_options no_attempts;
  reflector_options_init(&no_attempts);
  no_attempts.attempts = 0;
  reflector_result result{};
  result.size = sizeof result;
  reflector_query* query = nullptr;
  reflector_endpoint out{};
  std::size_t count = 0;
  // Each call runs while the vector is built, in list order, and only its status is kept.
  const std::vector<std::pair<const char*, int>> calls{
      {"parse null", reflector_endpoint_parse(nullptr, 1213, &out)},
      {"parse into null", reflector_endpoint_parse("192.0.2.1", 1213, nullptr)},
      {"resolve no room", reflector_endpoint_resolve("192.0.2.1", 1213, AF_UNSPEC, &out, 0, &count)},
      {"resolve bad family", reflector_endpoint_resolve("192.0.2.1", 1213, 12345, &out, 1, &count)},
      {"resolve v4 as v6", reflector_endpoint_resolve("192.0.2.1", 1213, AF_INET6, &out, 1, &count)},
      {"start unsized", reflector_request_start(&small_request, &server)},
      {"start null", reflector_request_start(nullptr, &server)},
      {"forward no target", reflector_forward_start(&small_request, &server, nullptr)},
      {"check null", reflector_request_check(nullptr, "x", 1, &server, &out)},
      {"query unsized result", reflector_query_endpoint(&server, nullptr, &small_result)},
      {"query no attempts", reflector_query_endpoint(&server, &no_attempts, &result)},
      {"query null server", reflector_query_endpoint(nullptr, nullptr, &result)},
      {"query bad name", reflector_query_name("no such host.invalid:x", AF_UNSPEC, nullptr, &result)},
      {"query bad socket", reflector_query_on_socket(-1, &server, nullptr, &result)},
      {"servers none", reflector_query_servers(&server, 0, nullptr, nullptr)},
      {"start null", reflector_query_start(nullptr, nullptr, &query)},
      {"advance null", reflector_query_advance(nullptr, &result)},
      {"nat null", reflector_nat_observe(&server, nullptr, nullptr, nullptr)},
      {"nat same address", [&] {
         reflector_nat_report report{};
         report.size = sizeof report;
         const reflector_endpoint same = parsed("192.0.2.1:5000");
         return reflector_nat_observe(&server, &same, nullptr, &report);
       }()},
  };
  // Every error status is negative. Each call must fail without crashing.
  for (const auto& [what, status] : calls) {
    EXPECT_LT(status, 0) << what;
  }
  // A failed query_start leaves the output pointer null.
  EXPECT_EQ(query, nullptr);
  // Freeing null must be harmless, and a null query has no descriptor, so the result is -1.
  reflector_query_free(nullptr);
  EXPECT_EQ(reflector_query_fd(nullptr), -1);
  // An unknown status still gets a non-empty text.
  EXPECT_STRNE(reflector_status_text(12345), "");
  EXPECT_STREQ(reflector_version(), REFLECTOR_LIBRARY_VERSION);
}

}  // namespace
}  // namespace reflector::test
