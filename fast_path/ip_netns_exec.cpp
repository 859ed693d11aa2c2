#include "fast_path/ip_netns_exec.h"

#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

#include "fast_path/fast_path_program.h"

namespace reflector::xdp {
namespace {

namespace fs = std::filesystem;

// Where ip netns keeps the namespaces it names, and how many it reads.
constexpr const char* named_namespaces = "/run/netns";
constexpr int most_names_read = 4096;

// The name ip netns gives this process's network namespace, if any.
std::optional<std::string> network_namespace_name() {
  struct stat own {};
  if (stat("/proc/self/ns/net", &own) != 0) return std::nullopt;
  std::error_code error;
  fs::directory_iterator entries(named_namespaces, error);
  int read = 0;
  for (; !error && entries != fs::directory_iterator() && read < most_names_read; entries.increment(error), ++read) {
    struct stat named {};
    if (stat(entries->path().c_str(), &named) == 0 && named.st_ino == own.st_ino && named.st_dev == own.st_dev)
      return entries->path().filename().string();
  }
  return std::nullopt;
}

std::set<std::string> interfaces_of_this_namespace() {
  std::set<std::string> names;
  if (struct if_nameindex* all = if_nameindex()) {
    for (const struct if_nameindex* one = all; one->if_index != 0; ++one) names.insert(one->if_name);
    if_freenameindex(all);
  }
  return names;
}

// A sysfs shows the interfaces of the network namespace it was mounted in:
// the host's, unless /sys was mounted afresh in this one.
bool sys_mounted_for_this_namespace() {
  std::set<std::string> shown;
  std::error_code error;
  fs::directory_iterator entries("/sys/class/net", error);
  int read = 0;
  for (; !error && entries != fs::directory_iterator() && read < most_names_read; entries.increment(error), ++read) {
    if (entries->is_directory(error)) shown.insert(entries->path().filename().string());
  }
  return !error && shown == interfaces_of_this_namespace();
}

// The network namespace's name when this runs under ip netns exec: a named
// namespace and a /sys mounted for it.
std::optional<std::string> ip_netns_exec_name() {
  auto name = network_namespace_name();
  if (name && sys_mounted_for_this_namespace()) return name;
  return std::nullopt;
}

}  // namespace

void check_bpf_file_system_outside_ip_netns_exec() {
  if (const auto name = ip_netns_exec_name())
    throw fast_path_error("no BPF file system at /sys/fs/bpf: ip netns exec mounts /sys afresh for the command "
                          "alone; run it with nsenter --net=/run/netns/" + *name + " instead");
}

void check_pins_outlive_command(const std::string& interface) {
  if (const auto name = ip_netns_exec_name())
    throw fast_path_error("under ip netns exec the BPF file system is the command's own, and the fast path "
                          "would vanish with it; run nsenter --net=/run/netns/" + *name +
                          " reflect-xdp attach " + interface + " instead");
}

}  // namespace reflector::xdp
