/*
 * Reads a whole sysctl list in two steps: a call with no buffer gives its size, then a second call
 * reads into a buffer a quarter plus spare_bytes larger. An ENOMEM from that read starts both
 * steps over. The two read_sysctl overloads share this loop and differ only in whether the sysctl
 * is named by MIB or by string.
 */
#include "tool_platform/sysctl_records_freebsd.h"

#include <sys/types.h>
#include <sys/sysctl.h>

#include <cerrno>

namespace reflector {
namespace {

// query(buffer, &size) is the sysctl: with no buffer it sizes the list.
template <typename Query>
sysctl_reading read_grown(Query query, std::size_t spare_bytes) {
  sysctl_reading reading;
  for (;;) {
    std::size_t size = 0;
    if (query(nullptr, &size) == -1) {
      reading.error = errno;
      return reading;
    }
    // If the sizing call asks for 4000 bytes and spare_bytes is 16, the buffer is 4000 + 1000 + 16
    // = 5016 bytes.
    size += size / 4 + spare_bytes;
    reading.bytes.assign(size, 0);
    if (query(reading.bytes.data(), &size) == 0) {
      reading.bytes.resize(size);
      return reading;
    }
    if (errno != ENOMEM) {
      reading.error = errno;
      reading.bytes.clear();
      return reading;
    }
  }
}

}  // namespace

sysctl_reading read_sysctl(std::span<const int> mib, std::size_t spare_bytes) {
  return read_grown(
      [&](void* buffer, std::size_t* size) {
        return sysctl(mib.data(), static_cast<u_int>(mib.size()), buffer, size, nullptr, 0);
      },
      spare_bytes);
}

sysctl_reading read_sysctl(const char* name, std::size_t spare_bytes) {
  return read_grown(
      [&](void* buffer, std::size_t* size) { return sysctlbyname(name, buffer, size, nullptr, 0); },
      spare_bytes);
}

}  // namespace reflector
