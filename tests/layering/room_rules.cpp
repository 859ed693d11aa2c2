/*
 * Reads the include rules from architecture text and checks includes against them. rules_in keeps
 * only lines under the exact table heading and turns each row into a room and the quoted rooms it
 * may include; room_of maps a path to its longest matching room; forbidden uses the rooms of both
 * ends and the table to allow an include or explain a refusal, and quoted_includes supplies the
 * paths a source file includes.
 */
#include "tests/layering/room_rules.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace reflector::layering {
namespace {

constexpr std::string_view table_heading = "## Who may include whom";

// The `...` words of text, in order.
std::vector<std::string> quoted_words(std::string_view text) {
  std::vector<std::string> words;
  // After each pair the search resumes past the closing backtick; an unmatched opening one ends
  // the scan, so "`a`, `b" gives only a.
  for (auto open = text.find('`'); open != std::string_view::npos; open = text.find('`', open)) {
    const auto close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    words.emplace_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return words;
}

// A row "| `room` | ... |": its first cell's word and the rest of the row;
// nothing for the heading, the rule under it and any other line.
std::optional<std::pair<std::string, std::string>> table_row(std::string_view line) {
  if (!line.starts_with("|")) return std::nullopt;
  const auto second_bar = line.find('|', 1);
  if (second_bar == std::string_view::npos) return std::nullopt;
  // The first cell must hold exactly one quoted word, which skips a header row without backticks
  // and the |---| rule under it.
  const auto room = quoted_words(line.substr(1, second_bar - 1));
  if (room.size() != 1) return std::nullopt;
  return std::pair{room.front(), std::string(line.substr(second_bar + 1))};
}

}  // namespace

room_rules rules_in(std::string_view architecture_text) {
  room_rules rules;
  std::istringstream lines{std::string(architecture_text)};
  bool in_section = false;
  for (std::string line; std::getline(lines, line);) {
    // Every "## " heading resets the flag, so rows of tables in later sections are not read.
    if (line.starts_with("## ")) in_section = line == table_heading;
    if (!in_section) continue;
    const auto row = table_row(line);
    if (!row) continue;
    const auto& [room, allowed] = *row;
    // operator[] adds the room even when its row names no rooms, so room_of still places files in
    // it.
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
  std::vector<std::string> paths;
  std::istringstream lines{std::string(source_text)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest = line;
    // find_first_not_of gives npos on a blank line; min clamps it to the size.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with("#")) continue;
    rest.remove_prefix(1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with("include")) continue;
    rest.remove_prefix(std::string_view("include").size());
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with("\"")) continue;
    const auto close = rest.find('"', 1);
    if (close != std::string_view::npos) paths.emplace_back(rest.substr(1, close - 1));
  }
  return paths;
}

std::optional<std::string> forbidden(const room_rules& rules, const std::string& file,
                                     const std::string& included) {
  const auto from = room_of(rules, file);
  if (!from) return file + " is in no room of the table";
  const auto to = room_of(rules, included);
  if (!to) return file + " includes " + included + ", which is in no room of the table";
  // from is always a key of may_include, since room_of returns only keys, so at does not throw
  // here.
  if (*to == *from || rules.open_to_any.contains(*from) || rules.may_include.at(*from).contains(*to)) {
    return std::nullopt;
  }
  return file + " includes " + included + ": " + *from + " may not include " + *to;
}

}  // namespace reflector::layering
