/*
 * Implements the /proc helpers: sorted numeric directory entries, whole-file reads, splitting a
 * stat line into fields, and turning fields 14 and 15 into seconds. stat_cpu_seconds builds on
 * stat_field and whole_number.
 */
#include "tool_platform/procfs_linux.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace reflector::proc {

std::vector<long> numbered_entries(const std::string& directory) {
  std::vector<long> numbers;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return numbers;
  while (const dirent* entry = readdir(listing)) {
    // Names such as ".", ".." and "self" fail whole_number and are skipped.
    if (auto number = whole_number(entry->d_name)) numbers.push_back(*number);
  }
  closedir(listing);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream file(path);
  // errno is left as the failed open set it.
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string read_whole(const std::string& path) { return file_text(path).value_or(std::string()); }

std::string_view stat_field(std::string_view stat, int number) noexcept {
  // What std::isspace takes for a space in the "C" locale.
  constexpr std::string_view spaces = " \t\n\v\f\r";
  const auto name_end = stat.rfind(')');
  if (number < 3 || name_end == std::string_view::npos) return {};
  std::string_view rest = stat.substr(name_end + 1);
  std::string_view field;
  for (int at = 3; at <= number; ++at) {
    // For "12 (a b) S 1", rest starts at " S 1"; number 3 yields "S" and number 4 yields "1".
    const auto start = rest.find_first_not_of(spaces);
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    field = rest.substr(0, rest.find_first_of(spaces));
    rest.remove_prefix(field.size());
  }
  return field;
}

std::optional<double> stat_cpu_seconds(std::string_view stat) noexcept {
  const auto user = whole_number<unsigned long long>(stat_field(stat, 14));
  const auto system = whole_number<unsigned long long>(stat_field(stat, 15));
  if (!user || !system) return std::nullopt;
  // For example, 250 user plus 50 system ticks at 100 ticks a second gives 3.0 seconds.
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  return static_cast<double>(*user + *system) / static_cast<double>(ticks_per_second);
}

}  // namespace reflector::proc
