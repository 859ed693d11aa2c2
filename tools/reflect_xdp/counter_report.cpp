/*
 * Turns fast-path counter readings and attachment lists into text for operators: a fixed-width
 * table or JSON for counters, and one line or one JSON object per attachment for status. Counters
 * are read only through counter_readings::at and total, indexed by fast_path_reason and
 * fast_path_family. Names come from the xdp name functions, so every output spells reasons and
 * families the same way. Nothing here touches the kernel: the callers in xdp_commands.cpp read the
 * attachments and pass them in.
 */
#include "tools/reflect_xdp/counter_report.h"

#include <cstdio>
#include <optional>

#include "tools/common/json_array.h"
#include "tools/common/json_object.h"

namespace reflector::tools {
namespace {

// Prints four number cells, the families and then the total, to match the heading's ipv4, ipv6,
// other and total columns; the name is padded to 22 characters and each count is right-aligned in
// 14.
std::string row(const char* name, const std::uint64_t (&cells)[fast_path_family_count + 1]) {
  char line[160];
  std::snprintf(line, sizeof line, "%-22s %14llu %14llu %14llu %14llu\n", name,
                static_cast<unsigned long long>(cells[0]), static_cast<unsigned long long>(cells[1]),
                static_cast<unsigned long long>(cells[2]), static_cast<unsigned long long>(cells[3]));
  return line;
}

}  // namespace

std::string counters_table(const xdp::counter_readings& counters) {
  char heading[160];
  std::snprintf(heading, sizeof heading, "%-22s %14s %14s %14s %14s\n", "packets", "ipv4", "ipv6",
                "other", "total");
  std::string table = heading;
  std::uint64_t sums[fast_path_family_count + 1] = {};
  for (int r = 0; r < fast_path_reason_count; ++r) {
    const auto reason = static_cast<fast_path_reason>(r);
    // Rows that counted nothing are left out to keep the table short, but answered always shows,
    // so a fast path that has answered nothing still prints a row of zeros above the sum.
    if (counters.total(reason) == 0 && reason != reason_answered) continue;
    std::uint64_t cells[fast_path_family_count + 1] = {};
    for (int f = 0; f < fast_path_family_count; ++f) {
      cells[f] = counters.at(reason, static_cast<fast_path_family>(f));
      // The last cell is the row's own sum over the families, e.g. 5 IPv4 + 2 IPv6 + 0 other gives
      // 7.
      cells[fast_path_family_count] += cells[f];
    }
    for (int c = 0; c <= fast_path_family_count; ++c) sums[c] += cells[c];
    table += row(xdp::reason_name(reason), cells);
  }
  // Skipped rows are all zero, so this sum of the printed rows is also the sum over every reason.
  table += row("all frames", sums);
  return table;
}

std::string counters_json(const xdp::counter_readings& counters) {
  json_object all;
  // Unlike the table, every reason appears here, zero or not, so a script always finds the same
  // keys; each family object is built first and then embedded as raw text.
  for (int r = 0; r < fast_path_reason_count; ++r) {
    const auto reason = static_cast<fast_path_reason>(r);
    json_object families;
    for (int f = 0; f < fast_path_family_count; ++f) {
      const auto family = static_cast<fast_path_family>(f);
      families.add_integer(xdp::family_name(family), counters.at(reason, family));
    }
    families.add_integer("total", counters.total(reason));
    all.add_raw(xdp::reason_name(reason), families.text());
  }
  return all.text();
}

std::string status_lines(const std::vector<xdp::attachment>& attachments) {
  // An empty list gets a sentence of its own rather than no output at all.
  if (attachments.empty()) return "the fast path is attached to no interface\n";
  std::string lines;
  for (const auto& one : attachments) {
    // An entry whose pin outlived its interface is named together with the command that removes
    // it, and it shows no mode or counts.
    if (!one.attached) {
      lines += one.interface + ": pinned, but the interface has gone (reflect-xdp detach " +
               one.interface + " removes it)\n";
      continue;
    }
    // Answered counts IPv4 and IPv6 only, as status_json does; the plural gives "1 local address"
    // but "0 local addresses".
    lines += one.interface + ": attached, " + xdp::mode_name(one.mode) + " mode, program " +
             std::to_string(one.program_id) + ", answering for " +
             std::to_string(one.local_addresses) + " local address" +
             (one.local_addresses == 1 ? "" : "es") + ", " +
             std::to_string(one.counters.at(reason_answered, family_ipv4) +
                            one.counters.at(reason_answered, family_ipv6)) +
             " answered\n";
  }
  return lines;
}

std::string status_json(const std::vector<xdp::attachment>& attachments) {
  std::vector<std::string> entries;
  for (const auto& one : attachments) {
    // A detached entry still gets an object, with mode null; its other fields are printed as read.
    const auto mode = one.attached ? std::optional<std::string_view>(xdp::mode_name(one.mode)) : std::nullopt;
    entries.push_back(json_object()
                          .add_string("interface", one.interface)
                          .add_bool("attached", one.attached)
                          .add_string_or_null("mode", mode)
                          .add_integer("program_id", one.program_id)
                          .add_integer("local_addresses", one.local_addresses)
                          .add_integer("answered", one.counters.at(reason_answered, family_ipv4) +
                                                       one.counters.at(reason_answered, family_ipv6))
                          .text());
  }
  return json_object().add_raw("attachments", json_array(entries)).text();
}

}  // namespace reflector::tools
