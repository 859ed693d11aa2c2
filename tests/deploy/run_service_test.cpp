// scripts/run-service, the README's first command: what it answers to its
// arguments, and how it passes on the service's end. Its build is stood in
// for by a cmake and a dpkg that do nothing (noting that they ran), and its
// service by a stub that does the same or, in the test's own namespace, by
// this build's reflectord.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/network_namespace.h"
#include "tests/support/shell_command.h"
#include "tests/support/udp_socket.h"

namespace reflector::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string script = std::string(REFLECTOR_SOURCE_DIR) + "/scripts/run-service";

// A build root whose service/bin/reflectord is the given program, and a
// PATH whose cmake and dpkg only note in calls that they were called.
class stand_in_build {
 public:
  explicit stand_in_build(const fs::path& service)
      : root_(fs::temp_directory_path() / ("run-service-test-" + std::to_string(getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "stubs");
    fs::create_directories(root_ / "service/bin");
    if (service.empty()) {
      write_stub(root_ / "service/bin/reflectord");
    } else {
      fs::create_symlink(service, root_ / "service/bin/reflectord");
    }
    for (const char* name : {"cmake", "dpkg"}) write_stub(root_ / "stubs" / name);
  }
  ~stand_in_build() { fs::remove_all(root_); }

  fs::path build_log() const { return root_ / "calls"; }
  // Whether anything was built, or the stand-in service started.
  bool called() const { return fs::exists(build_log()); }
  std::vector<std::string> environment() const {
    return {"PATH=" + (root_ / "stubs").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
            "REFLECTOR_BUILD_ROOT=" + root_.string()};
  }
  std::string command(const std::string& arguments) const {
    std::string command = "env";
    for (const auto& entry : environment()) command.append(" ").append(shell_quoted(entry));
    // Bounded: a service that did start would otherwise serve for ever.
    return command + " timeout 20 " + shell_quoted(script) + " " + arguments + " 2>&1";
  }

 private:
  void write_stub(const fs::path& path) const {
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> " << shell_quoted(build_log().string()) << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  fs::path root_;
};

const fs::path no_service{};  // a stub that only notes that it ran

int exit_status(const shell_result& result) {
  return WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
}

TEST(RunService, AnswersHelpAndRefusesArgumentsWithoutBuildingAnything) {
  struct example {
    const char* arguments;
    int status;
    const char* says;
  };
  const example examples[] = {
      {"--help", 0, "usage: scripts/run-service"},
      {"-h", 0, "Ctrl-C stops it"},
      {"--version", 2, "run-service: takes no arguments, not '--version'"},
      {"--help now", 2, "takes no arguments"},
  };
  for (const auto& e : examples) {
    const stand_in_build build(no_service);
    const auto result = run_shell(build.command(e.arguments));
    EXPECT_EQ(exit_status(result), e.status) << e.arguments << ":\n" << result.output;
    EXPECT_NE(result.output.find(e.says), std::string::npos) << e.arguments << ":\n" << result.output;
    EXPECT_FALSE(build.called()) << e.arguments;
  }
}

TEST(RunService, ExplainsStatus255AndExitsWithIt) {
  REFLECTOR_ENTER_NETNS_OR_SKIP();
  const stand_in_build build(REFLECTORD_PATH);
  const udp_socket holder("::", 1213);  // shares the port with nobody
  const auto result = run_shell(build.command(""));
  EXPECT_TRUE(build.called());
  EXPECT_EQ(exit_status(result), 255) << result.output;
  for (const char* text : {"status 255", "ss -ulpn 'sport = :1213'", "ulimit -n",
                           "port 1213 is held now by:"}) {
    EXPECT_NE(result.output.find(text), std::string::npos) << text << " in:\n" << result.output;
  }
}

bool port_in_use() {
  return !run_shell("ss -H -uln 'sport = :1213'").output.empty();
}

TEST(RunService, StopSignalToTheScriptStopsTheServiceWithStatus0) {
  REFLECTOR_ENTER_NETNS_OR_SKIP();
  const stand_in_build build(REFLECTORD_PATH);
  auto run = child_process::start("/bin/bash", {script}, build.environment());
  for (int i = 0; i < 100 && !port_in_use(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(port_in_use()) << "the service never bound port 1213";
  run.signal(SIGTERM);
  const auto status = run.wait_for_exit(10s);
  ASSERT_TRUE(status.has_value()) << "run-service did not end";
  EXPECT_EQ(describe_status(*status), "exit 0");
  // Nothing left serving once the script has ended.
  for (int i = 0; i < 20 && port_in_use(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(port_in_use());
}

}  // namespace
}  // namespace reflector::test
