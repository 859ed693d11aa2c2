// Bad input to either tool: one line on stderr that names the problem, exit
// status 1, never a crash or a hang; trouble on the way to an answer reads
// the same way with exit status 2. And --help everywhere.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/network_namespace.h"
#include "tests/tools/name_service.h"
#include "tests/tools/tool_run.h"

namespace reflector::test {
namespace {

// Runs the built reflect and reflect bench programs and checks how they exit. Each bad_input row
// is run through BadInput. The test body enters a network namespace and switches to the name
// service the row asks for. It then runs the tool with a time limit and requires the row's status,
// an empty stdout, and a stderr that is exactly one newline-ended line containing the row's named
// text. Help and Version cases are run without a namespace. They require status 0, the usage or
// version text on stdout and nothing on stderr.
struct bad_input {
  const char* name;
  const char* tool;  // REFLECT_PATH or REFLECT_BENCH_PATH
  std::vector<std::string> args;
  const char* named;  // what the message must mention
  int status = 1;
  name_service names = name_service::host_table_only;
};

const bad_input bad_inputs[] = {
    {"no_command", REFLECT_PATH, {}, "missing command"},
    {"unknown_top_level_option", REFLECT_PATH, {"--fast"}, "unknown option '--fast'"},
    {"unknown_command", REFLECT_PATH, {"frobnicate"}, "frobnicate"},
    {"query_missing_server", REFLECT_PATH, {"query"}, "SERVER"},
    {"query_extra_argument", REFLECT_PATH, {"query", "192.0.2.1", "192.0.2.2"}, "192.0.2.2"},
    {"query_unknown_host", REFLECT_PATH, {"query", "no-such-host.invalid"}, "no-such-host.invalid"},
    {"query_port_zero", REFLECT_PATH, {"query", "192.0.2.1:0"}, "port 0"},
    {"query_port_too_big", REFLECT_PATH, {"query", "192.0.2.1:65536"}, "65536"},
    {"query_port_not_a_number", REFLECT_PATH, {"query", "192.0.2.1:http"}, "http"},
    {"query_empty_port", REFLECT_PATH, {"query", "192.0.2.1:"}, "missing port"},
    {"query_unclosed_bracket", REFLECT_PATH, {"query", "[2001:db8::1"}, "]"},
    {"query_junk_after_bracket", REFLECT_PATH, {"query", "[2001:db8::1]x"}, "x"},
    {"query_empty_host", REFLECT_PATH, {"query", ":1213"}, "missing host"},
    {"query_v6_literal_with_dash4", REFLECT_PATH, {"query", "-4", "2001:db8::1"}, "IPv6"},
    {"query_v4_literal_with_dash6", REFLECT_PATH, {"query", "-6", "192.0.2.1"}, "IPv4"},
    {"query_both_families", REFLECT_PATH, {"query", "-4", "-6", "192.0.2.1"}, "-4"},
    {"query_zero_tries", REFLECT_PATH, {"query", "--tries", "0", "192.0.2.1"}, "--tries"},
    {"query_negative_timeout", REFLECT_PATH, {"query", "--timeout", "-1", "192.0.2.1"}, "--timeout"},
    {"query_timeout_not_a_number", REFLECT_PATH, {"query", "--timeout", "soon", "192.0.2.1"}, "soon"},
    {"query_option_without_value", REFLECT_PATH, {"query", "192.0.2.1", "--tries"}, "--tries"},
    {"query_unknown_option", REFLECT_PATH, {"query", "--fast", "192.0.2.1"}, "--fast"},
    {"forward_missing_target", REFLECT_PATH, {"forward", "192.0.2.1"}, "TARGET"},
    {"forward_target_without_port", REFLECT_PATH, {"forward", "192.0.2.1", "192.0.2.7"}, "missing port"},
    {"forward_bare_ipv6_target", REFLECT_PATH, {"forward", "192.0.2.1", "2001:db8::3:1213"}, "brackets"},
    {"query_long_argument", REFLECT_PATH, {"query", std::string(5000, 'a')}, "(5000 characters)"},
    {"query_newline_in_argument", REFLECT_PATH, {"query", "bad\nhost"}, "'bad\\nhost'"},
    {"listen_from_unresolvable", REFLECT_PATH, {"listen", ":5000", "--from", "no-such-host.invalid"}, "--from server"},
    {"forward_target_port_zero", REFLECT_PATH, {"forward", "192.0.2.1", "192.0.2.7:0"}, "port 0"},
    {"listen_missing_address", REFLECT_PATH, {"listen"}, "PORT"},
    {"listen_without_port", REFLECT_PATH, {"listen", "5000"}, "missing port"},
    {"listen_foreign_address", REFLECT_PATH, {"listen", "203.0.113.77:5000"}, "203.0.113.77"},
    {"listen_zero_count", REFLECT_PATH, {"listen", ":5000", "--count", "0"}, "--count"},
    {"nat_missing_server", REFLECT_PATH, {"nat", "192.0.2.1"}, "SERVER_B"},
    {"nat_same_server_twice", REFLECT_PATH, {"nat", "192.0.2.1", "192.0.2.1:1214"}, "same address"},
    {"nat_mixed_families", REFLECT_PATH, {"nat", "192.0.2.1", "2001:db8::1"}, "2001:db8::1"},
    {"bench_missing_server", REFLECT_BENCH_PATH, {}, "SERVER"},
    {"bench_rate_and_window", REFLECT_BENCH_PATH, {"192.0.2.1", "--rate", "10", "--window", "2"}, "--rate"},
    {"bench_zero_sockets", REFLECT_BENCH_PATH, {"192.0.2.1", "--sockets", "0"}, "--sockets"},
    {"bench_short_request", REFLECT_BENCH_PATH, {"192.0.2.1", "--size", "39"}, "--size"},
    {"bench_long_duration", REFLECT_BENCH_PATH, {"192.0.2.1", "--duration", "100000"}, "--duration"},
    {"bench_refused_forward_target", REFLECT_BENCH_PATH, {"192.0.2.1", "--forward", "127.0.0.1:5000"}, "refuses"},
    {"bench_forward_target_not_local", REFLECT_BENCH_PATH, {"192.0.2.1", "--forward", "203.0.113.77:5000"}, "203.0.113.77"},
    {"bench_no_such_pid", REFLECT_BENCH_PATH, {"192.0.2.1", "--server-pid", "4194304"}, "4194304"},
    {"bench_unknown_host", REFLECT_BENCH_PATH, {"no-such-host.invalid"}, "no-such-host.invalid"},
    {"bench_loopback_forward_target_names_the_rule", REFLECT_BENCH_PATH, {"192.0.2.1", "--forward", "127.0.0.1:5000"}, "loopback"},
    {"listen_bare_port_suggests_every_address", REFLECT_PATH, {"listen", "5000"}, "give :5000"},
    {"bench_given_a_command", REFLECT_BENCH_PATH, {"query", "127.0.0.1"}, "takes no command ('query'"},
    {"bench_given_a_command_alone", REFLECT_BENCH_PATH, {"nat"}, "takes no command ('nat'"},
    // Not the user's mistake: a different status, and words that say so.
    {"query_closed_port", REFLECT_PATH, {"query", "127.0.0.1:9"}, "127.0.0.1:9 refused the request: nothing listens", 2},
    {"nat_closed_port", REFLECT_PATH, {"nat", "127.0.0.1", "192.0.2.1:9"}, "127.0.0.1:1213 refused", 2},
    {"query_no_route", REFLECT_PATH, {"query", "203.0.113.77"}, "reflect query: cannot reach 203.0.113.77:1213: Network is unreachable", 2},
    {"nat_no_route", REFLECT_PATH, {"nat", "203.0.113.77", "192.0.2.1"}, "reflect nat: cannot reach 203.0.113.77:1213: Network is unreachable", 2},
    {"query_silent_resolver", REFLECT_PATH, {"query", "no-such-host.invalid"}, "resolver did not answer", 2, name_service::silent_nameserver},
    {"bench_silent_resolver", REFLECT_BENCH_PATH, {"no-such-host.invalid"}, "resolver did not answer", 2, name_service::silent_nameserver},
    {"listen_from_silent_resolver", REFLECT_PATH, {"listen", ":5000", "--from", "no-such-host.invalid"}, "resolver did not answer", 2, name_service::silent_nameserver},
};

class BadInput : public testing::TestWithParam<bad_input> {};

// Every row runs in the same environment, so the only differences between cases come from the
// row's own arguments and name service.
TEST_P(BadInput, OneLineNamingTheProblemAndItsStatus) {
  // No route out, and names looked up as the case says: never in real DNS.
  REFLECTOR_ENTER_NETNS_OR_SKIP({"192.0.2.1", "2001:db8::2"});
  const bad_input& c = GetParam();
  // use_name_service returns an empty string on success and otherwise a description, which the
  // assertion prints.
  const std::string names_problem = use_name_service(c.names);
  ASSERT_TRUE(names_problem.empty()) << names_problem;
  // The 30-second limit turns a hang, for example on a silent resolver, into a failed status
  // instead of a stalled suite.
  const tool_result result = run_tool(c.tool, c.args, std::chrono::seconds(30));
  ASSERT_TRUE(result.exited_with(c.status)) << result.describe();
  // Even a failing tool must print nothing on stdout, so scripts reading its output see no partial
  // answer.
  EXPECT_TRUE(result.out.empty()) << result.out;
  ASSERT_FALSE(result.err.empty());
  // The first newline has to be the last character, so the message is exactly one line. For
  // "a\nb\n" the first newline is at 1 while the size minus one is 3, so that output fails.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInput, testing::ValuesIn(bad_inputs),
                         [](const auto& info) { return std::string(info.param.name); });

struct help_case {
  const char* name;
  const char* tool;
  std::vector<std::string> args;
};

// Help must win wherever it appears. "nat" places --help after a server argument, and "forward"
// uses the short -h form.
const help_case help_cases[] = {
    {"reflect", REFLECT_PATH, {"--help"}},
    {"query", REFLECT_PATH, {"query", "--help"}},
    {"forward", REFLECT_PATH, {"forward", "-h"}},
    {"listen", REFLECT_PATH, {"listen", "--help"}},
    {"nat", REFLECT_PATH, {"nat", "192.0.2.1", "--help"}},
    {"bench", REFLECT_BENCH_PATH, {"--help"}},
};

class Help : public testing::TestWithParam<help_case> {};

TEST_P(Help, PrintsUsageAndSucceeds) {
  const tool_result result = run_tool(GetParam().tool, GetParam().args);
  ASSERT_TRUE(result.exited_with(0)) << result.describe();
  // rfind with a start position of 0 checks only whether the text begins with "Usage: ".
  EXPECT_EQ(result.out.rfind("Usage: ", 0), 0u) << result.out;
  EXPECT_TRUE(result.err.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, Help, testing::ValuesIn(help_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every tool names the project's one version, wherever --version stands.
TEST(Version, EveryToolPrintsTheProjectVersion) {
  // --version is accepted before a command, after one, and after a command's own arguments.
  const std::pair<const char*, std::vector<std::string>> runs[] = {
      {REFLECT_PATH, {"--version"}},
      {REFLECT_PATH, {"query", "--version"}},
      {REFLECT_PATH, {"listen", ":5000", "--version"}},
      {REFLECT_BENCH_PATH, {"--version"}},
  };
  for (const auto& [tool, args] : runs) {
    const tool_result result = run_tool(tool, args);
    ASSERT_TRUE(result.exited_with(0)) << result.describe();
    // The program name is whatever follows the path's last '/'. When there is no '/', rfind gives
    // npos, and npos plus one wraps to 0, so the whole string is used.
    const std::string program = std::string(tool).substr(std::string(tool).rfind('/') + 1);
    // The output must be exactly the program name, a space, the project version and a newline,
    // with nothing else around it.
    EXPECT_EQ(result.out, program + " " + REFLECTOR_VERSION + "\n");
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
}

}  // namespace
}  // namespace reflector::test
