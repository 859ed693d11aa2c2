// The client's pure parts: reading endpoint arguments and options, the
// dispatch of a command word, and telling a reply from a look-alike.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/reflection.h"
#include "protocol/request.h"
#include "tests/support/addresses.h"
#include "tools/common/command_line.h"
#include "tools/common/endpoint_argument.h"
#include "tools/common/forward_refusal_text.h"
#include "tools/common/json_object.h"
#include "tools/common/protocol_numbers.h"
#include "tools/common/shown_argument.h"
#include "tools/common/socket_endpoint.h"
#include "tools/common/subcommands.h"
#include "tools/common/tool_errors.h"
#include "tools/common/version.h"
#include "tools/reflect/help_text.h"
#include "tools/reflect_bench/bench_help.h"

namespace reflector::tools {
namespace {

using test::address_of;

// An input text and the host and port it must split into.
struct split_case {
  const char* text;
  const char* host;
  int port;  // -1: none given
};

// Named by its text: ctest names each case by what this prints.
void PrintTo(const split_case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SplitHostPort : public testing::TestWithParam<split_case> {};

TEST_P(SplitHostPort, Splits) {
  const host_and_port parts = split_host_port(GetParam().text);
  EXPECT_EQ(parts.host, GetParam().host);
  // An absent port is compared as -1, which no real port can be.
  EXPECT_EQ(parts.port ? *parts.port : -1, GetParam().port);
}

// Brackets are optional around an IPv6 host without a port, an unbracketed IPv6 text is all host,
// and ":5000" yields an empty host with a port.
INSTANTIATE_TEST_SUITE_P(
    Forms, SplitHostPort,
    testing::Values(split_case{"reflector.example", "reflector.example", -1},
                    split_case{"reflector.example:5000", "reflector.example", 5000},
                    split_case{"192.0.2.1:65535", "192.0.2.1", 65535},
                    split_case{"2001:db8::1", "2001:db8::1", -1},
                    split_case{"[2001:db8::1]", "2001:db8::1", -1},
                    split_case{"[2001:db8::1]:1", "2001:db8::1", 1},
                    split_case{"[::ffff:192.0.2.1]:1213", "::ffff:192.0.2.1", 1213},
                    split_case{":5000", "", 5000}));

class SplitHostPortRejects : public testing::TestWithParam<const char*> {};

TEST_P(SplitHostPortRejects, WithUsageError) {
  EXPECT_THROW(split_host_port(GetParam()), usage_error);
}

// Refused: empty text, an empty or zero port, ports past 65535 or past any integer, signs,
// trailing letters, an unclosed or empty bracket, a missing colon after the bracket, and an empty
// port after it.
INSTANTIATE_TEST_SUITE_P(Malformed, SplitHostPortRejects,
                         testing::Values("", "host:", "host:0", "host:65536", "host:99999999999",
                                         "host:-1", "host:+5", "host:12a", "[2001:db8::1",
                                         "[]:5", "[2001:db8::1]5", "[2001:db8::1]:"));

// The default port fills in a missing one, and without a default a missing port is a usage error.
TEST(ResolveEndpoint, DefaultPortAndFamilies) {
  EXPECT_EQ(resolve_endpoint("192.0.2.1", service_port, address_family::any, "server").text(),
            "192.0.2.1:" + std::to_string(service_port));
  EXPECT_EQ(resolve_endpoint("[2001:db8::1]:7", service_port, address_family::ipv6, "server").text(),
            "[2001:db8::1]:7");
  EXPECT_THROW(resolve_endpoint("192.0.2.1", std::nullopt, address_family::any, "target"),
               usage_error);
  // An empty host is refused for a server, but with the trailing true it becomes the IPv4 wildcard
  // 0.0.0.0.
  EXPECT_THROW(resolve_endpoint(":7", service_port, address_family::any, "server"), usage_error);
  EXPECT_EQ(resolve_endpoint(":7", std::nullopt, address_family::ipv4, "listen", true).text(),
            "0.0.0.0:7");
}

TEST(SocketEndpoint, IPv4AndItsMappedFormAreOneEndpoint) {
  // The same 16 bytes from address_of must come back from wire() after passing through an AF_INET
  // endpoint, so both forms name one endpoint.
  const wire_endpoint mapped{port_bytes(40000), address_of("203.0.113.5")};
  const socket_endpoint v4 = socket_endpoint::from_wire(mapped);
  EXPECT_EQ(v4.family(), AF_INET);
  EXPECT_EQ(v4.text(), "203.0.113.5:40000");
  EXPECT_EQ(v4.wire(), mapped);
  // An IPv6 endpoint round-trips unchanged and is shown bracketed.
  const wire_endpoint v6{port_bytes(1), address_of("2001:db8::5")};
  EXPECT_EQ(socket_endpoint::from_wire(v6).text(), "[2001:db8::5]:1");
  EXPECT_EQ(socket_endpoint::from_wire(v6).wire(), v6);
}

// What a command reads from its line: options in either form and in any
// place, the last of a repeated option, "--" ending the options.
struct read_line {
  std::string server;
  unsigned tries = 3;
  std::optional<double> timeout;
  bool json = false;
  address_family family = address_family::any;
};

// The test command takes --tries as a count from 1 to 100, --timeout in seconds from 0.001 to 60,
// --json, the family options and one SERVER. parse returning false (help or version) would fail
// here.
read_line read_command_line(const std::vector<std::string>& args) {
  read_line got;
  command_line line("reflect test", "Usage: reflect test\n");
  line.add_count("--tries", got.tries, 1, 100);
  line.add_seconds("--timeout", got.timeout, 0.001, 60);
  line.add_flag("--json", got.json);
  line.add_family(got.family);
  line.add_positional("SERVER", got.server);
  EXPECT_TRUE(line.parse(args));
  return got;
}

TEST(CommandLine, ReadsOptionsInEitherFormAndStopsAtDoubleDash) {
  // Both "--tries=4" and "--timeout 0.2" forms are read, and options may come after SERVER.
  const read_line got = read_command_line({"--tries=4", "a", "--timeout", "0.2", "--json", "-6"});
  EXPECT_EQ(got.server, "a");
  EXPECT_EQ(got.tries, 4u);
  EXPECT_EQ(got.timeout, 0.2);
  EXPECT_TRUE(got.json);
  EXPECT_EQ(got.family, address_family::ipv6);
  // The last of the repeated --tries wins (5), and after "--" even "--tries" is taken as SERVER.
  EXPECT_EQ(read_command_line({"--tries", "2", "x", "--tries", "5"}).tries, 5u);
  EXPECT_EQ(read_command_line({"--", "--tries"}).server, "--tries");
  // An option never given leaves its optional empty.
  EXPECT_FALSE(read_command_line({"x"}).timeout.has_value());
}

// Each mistake is one usage_error line naming what was wrong.
TEST(CommandLine, RejectsWhatItCannotTakeNamingIt) {
  // Messages are matched as substrings, so some rows check only a prefix. For example, "-1" need
  // only name --tries.
  const std::pair<std::vector<std::string>, std::string> mistakes[] = {
      {{"--bogus", "x"}, "unknown option '--bogus'"},
      {{"x", "y"}, "unexpected argument 'y': expected SERVER"},
      {{}, "missing argument: expected SERVER"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"x", "--tries"}, "option --tries needs a value"},
      {{"x", "--tries", "0"}, "--tries: must be from 1 to 100, not 0"},
      {{"x", "--tries", "12x"}, "--tries: must be a whole number from 1 to 100, not '12x'"},
      {{"x", "--tries", "-1"}, "--tries"},
      {{"x", "--tries", "18446744073709551616"}, "--tries: must be a whole number"},
      {{"x", "--timeout", "nan"}, "--timeout: must be a number from 0.001 to 60 seconds, not 'nan'"},
      {{"x", "--timeout", "inf"}, "--timeout: must be a number"},
      {{"x", "--timeout", "1e400"}, "--timeout: must be a number"},
      {{"x", "--timeout", "61"}, "--timeout: must be from 0.001 to 60 seconds, not 61"},
      {{"x", "-4", "-6"}, "-4 and -6 exclude each other"},
      {{"x", std::string("--a\nb")}, "unknown option '--a\\nb'"},
  };
  // Every row must throw usage_error. A row that parses fails the test, and the message must
  // contain its expected text and no newline.
  for (const auto& [args, message] : mistakes) {
    try {
      read_command_line(args);
      ADD_FAILURE() << "accepted: " << testing::PrintToString(args);
    } catch (const usage_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(message), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

// With no positional registered, a stray argument gets its own message saying only options are
// taken.
TEST(CommandLine, ALineOfOptionsOnlySaysSoOfAnArgument) {
  command_line line("reflect-stats", "Usage: reflect-stats\n");
  bool json = false;
  line.add_flag("--json", json);
  try {
    line.parse({"bogus"});
    ADD_FAILURE() << "accepted an argument";
  } catch (const usage_error& error) {
    EXPECT_STREQ(error.what(), "unexpected argument 'bogus': only options are taken");
  }
}

// Help and version make parse return false after printing. Help is honoured even after an unknown
// option, and the version line reads "reflect " plus the project version although this line is
// named "reflect test".
TEST(CommandLine, HelpAndVersionAreAnsweredNotRead) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"x", "-h"}, {"--version"}, {"--bogus", "--help"}}) {
    testing::internal::CaptureStdout();
    command_line line("reflect test", "Usage: reflect test\n");
    std::string server;
    line.add_positional("SERVER", server);
    EXPECT_FALSE(line.parse(args)) << testing::PrintToString(args);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (args.back() == "--version") {
      EXPECT_EQ(printed, "reflect " + project_version() + "\n");
    } else {
      EXPECT_EQ(printed, "Usage: reflect test\n");
    }
  }
}

// The dispatcher's answers, as a tool with these commands gives them: the
// command's own status, or one line on stderr naming the tool (and the
// command, once known) with the status the tool gives that failure.
int echo_count(const std::vector<std::string>& args) { return static_cast<int>(args.size()) + 10; }
// The newline in this message checks that the dispatcher escapes it on stderr.
int refuse(const std::vector<std::string>&) { throw usage_error("bad\nline"); }
// Any failure other than a usage error maps to the no-answer status.
int go_silent(const std::vector<std::string>&) { throw no_answer("nothing came"); }

constexpr subcommand test_commands[] = {{"echo", echo_count}, {"refuse", refuse}, {"silent", go_silent}};

// The rows below expect exit_bad_input as 1 and exit_no_answer as 2.
int test_failure_status(const std::exception& error) {
  return dynamic_cast<const usage_error*>(&error) ? exit_bad_input : exit_no_answer;
}

struct dispatch_case {
  std::vector<std::string> args;
  int status;
  const char* err;
};

// echo returns its argument count plus 10, so 10 for "echo" alone and 12 for "echo a --b". This
// shows a command gets only the words after its own name, options included.
TEST(Subcommands, DispatchesAndReportsFailuresInOneLine) {
  const subcommand_tool tool{"t", "Usage: t COMMAND\n", test_commands, test_failure_status};
  for (const auto& c : std::vector<dispatch_case>{
           {{}, 1, "t: missing command: echo, refuse or silent (see t --help)\n"},
           {{"echo"}, 10, ""},
           {{"echo", "a", "--b"}, 12, ""},
           {{"refuse"}, 1, "t refuse: bad\\nline\n"},
           {{"silent"}, 2, "t silent: nothing came\n"},
           {{"bogus", "echo"}, 1, "t: unknown command 'bogus' (see t --help)\n"},
           {{"-x"}, 1, "t: unknown option '-x'\n"},
           {{"--", "bogus"}, 1, "t: unknown command 'bogus' (see t --help)\n"},
           {{"--help", "bogus"}, 0, ""}}) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_subcommand(tool, c.args), c.status) << testing::PrintToString(c.args);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << testing::PrintToString(c.args);
    // Only a zero status, which here comes only from --help, puts the usage text on stdout.
    EXPECT_EQ(printed, c.status == 0 ? "Usage: t COMMAND\n" : "") << testing::PrintToString(c.args);
  }
}

// User text in messages: control characters escaped, long text cut with
// its length named, so that an error stays one readable line.
TEST(ShownArgument, EscapesAndShortens) {
  // Quoting adds single quotes. Escaping shows a newline and a tab by their letters and other
  // control bytes, 0x7f included, in \x form.
  EXPECT_EQ(quoted_argument("host.example"), "'host.example'");
  EXPECT_EQ(shown_argument("a\nb\tc\x01\x7f"), "a\\nb\\tc\\x01\\x7f");
  const std::string long_text(5000, 'a');
  // A 5000-character text comes out under 100 characters with its length named, while 80
  // characters pass unchanged.
  const std::string shown = shown_argument(long_text);
  EXPECT_LT(shown.size(), 100u);
  EXPECT_NE(shown.find("(5000 characters)"), std::string::npos) << shown;
  EXPECT_EQ(shown_argument(std::string(80, 'b')), std::string(80, 'b'));
  EXPECT_EQ(one_line("x\ny"), "x\\ny");
}

// The warning names the one rule a refused target breaks.
TEST(ForwardRefusal, NamesTheRuleThatApplies) {
  // No default port is given, so each target carries its own port.
  const auto message_for = [](const char* text) {
    return forward_refusal_message(resolve_endpoint(text, std::nullopt, address_family::any, "t"));
  };
  // A public address at port 5000 breaks no rule, so no message comes back.
  EXPECT_FALSE(message_for("192.0.2.7:5000").has_value());
  // Each refused target is paired with the words its message must contain.
  const std::pair<const char*, const char*> refused[] = {
      {"192.0.2.7:80", "its port is below 1024"},
      {"127.0.0.1:5000", "loopback"},
      {"[fd00::1]:5000", "private"},
      {"[fe80::1]:5000", "link-local"},
      {"224.0.0.1:5000", "multicast"},
      {"0.0.0.0:5000", "unspecified"},
      {"255.255.255.255:5000", "broadcast"},
  };
  for (const auto& [target, rule] : refused) {
    const auto message = message_for(target);
    ASSERT_TRUE(message.has_value()) << target;
    EXPECT_NE(message->find(rule), std::string::npos) << *message;
    // The message must name no other rule. A word found inside the expected rule text, as "port"
    // in "its port is below 1024", is exempt.
    for (const char* other : {"loopback", "private", "link-local", "multicast", "unspecified",
                              "broadcast", "port"}) {
      if (std::string(rule).find(other) == std::string::npos) {
        EXPECT_EQ(message->find(other), std::string::npos) << *message;
      }
    }
  }
}

TEST(JsonObject, EscapesStrings) {
  json_object out;
  out.add_string("k", "a\"b\\c\n\x01").add_number("n", 1.0 / 0.0).add_bool("b", true);
  EXPECT_EQ(out.text(), R"({"k":"a\"b\\c\n\u0001","n":null,"b":true})");
}

// A request written by write_request, answered by the service's own
// handler, is recognised; each single difference makes it a stranger.
class Answers : public testing::Test {
 protected:
  // A QUERY request with transaction id bytes 0x30+i and prefix 1 to 4 is copied into reply, then
  // handled in place there as if from 192.0.2.1. drop must come back false, so the handler
  // answered.
  void SetUp() override {
    request_key key;
    for (std::size_t i = 0; i < key.transaction_id.size(); ++i) key.transaction_id[i] = 0x30 + i;
    key.prefix = {1, 2, 3, 4};
    write_request(request.data(), QUERY, key);
    reply = request;
    std::array<std::uint8_t, 16> address = address_of("192.0.2.1");
    std::uint16_t port = 0x409c;
    bool drop = true;
    const std::uint32_t length = header_size;
    handle_message(address, port, reply.data(), length, drop);
    ASSERT_FALSE(drop);
  }
  std::array<std::uint8_t, header_size> request{};
  std::array<std::uint8_t, header_size> reply{};
};

TEST_F(Answers, TheHandlersReply) {
  EXPECT_TRUE(answers(request.data(), request.size(), reply.data(), reply.size()));
}

TEST_F(Answers, NotWhenAnyKeyByteOrTheTypeDiffers) {
  // Flipping the low bit at any of these offsets must make the reply unrecognised.
  for (const std::size_t offset : {0, 3, 4, 7, 8, 19, 20, 21}) {
    auto changed = reply;
    changed[offset] ^= 0x01;
    EXPECT_FALSE(answers(request.data(), request.size(), changed.data(), changed.size()))
        << "byte " << offset;
  }
  // A reply one byte short is refused, and so is the request itself, since an answer differs from
  // its request.
  EXPECT_FALSE(answers(request.data(), request.size(), reply.data(), reply.size() - 1));
  EXPECT_FALSE(answers(request.data(), request.size(), request.data(), request.size()))
      << "a request is no reply to itself";
}

TEST(WriteRequest, ForwardCarriesTheTargetInTheRequestsKey) {
  request_key key;
  // The target is written into the forward request, and decode_endpoint must read back the same
  // endpoint from the message.
  key.transaction_id = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xff, 0xee};
  const wire_endpoint target{port_bytes(5000), address_of("2001:db8::1")};
  std::array<std::uint8_t, header_size> message{};
  write_request(message.data(), FORWARD, key, target);
  EXPECT_EQ(read_type(message.data()), FORWARD);
  EXPECT_TRUE(has_magic(message.data()));
  EXPECT_EQ(decode_endpoint(message.data()), target);
}

// The tools' texts take the protocol's numbers from the protocol module.
TEST(ProtocolNumbers, FillsEachPlaceholderAndKeepsAllOtherText) {
  const std::string port = std::to_string(service_port);
  struct fill_case {
    std::string_view text;
    std::string filled;
  };
  // Known placeholders are filled, a repeated one each time. An unclosed brace, an unknown name,
  // empty braces and empty text are left as they are.
  for (const fill_case& c :
       {fill_case{"UDP port {service_port}.", "UDP port " + port + "."},
        fill_case{"{header_size} to {longest_request}",
                  std::to_string(header_size) + " to " + std::to_string(longest_request)},
        fill_case{"below {lowest_forward_port}", "below " + std::to_string(lowest_forward_port)},
        fill_case{"{service_port}{service_port}", port + port},
        fill_case{"{service_port", "{service_port"}, fill_case{"{other} {}", "{other} {}"},
        fill_case{"", ""}}) {
    EXPECT_EQ(with_protocol_numbers(c.text), c.filled) << c.text;
  }
}

// Every help text is whole, and each names the service's port (as the
// default port of SERVER, or as the port replies come from).
TEST(HelpText, NamesTheServicePortAndLeavesNoPlaceholder) {
  // No brace of either kind may remain, and each text must contain the service port.
  const std::pair<const char*, const std::string*> texts[] = {
      {"reflect", &reflect_help}, {"query", &query_help}, {"forward", &forward_help},
      {"listen", &listen_help},   {"nat", &nat_help}};
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(text->find_first_of("{}"), std::string::npos) << name;
    EXPECT_NE(text->find(std::to_string(service_port)), std::string::npos) << name;
  }
  // The forward help must also state the lowest port a forward may target.
  EXPECT_NE(forward_help.find("below " + std::to_string(lowest_forward_port)), std::string::npos);
}

// Lines as a terminal shows them: none runs past 79 columns once the
// protocol's numbers are filled in.
TEST(HelpText, FitsEightyColumns) {
  // bench_help is measured too. Lengths count bytes from a line's start to its newline, so a last
  // line without a newline is not checked.
  for (const std::string* text :
       {&reflect_help, &query_help, &forward_help, &listen_help, &nat_help, &bench_help}) {
    std::size_t start = 0;
    // Each pass measures one line, then starts the next just past its newline.
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(end - start, 79u) << text->substr(start, end - start);
    }
  }
}

}  // namespace
}  // namespace reflector::tools
