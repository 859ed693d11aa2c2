// reflect-xdp where namespaces meet: the same interface name attached in two
// network namespaces, a veth whose peer would lose the replies, ip netns
// exec's mount namespace of the command's own, and the mode reported after
// the interface has gone.
#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/fast_path/e2e/veth_topology.h"

namespace reflector::test {
namespace {

using namespace std::chrono_literals;

std::uint32_t program_on(const char* interface) {
  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  EXPECT_EQ(bpf_xdp_query(static_cast<int>(if_nametoindex(interface)), 0, &query), 0);
  return query.prog_id;
}

std::string status_line(std::uint32_t program) {
  return "xdp0: attached, native mode, program " + std::to_string(program) + ", answering for ";
}

class Namespaces : public VethTopology {
 protected:
  testing::AssertionResult answered_from(side_namespace& client) {
    const side_namespace::inside in(client);
    const tool_result query = run_tool(REFLECT_PATH, {"query", ipv4.server, "--tries", "3", "--timeout", "1"});
    if (query.exited_with(0) && query.out.find(ipv4.client) != std::string::npos)
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << query.describe();
  }
};

// Every container calls its interface eth0: attaching in one namespace must
// neither replace nor show nor detach another's.
TEST_F(Namespaces, TheSameInterfaceNameIsAttachedApartInEach) {
  side_namespace other_server;
  side_namespace other_client;
  {
    const side_namespace::inside in(other_server);
    link_namespaces(server_interface, {std::string(ipv4.server) + "/24"}, other_client, client_interface,
                    {std::string(ipv4.client) + "/24"});
  }
  {
    const side_namespace::inside in(other_client);
    run_command({"ethtool", "-K", client_interface, "gro", "on", "tx", "off"});
  }
  const auto in_other = [&](const std::vector<std::string>& args) {
    const side_namespace::inside in(other_server);
    return reflect_xdp(args);
  };

  const tool_result here = reflect_xdp({"attach", server_interface});
  ASSERT_TRUE(here.exited_with(0)) << here.describe();
  EXPECT_EQ(here.err, "") << "a veth whose peer is elsewhere is not judged";
  ASSERT_TRUE(in_other({"attach", server_interface}).exited_with(0));
  const std::uint32_t program_here = program_on(server_interface);
  std::uint32_t program_there = 0;
  {
    const side_namespace::inside in(other_server);
    program_there = program_on(server_interface);
  }
  ASSERT_NE(program_here, program_there);
  EXPECT_TRUE(answered_from(*client_ns_));
  EXPECT_TRUE(answered_from(other_client));
  EXPECT_EQ(reflect_xdp({"status"}).out.rfind(status_line(program_here), 0), 0u);
  EXPECT_EQ(in_other({"status"}).out.rfind(status_line(program_there), 0), 0u);

  ASSERT_TRUE(in_other({"detach", server_interface}).exited_with(0));
  EXPECT_EQ(in_other({"status"}).out, "the fast path is attached to no interface\n");
  EXPECT_TRUE(refused_in_one_line(in_other({"detach", server_interface}), 1, "reflect-xdp detach",
                                  "not attached to xdp0 in this network namespace"));
  EXPECT_EQ(program_on(server_interface), program_here);
  EXPECT_EQ(reflect_xdp({"status"}).out.rfind(status_line(program_here), 0), 0u);
  EXPECT_TRUE(answered_from(*client_ns_));
}

// A veth whose peer is in this namespace: in native mode its replies need
// the peer's GRO on and its transmit checksum offload off; attach says so
// in one warning and attaches all the same.
struct veth_peer_case {
  const char* name;
  const char* gro;
  const char* tx;
  const char* mode;
  const char* warning;  // empty: none
};

void PrintTo(const veth_peer_case& c, std::ostream* out) { *out << c.name; }

const veth_peer_case veth_peer_cases[] = {
    {"as_needed", "on", "off", "native", ""},
    {"gro_off", "off", "off", "native", "peer chk1 has GRO off, which drops the replies (ethtool -K chk1 gro on)"},
    {"checksum_offload_on", "on", "on", "native",
     "peer chk1 has transmit checksum offload on, which leaves them with bad checksums (ethtool -K chk1 tx off)"},
    {"both", "off", "on", "native", "(ethtool -K chk1 gro on tx off)"},
    {"generic_needs_neither", "off", "on", "generic", ""},
};

class VethPeer : public VethTopology, public testing::WithParamInterface<veth_peer_case> {};

TEST_P(VethPeer, IsWarnedOfWhenItWouldLoseTheReplies) {
  const veth_peer_case& c = GetParam();
  run_command({"ip", "link", "add", "chk0", "type", "veth", "peer", "name", "chk1"});
  run_command({"ethtool", "-K", "chk1", "gro", c.gro, "tx", c.tx});
  const tool_result attached = reflect_xdp({"attach", "chk0", "--mode", c.mode});
  EXPECT_TRUE(attached.exited_with(0)) << attached.describe();
  EXPECT_EQ(attached.out, std::string("attached to chk0 in ") + c.mode + " mode\n");
  if (*c.warning == '\0') {
    EXPECT_EQ(attached.err, "");
  } else {
    EXPECT_EQ(attached.err.rfind("reflect-xdp attach: warning: chk0 is a veth whose ", 0), 0u) << attached.err;
    EXPECT_NE(attached.err.find(std::string(c.warning) + "\n"), std::string::npos) << attached.err;
    EXPECT_EQ(attached.err.find('\n'), attached.err.size() - 1) << attached.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, VethPeer, testing::ValuesIn(veth_peer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ip netns exec runs the command in a mount namespace of its own, with /sys
// mounted afresh: whatever BPF file system it sees there vanishes with it.
// The test names its own network namespace in a /run of its own.
struct netns_exec_case {
  const char* name;
  std::vector<std::string> command;  // after ip netns exec NAME
  const char* what;
};

void PrintTo(const netns_exec_case& c, std::ostream* out) { *out << c.name; }

const netns_exec_case netns_exec_cases[] = {
    {"no_bpf_file_system",
     {REFLECT_XDP_PATH, "attach", "xdp0"},
     "ip netns exec mounts /sys afresh for the command alone; run it with nsenter --net=/run/netns/rxtest"},
    {"one_mounted_for_the_command",
     {"/bin/sh", "-c", "/usr/bin/mount -t bpf bpf /sys/fs/bpf && exec " REFLECT_XDP_PATH " attach xdp0"},
     "would vanish with it; run nsenter --net=/run/netns/rxtest reflect-xdp attach xdp0 instead"},
};

class IpNetnsExec : public VethTopology, public testing::WithParamInterface<netns_exec_case> {};

TEST_P(IpNetnsExec, AttachIsRefusedAndNsenterWorks) {
  ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, nullptr), 0);
  run_command({"ip", "netns", "attach", "rxtest", std::to_string(getpid())});
  std::vector<std::string> args{"netns", "exec", "rxtest"};
  args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
  EXPECT_TRUE(refused_in_one_line(run_tool("/usr/sbin/ip", args), 1, "reflect-xdp attach", GetParam().what));
  EXPECT_EQ(program_on(server_interface), 0u);

  const tool_result entered =
      run_tool("/usr/bin/nsenter", {"--net=/run/netns/rxtest", REFLECT_XDP_PATH, "attach", "xdp0"});
  EXPECT_TRUE(entered.exited_with(0)) << entered.describe();
  EXPECT_NE(program_on(server_interface), 0u);
  run_command({"ip", "netns", "delete", "rxtest"});
  EXPECT_EQ(umount2("/run", MNT_DETACH), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, IpNetnsExec, testing::ValuesIn(netns_exec_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the interface has gone only the recorded mode can say how it was
// attached; reflect-stats' label must not flip to another.
TEST_F(Namespaces, TheModeAttachedIsReportedAfterTheInterfaceHasGone) {
  attach({"--mode", "generic"});
  run_command({"ip", "link", "del", server_interface});
  const tool_result stats = run_tool(REFLECT_STATS_PATH, {"--prometheus"});
  EXPECT_NE(stats.out.find("reflector_fast_path_attached{interface=\"xdp0\",mode=\"generic\"} 0\n"),
            std::string::npos)
      << stats.describe();
}

}  // namespace
}  // namespace reflector::test
