/*
 * Maps an attachment's pins onto the BPF file system and checks what the loader needs before it
 * pins: the per-namespace directory, the legacy one, a usable interface name and a BPF mount.
 * Open, pin and remove wrap libbpf calls, turning failures into fast_path_error with errno text.
 */
#include "fast_path/attachment_pins.h"

#include <bpf/bpf.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>

#include "fast_path/fast_path_program.h"
#include "fast_path/ip_netns_exec.h"

namespace reflector::xdp {
namespace {

namespace fs = std::filesystem;

// The f_type statfs reports for a mounted BPF file system.
constexpr long bpf_fs_magic = 0xcafe4a11;

}  // namespace

fs::path namespace_directory(const std::string& pin_root) {
  struct stat network_namespace {};
  if (stat("/proc/self/ns/net", &network_namespace) != 0)
    throw fast_path_error(failure_text("cannot tell this network namespace (/proc/self/ns/net)", errno));
  // An inode of 4026531992, for example, gives <pin root>/net:4026531992.
  return fs::path(pin_root) / ("net:" + std::to_string(network_namespace.st_ino));
}

fs::path older_layout_directory(const std::string& pin_root, const std::string& interface) {
  return fs::path(pin_root) / interface;
}

void check_interface_name(const std::string& interface) {
  // Under IFNAMSIZ means at most 15 characters; ':' is refused so no name can collide with a net:
  // directory.
  const bool plausible = !interface.empty() && interface.size() < IFNAMSIZ &&
                         interface != "." && interface != ".." &&
                         std::none_of(interface.begin(), interface.end(), [](char c) {
                           return c == '/' || c == ':' || c <= ' ' || c == 0x7f;
                         });
  if (!plausible) throw fast_path_error("no interface '" + interface + "'");
}

void check_bpf_file_system(const std::string& pin_root) {
  // The pin root's parent is checked, as the pin root itself may not exist yet.
  const fs::path mount = fs::path(pin_root).parent_path();
  struct statfs info {};
  if (statfs(mount.c_str(), &info) == 0 && info.f_type == bpf_fs_magic) return;
  // Runs before the generic error, so its own check can throw first.
  check_bpf_file_system_outside_ip_netns_exec();
  throw fast_path_error("no BPF file system at " + mount.string() + " (mount -t bpf bpf " +
                          mount.string() + ")");
}

int open_pin(const fs::path& path) {
  const int fd = bpf_obj_get(path.c_str());
  if (fd < 0) throw fast_path_error(failure_text("cannot open " + path.string(), errno));
  return fd;
}

int open_pin_for_reading(const fs::path& path) {
  LIBBPF_OPTS(bpf_obj_get_opts, options, .file_flags = BPF_F_RDONLY);
  const int fd = bpf_obj_get_opts(path.c_str(), &options);
  if (fd < 0) throw fast_path_error(failure_text("cannot open " + path.string(), errno));
  return fd;
}

void pin(int fd, const fs::path& path) {
  if (bpf_obj_pin(fd, path.c_str()) != 0)
    throw fast_path_error(failure_text("cannot pin " + path.string(), errno));
}

void remove_pins(const fs::path& directory) {
  std::error_code ignored;
  fs::remove(directory / link_pin, ignored);
  // Errors are ignored so absent pins are skipped; the directory goes last, and only if nothing
  // else remains in it.
  for (const char* map : pinned_maps) fs::remove(directory / map, ignored);
  fs::remove(directory / mode_pin, ignored);
  fs::remove(directory, ignored);
}

}  // namespace reflector::xdp
