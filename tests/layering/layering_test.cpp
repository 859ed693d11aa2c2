// The tree keeps the rooms ARCHITECTURE.md gives it: no source file
// includes a room its own may not, and every source file is in a room.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/layering/room_rules.h"

namespace reflector::layering {
namespace {

namespace fs = std::filesystem;

const fs::path source_dir = REFLECTOR_SOURCE_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

room_rules tree_rules() { return rules_in(read_file(source_dir / "ARCHITECTURE.md")); }

bool is_source(const fs::path& path) {
  const auto extension = path.extension();
  return extension == ".h" || extension == ".c" || extension == ".cpp";
}

// A build folder or a hidden one holds no source of the tree's own.
bool is_skipped(const fs::path& relative) {
  const std::string top = relative.begin()->string();
  return top.starts_with("build") || top.starts_with(".");
}

// An include names a path from the project root, or one beside the file.
std::optional<std::string> resolved(const fs::path& file, const std::string& included) {
  if (fs::exists(source_dir / included)) return included;
  const fs::path beside = file.parent_path() / included;
  if (fs::exists(source_dir / beside)) return beside.lexically_normal().string();
  return std::nullopt;  // made by the build, or not the tree's own
}

TEST(Layering, EveryIncludeFollowsTheRoomTable) {
  const auto rules = tree_rules();
  ASSERT_GE(rules.may_include.size(), 10u) << "the table in ARCHITECTURE.md was not found";
  std::size_t files = 0;
  for (auto at = fs::recursive_directory_iterator(source_dir); at != fs::recursive_directory_iterator(); ++at) {
    const fs::path relative = fs::relative(at->path(), source_dir);
    if (at->is_directory() && is_skipped(relative)) {
      at.disable_recursion_pending();
      continue;
    }
    if (!at->is_regular_file() || !is_source(relative)) continue;
    ++files;
    if (!room_of(rules, relative.string())) ADD_FAILURE() << relative.string() << " is in no room of the table";
    for (const auto& included : quoted_includes(read_file(at->path()))) {
      const auto path = resolved(relative, included);
      if (!path) continue;
      if (const auto why = forbidden(rules, relative.string(), *path)) ADD_FAILURE() << *why;
    }
  }
  EXPECT_GT(files, 100u);
}

// The rule itself, on includes planted across the edges that matter most.
TEST(Layering, ForbiddenEdgesAreCaught) {
  const auto rules = tree_rules();
  struct edge {
    const char* file;
    const char* included;
    bool allowed;
  };
  const edge edges[] = {
      {"worker/endpoint.cpp", "tools/common/datagram_socket.h", false},
      {"process/main.cpp", "tool_platform/udp_counters.h", false},
      {"protocol/handle_message.cpp", "platform/event_queue.h", false},
      {"platform/event_queue_linux.cpp", "worker/batch_slots.h", false},
      {"tools/reflect/main.cpp", "worker/batch_slots.h", false},
      {"tools/reflect_stats/main.cpp", "tools/reflect/commands.h", false},
      {"tools/reflect_xdp/main.cpp", "tools/reflect_stats/service_snapshot.h", false},
      {"fast_path/fast_path_program.cpp", "tools/common/json_object.h", false},
      {"misplaced/file.cpp", "protocol/request.h", false},
      {"libreflector/src/request.cpp", "tools/common/datagram_socket.h", false},
      {"libreflector/src/request.cpp", "protocol/request.h", true},
      {"worker/endpoint.cpp", "platform/port_sharing.h", true},
      {"tools/reflect_stats/main.cpp", "tool_platform/udp_counters.h", true},
      {"tools/reflect_xdp/main.cpp", "fast_path/fast_path_program.h", true},
      {"tests/worker/batch_handling_test.cpp", "worker/batch_slots.h", true},
  };
  for (const auto& one : edges) {
    EXPECT_EQ(!forbidden(rules, one.file, one.included), one.allowed) << one.file << " -> " << one.included;
  }
}

TEST(Layering, IncludesAreReadFromQuotedLinesOnly) {
  const auto found = quoted_includes("#include <vector>\n#include \"a/b.h\"\n  #  include \"c.h\" // x\n// \"d.h\"\n");
  EXPECT_EQ(found, (std::vector<std::string>{"a/b.h", "c.h"}));
}

}  // namespace
}  // namespace reflector::layering
