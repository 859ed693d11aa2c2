#include <sys/param.h>
#include <sys/file.h>
#include <sys/sysctl.h>

#include <set>

#include "tool_platform/socket_owners.h"
#include "tool_platform/sysctl_records_freebsd.h"

namespace reflector {
namespace {

// Every open descriptor of every process this user may see. Empty when the
// list cannot be read, or holds records of another size than this build's.
std::vector<struct xfile> open_files() {
  const int name[] = {CTL_KERN, KERN_FILE};
  return sysctl_records<struct xfile>(name, 16).value_or(std::vector<struct xfile>());
}

}  // namespace

std::map<std::uint64_t, socket_owner> socket_owners(const std::vector<std::uint64_t>& ids,
                                                    thread_matches& remembered) {
  remembered.clear();  // no thread is ever matched here
  const std::set<std::uint64_t> wanted(ids.begin(), ids.end());
  std::map<std::uint64_t, socket_owner> owners;
  for (const struct xfile& file : open_files()) {
    if (file.xf_size != sizeof(struct xfile) || file.xf_type != DTYPE_SOCKET) continue;
    // A socket shared by several processes (inherited, or passed) keeps the
    // first holder listed.
    if (wanted.contains(file.xf_data)) owners.emplace(file.xf_data, socket_owner{file.xf_pid, std::nullopt});
  }
  return owners;
}

}  // namespace reflector
