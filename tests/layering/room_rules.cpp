#include "tests/layering/room_rules.h"

#include <regex>
#include <sstream>

namespace reflector::layering {
namespace {

constexpr std::string_view table_heading = "## Who may include whom";

// The `...` words of a table cell.
std::vector<std::string> quoted_words(const std::string& cell) {
  static const std::regex word("`([^`]+)`");
  std::vector<std::string> words;
  for (std::sregex_iterator at(cell.begin(), cell.end(), word), end; at != end; ++at) words.push_back((*at)[1]);
  return words;
}

}  // namespace

room_rules rules_in(std::string_view architecture_text) {
  room_rules rules;
  std::istringstream lines{std::string(architecture_text)};
  static const std::regex row(R"(^\|\s*`([^`]+)`\s*\|(.*)\|\s*$)");
  bool in_section = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) in_section = line == table_heading;
    std::smatch cells;
    if (!in_section || !std::regex_match(line, cells, row)) continue;
    const std::string room = cells[1];
    const std::string allowed = cells[2];
    auto& may = rules.may_include[room];
    for (const auto& other : quoted_words(allowed)) may.insert(other);
    if (allowed.find("any room") != std::string::npos) rules.open_to_any.insert(room);
  }
  return rules;
}

std::optional<std::string> room_of(const room_rules& rules, std::string_view path) {
  std::optional<std::string> longest;
  for (const auto& [room, allowed] : rules.may_include) {
    if (path.starts_with(room) && (!longest || room.size() > longest->size())) longest = room;
  }
  return longest;
}

std::vector<std::string> quoted_includes(std::string_view source_text) {
  static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> paths;
  std::istringstream lines{std::string(source_text)};
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    if (std::regex_search(line, found, include)) paths.push_back(found[1]);
  }
  return paths;
}

std::optional<std::string> forbidden(const room_rules& rules, const std::string& file,
                                     const std::string& included) {
  const auto from = room_of(rules, file);
  if (!from) return file + " is in no room of the table";
  const auto to = room_of(rules, included);
  if (!to) return file + " includes " + included + ", which is in no room of the table";
  if (*to == *from || rules.open_to_any.contains(*from) || rules.may_include.at(*from).contains(*to)) {
    return std::nullopt;
  }
  return file + " includes " + included + ": " + *from + " may not include " + *to;
}

}  // namespace reflector::layering
