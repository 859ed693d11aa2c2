// The examples in examples/ built the way their comments tell an
// application to build them, against the library installed from this build,
// and run against a reflectord: each prints the mapping the service saw.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/network_namespace.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/service_instance.h"
#include "tests/support/shell_command.h"

namespace reflector::test {
namespace {

namespace fs = std::filesystem;

const fs::path source_dir = REFLECTOR_SOURCE_DIR;
const std::string cmake = REFLECTOR_CMAKE_COMMAND;

std::string quoted(const fs::path& path) { return shell_quoted(path.string()); }

// Standard output and standard error together.
shell_result run(const std::string& command) { return run_shell(command + " 2>&1"); }

TEST(Examples, BuildAgainstTheInstalledLibraryAndPrintTheMapping) {
  const scratch_directory scratch("reflector-examples");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path prefix = scratch.path() / "prefix";

  // The library's two components alone: the service is not needed to build
  // against it.
  for (const char* component : {"library", "development"}) {
    const auto install = run(shell_quoted(cmake) + " --install " + shell_quoted(REFLECTOR_BINARY_DIR) +
                             " --prefix " + quoted(prefix) + " --component " + component);
    ASSERT_TRUE(install.succeeded()) << install.output;
  }
  const auto installed = run("find " + quoted(prefix) + " -type f -o -type l");
  EXPECT_EQ(installed.output.find("/bin/"), std::string::npos) << installed.output;
  EXPECT_EQ(installed.output.find("/sbin/"), std::string::npos) << installed.output;

  // find_package, warnings as errors as in the tree.
  const std::string flags = "-Wall -Wextra -Werror";
  struct cmake_build {
    const char* example;
    std::string cache;
  };
  for (const cmake_build& build :
       {cmake_build{"c", "-DCMAKE_C_FLAGS=" + shell_quoted(flags)},
        cmake_build{"cpp", "-DCMAKE_CXX_FLAGS=" + shell_quoted(flags) +
                               " -DCMAKE_CXX_COMPILER=" + shell_quoted(REFLECTOR_CXX_COMPILER)}}) {
    const fs::path binary = scratch.path() / build.example;
    const auto configured = run(shell_quoted(cmake) + " -S " + quoted(source_dir / "examples" / build.example) +
                                " -B " + quoted(binary) + " -DCMAKE_PREFIX_PATH=" + quoted(prefix) + " " +
                                build.cache);
    ASSERT_TRUE(configured.succeeded()) << configured.output;
    const auto built = run(shell_quoted(cmake) + " --build " + quoted(binary));
    ASSERT_TRUE(built.succeeded()) << built.output;
  }

  // pkg-config, once for the shared library and once for the static one,
  // whose C++ runtime must come from --static alone.
  if (run("command -v pkg-config").succeeded()) {
    const std::string pkg_config = "PKG_CONFIG_PATH=$(dirname $(find " + quoted(prefix) +
                                   " -name reflector.pc)) pkg-config";
    const std::string query_c = quoted(source_dir / "examples/c/query.c");
    const fs::path pc_dir = scratch.path() / "pkg-config";
    fs::create_directories(pc_dir);
    const auto shared = run("cc " + flags + " -o " + quoted(pc_dir / "query") + " " + query_c + " $(" +
                            pkg_config + " --cflags --libs reflector)");
    ASSERT_TRUE(shared.succeeded()) << shared.output;
    const auto fully_static =
        run("cc " + flags + " -o " + quoted(pc_dir / "query-static") + " " + query_c + " $(" + pkg_config +
            " --cflags reflector) -Wl,--as-needed -Wl,-Bstatic -lreflector -Wl,-Bdynamic $(" + pkg_config +
            " --static --libs reflector)");
    ASSERT_TRUE(fully_static.succeeded()) << fully_static.output;
    const auto needed = run("readelf -d " + quoted(pc_dir / "query-static"));
    EXPECT_EQ(needed.output.find("libreflector"), std::string::npos) << needed.output;
  } else {
    ADD_FAILURE() << "pkg-config is not installed (Debian: pkg-config)";
  }

  REFLECTOR_ENTER_NETNS_OR_SKIP();
  service_instance service;
  ASSERT_TRUE(service.wait_until_answering("127.0.0.1"));
  ASSERT_TRUE(service.wait_until_answering("::1"));

  // The pkg-config builds carry no run path: the loader is told.
  const std::string library_path =
      "LD_LIBRARY_PATH=$(dirname $(find " + quoted(prefix) + " -name libreflector.so.1)) ";
  struct run_case {
    const char* program;  // under the scratch directory
    const char* server;
    std::string printed;  // the whole output, as a pattern
  };
  const std::string v4 = R"(127\.0\.0\.1:[0-9]+\n)";
  const std::string v6 = R"(\[::1\]:[0-9]+\n)";
  const std::vector<run_case> cases{
      {"c/query", "127.0.0.1", v4},
      {"c/query", "::1", v6},
      {"c/query_poll", "127.0.0.1", v4},
      {"c/query_poll", "[::1]:1213", v6},
      {"cpp/query", "127.0.0.1", v4},
      {"cpp/query", "::1", v6},
      {"pkg-config/query", "::1", v6},
      {"pkg-config/query-static", "127.0.0.1", v4},
  };
  for (const auto& example : cases) {
    const auto answer =
        run(library_path + quoted(scratch.path() / example.program) + " " + shell_quoted(example.server));
    EXPECT_TRUE(answer.succeeded() && std::regex_match(answer.output, std::regex(example.printed)))
        << example.program << " " << example.server << ": " << answer.output;
  }

  // Without an answer they say why on standard error and fail.
  for (const char* program : {"c/query", "c/query_poll", "cpp/query"}) {
    const auto refused = run(library_path + quoted(scratch.path() / program) + " 127.0.0.1:9");
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 1) << program << ": " << refused.output;
    EXPECT_NE(refused.output.find("127.0.0.1:9: "), std::string::npos) << program << ": " << refused.output;
  }
  EXPECT_TRUE(service.stop_cleanly());
}

}  // namespace
}  // namespace reflector::test
