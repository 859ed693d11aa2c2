// Which room of the tree may include which, read from the table in
// ARCHITECTURE.md, so that the rule a newcomer reads is the rule the tests
// hold the tree to. A room is a folder; a file belongs to the longest room
// its path starts with.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace reflector::layering {

struct room_rules {
  // Each room and the other rooms it may include; a room may always
  // include itself. "any room" in the table reads as every room.
  std::map<std::string, std::set<std::string>> may_include;
  std::set<std::string> open_to_any;
};

// The rows of the table under the heading "## Who may include whom": a row
// "| `worker/` | `platform/`, `protocol/` |".
room_rules rules_in(std::string_view architecture_text);

// The longest room path starts with; nullopt for a path in no room.
std::optional<std::string> room_of(const room_rules& rules, std::string_view path);

// The paths of the #include "..." lines in a source file's text.
std::vector<std::string> quoted_includes(std::string_view source_text);

// Why file (a path from the project root) may not include included (the
// include as resolved from the project root); nullopt when it may.
std::optional<std::string> forbidden(const room_rules& rules, const std::string& file,
                                     const std::string& included);

}  // namespace reflector::layering
