// Reading a list the FreeBSD kernel exports through sysctl (its processes,
// open files, UDP sockets) whole. Entries added between the call that
// sizes the list and the call that reads it make the read fail with
// ENOMEM; then the list is sized again, so the reading is never cut short.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace reflector {

// What a sysctl gave: its bytes, or the errno it failed with.
struct sysctl_reading {
  std::vector<char> bytes;
  int error = 0;  // 0 when bytes hold the whole list
};

// The list under mib, or under name, read into a buffer with spare_bytes of
// room (and a quarter more) beyond what the sizing call asked for.
sysctl_reading read_sysctl(std::span<const int> mib, std::size_t spare_bytes);
sysctl_reading read_sysctl(const char* name, std::size_t spare_bytes);

// The list under mib as records of one structure, with room for
// spare_records more than the sizing call asked for. nullopt when the
// sysctl fails (ESRCH for a process: none such, or hidden from this user)
// or its size is not a whole number of this build's records.
template <typename Record>
std::optional<std::vector<Record>> sysctl_records(std::span<const int> mib, std::size_t spare_records) {
  static_assert(std::is_trivially_copyable_v<Record>);
  const sysctl_reading reading = read_sysctl(mib, spare_records * sizeof(Record));
  if (reading.error != 0 || reading.bytes.size() % sizeof(Record) != 0) return std::nullopt;
  // Copied out, clear of the byte buffer's alignment.
  std::vector<Record> records(reading.bytes.size() / sizeof(Record));
  if (!records.empty()) std::memcpy(records.data(), reading.bytes.data(), reading.bytes.size());
  return records;
}

}  // namespace reflector
