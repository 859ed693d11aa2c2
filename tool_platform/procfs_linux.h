// Reading /proc on Linux: its numbered entries (processes, threads,
// descriptors), its files, and the fields and numbers in them, as the
// tools' readings of processes, threads, sockets and counters need them.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reflector::proc {

// The whole of text as a number, or nothing.
template <typename Number = long>
std::optional<Number> whole_number(std::string_view text, int base = 10) noexcept {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The entries of directory whose names are numbers, in ascending order;
// empty when it cannot be read.
std::vector<long> numbered_entries(const std::string& directory);

// The whole file; nullopt when it cannot be opened, with errno saying why.
std::optional<std::string> file_text(const std::string& path);

// The whole file; empty when it cannot be read.
std::string read_whole(const std::string& path);

// Field `number` of a stat file (proc(5) numbers them from 1: 1 the id, 2
// the command name, 3 the state, 22 the start time), as a view into stat.
// The command name is in parentheses and may itself hold spaces and
// parentheses, so the fields after it are counted from its last ')'. Empty
// when there is no such field.
std::string_view stat_field(std::string_view stat, int number) noexcept;

// The user plus system time (fields 14 and 15, in clock ticks) that a stat
// file reports, in seconds; nullopt when either is missing or no number.
std::optional<double> stat_cpu_seconds(std::string_view stat) noexcept;

}  // namespace reflector::proc
