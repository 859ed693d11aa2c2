#include "tests/tools/name_service.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/scratch_directory.h"

namespace reflector::test {
namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The file stays in place after its scratch copy is removed.
std::string bind_text(const scratch_directory& scratch, const std::string& text,
                      const std::string& over) {
  const std::string copy = (scratch.path() / std::filesystem::path(over).filename()).string();
  std::ofstream(copy) << text;
  // An earlier test's file, gone from its scratch directory, would leave
  // nothing here to bind over: take it away (in this namespace only).
  for (int mounted = 0; mounted < 64 && umount2(over.c_str(), MNT_DETACH) == 0; ++mounted) {
  }
  if (mount(copy.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return failed("binding a file over " + over);
  }
  return "";
}

}  // namespace

std::string use_name_service(name_service service) {
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
  const scratch_directory scratch("reflect-names");
  if (scratch.path().empty()) return "no scratch directory";
  if (service == name_service::host_table_only) {
    return bind_text(scratch, "hosts: files\n", "/etc/nsswitch.conf");
  }
  // No route leads to this documentation address, so each lookup fails at
  // once; one try of one second bounds it where a route does exist.
  std::string problem = bind_text(scratch, "hosts: files dns\n", "/etc/nsswitch.conf");
  if (problem.empty()) {
    problem = bind_text(scratch, "nameserver 198.51.100.53\noptions timeout:1 attempts:1\n",
                        "/etc/resolv.conf");
  }
  return problem;
}

}  // namespace reflector::test
