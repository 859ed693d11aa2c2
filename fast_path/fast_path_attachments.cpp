// The attaching and detaching half of fast_path_attachments.h; the listing
// is in attached_fast_paths.cpp.
#include "fast_path/fast_path_attachments.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fast_path/attachment_pins.h"
#include "fast_path/host_addresses.h"
#include "fast_path/interface_vlans.h"
#include "fast_path/ip_netns_exec.h"
#include "fast_path/recorded_mode.h"
#include "tool_platform/owned_descriptor.h"

namespace reflector::xdp {
namespace {

namespace fs = std::filesystem;

// The maps that hold what the program knows of its host, whether of a
// program just loaded or of one attached already.
struct host_maps {
  int interface;
  int local_addresses;
  int local_broadcasts;
  int vlans;
};

unsigned interface_index(const std::string& interface) {
  const unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) throw fast_path_error("no interface '" + interface + "'");
  return index;
}

bpf_link_info link_info(int link_fd) {
  bpf_link_info info{};
  std::uint32_t size = sizeof info;
  if (bpf_obj_get_info_by_fd(link_fd, &info, &size) != 0)
    throw fast_path_error(failure_text("cannot read the fast path's link", errno));
  return info;
}

// The interface the pinned link is attached to, 0 once that has gone.
std::uint32_t linked_interface(int link_fd) { return link_info(link_fd).xdp.ifindex; }

std::uint32_t program_on(unsigned index) {
  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  return bpf_xdp_query(static_cast<int>(index), 0, &query) == 0 ? query.prog_id : 0;
}

// Whether pins in the older layout, which names no namespace, are of this
// namespace's interface: its program is the link's (program ids are the
// whole system's), or the link's interface is gone, which leaves pins that
// any namespace may clear.
bool older_pins_here(const fs::path& older, unsigned index) {
  if (!fs::exists(older / link_pin)) return false;
  const owned_descriptor link(open_pin(older / link_pin));
  const bpf_link_info info = link_info(link.get());
  if (info.xdp.ifindex == 0) return true;
  return info.xdp.ifindex == index && index != 0 && info.prog_id == program_on(index);
}

// An attachment pinned by an older version on this namespace's interface
// moves to this namespace's directory, where status and stats find it.
void adopt_older_pins(const fs::path& older, const fs::path& directory, unsigned index) {
  if (fs::exists(directory / link_pin) || !older_pins_here(older, index)) return;
  std::error_code error;
  fs::create_directories(directory.parent_path(), error);
  if (!error) fs::rename(older, directory, error);
  if (error) throw fast_path_error(failure_text("cannot move " + older.string(), error.value()));
}

mac_address ethernet_address(const std::string& interface) {
  const auto mac = interface_mac(interface);
  if (!mac) throw fast_path_error(interface + " has no Ethernet address; the fast path answers Ethernet frames only");
  return *mac;
}

// What the program knows of the host, all read before any is written. The
// broadcasts and VLANs go in before the addresses, so that no address is
// answered for before its subnet's broadcast addresses are known.
void write_host_facts(const host_maps& maps, const std::string& interface) {
  const mac_address mac = ethernet_address(interface);
  const auto host_broadcast_addresses = host_broadcasts();
  const auto vlan_ids = interface_vlans(interface);
  replace_local_broadcasts(maps.local_broadcasts, host_broadcast_addresses);
  replace_vlans(maps.vlans, vlan_ids);
  write_interface_mac(maps.interface, mac);
  replace_local_addresses(maps.local_addresses, host_addresses());
}

// Whether the pins there are of a link on this interface. Pins left from an
// interface that has since gone are removed.
bool attached_here(const fs::path& directory, unsigned index) {
  if (!fs::exists(directory / link_pin)) return false;
  const owned_descriptor link(open_pin(directory / link_pin));
  if (linked_interface(link.get()) == index) return true;
  remove_pins(directory);
  return false;
}

attach_mode attached_mode(unsigned index) {
  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  if (bpf_xdp_query(static_cast<int>(index), 0, &query) == 0 && query.attach_mode == XDP_ATTACHED_SKB)
    return attach_mode::generic;
  return attach_mode::native;
}

// Changing the mode would mean detaching, and a moment unanswered: that is
// for the operator to choose.
void check_same_mode(const std::string& interface, unsigned index, std::optional<attach_mode> asked) {
  const attach_mode current = attached_mode(index);
  if (asked && *asked != current)
    throw fast_path_error("attached to " + interface + " in " + mode_name(current) +
                          " mode already; detach it first to attach in " + mode_name(*asked) + " mode");
}

void refresh_host_facts(const fs::path& directory, const std::string& interface) {
  for (const char* map : pinned_maps) {
    if (!fs::exists(directory / map))
      throw fast_path_error("the fast path on " + interface + " was attached by an older reflect-xdp, which lacks " +
                            map + "; detach it and attach again");
  }
  const owned_descriptor interface_map(open_pin(directory / FAST_PATH_INTERFACE_MAP));
  const owned_descriptor addresses(open_pin(directory / FAST_PATH_LOCAL_ADDRESSES_MAP));
  const owned_descriptor broadcasts(open_pin(directory / FAST_PATH_LOCAL_BROADCASTS_MAP));
  const owned_descriptor vlans(open_pin(directory / FAST_PATH_VLANS_MAP));
  write_host_facts({interface_map.get(), addresses.get(), broadcasts.get(), vlans.get()}, interface);
}

// Refuses when any XDP program is attached: it is not ours to replace.
void check_no_other_program(const std::string& interface, unsigned index) {
  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  if (const int result = bpf_xdp_query(static_cast<int>(index), 0, &query); result != 0)
    throw fast_path_error(failure_text("cannot query XDP on " + interface, -result));
  if (query.prog_id != 0)
    throw fast_path_error("another XDP program (id " + std::to_string(query.prog_id) +
                          ") is attached to " + interface + "; detach it first");
}

std::string attach_failure(const std::string& interface, attach_mode mode, int error) {
  if (mode == attach_mode::native && (error == EOPNOTSUPP || error == EINVAL))
    return interface + "'s driver offers no native XDP; try --mode generic";
  if (error == EBUSY || error == EEXIST)
    return "another XDP program is attached to " + interface + "; detach it first";
  return failure_text("cannot attach the fast path to " + interface, error);
}

// The link that attaches the program; closing it unpinned would detach again.
owned_descriptor link_program(const fast_path_program& program, const std::string& interface,
                              unsigned index, attach_mode mode) {
  LIBBPF_OPTS(bpf_link_create_opts, options,
              .flags = mode == attach_mode::native ? XDP_FLAGS_DRV_MODE : XDP_FLAGS_SKB_MODE);
  const int link_fd = bpf_link_create(program.program_fd(), static_cast<int>(index), BPF_XDP, &options);
  if (link_fd < 0) throw fast_path_error(attach_failure(interface, mode, -link_fd));
  return owned_descriptor(link_fd);
}

// All pinned or none: a pin that fails takes those made before it away.
void pin_attachment(const fast_path_program& program, int link_fd, attach_mode mode, const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) throw fast_path_error(failure_text("cannot make " + directory.string(), error.value()));
  try {
    for (const char* map : pinned_maps) pin(program.map_fd(map), directory / map);
    record_mode(mode, directory);
    pin(link_fd, directory / link_pin);
  } catch (...) {
    remove_pins(directory);
    throw;
  }
}

void attach_anew(const std::string& interface, unsigned index, attach_mode mode, const fs::path& directory) {
  check_no_other_program(interface, index);
  ethernet_address(interface);  // refused before anything is loaded
  const fast_path_program program;
  write_host_facts({program.interface_fd(), program.local_addresses_fd(), program.local_broadcasts_fd(),
                    program.vlans_fd()},
                   interface);
  const owned_descriptor link = link_program(program, interface, index, mode);
  pin_attachment(program, link.get(), mode, directory);
}

}  // namespace

const char* mode_name(attach_mode mode) {
  switch (mode) {
    case attach_mode::native:
      return "native";
    case attach_mode::generic:
      return "generic";
    case attach_mode::unknown:
      break;
  }
  return "unknown";
}

attach_outcome attach_fast_path(const std::string& interface, std::optional<attach_mode> asked,
                                const std::string& pin_root) {
  check_interface_name(interface);
  const unsigned index = interface_index(interface);
  check_bpf_file_system(pin_root);
  check_pins_outlive_command(interface);
  const fs::path directory = namespace_directory(pin_root) / interface;
  adopt_older_pins(older_layout_directory(pin_root, interface), directory, index);
  if (attached_here(directory, index)) {
    check_same_mode(interface, index, asked);
    refresh_host_facts(directory, interface);
    return attach_outcome::refreshed;
  }
  attach_anew(interface, index, asked.value_or(attach_mode::native), directory);
  return attach_outcome::attached;
}

void detach_fast_path(const std::string& interface, const std::string& pin_root) {
  check_interface_name(interface);
  check_bpf_file_system(pin_root);
  fs::path directory = namespace_directory(pin_root) / interface;
  if (!fs::exists(directory / link_pin)) {
    if (access(pin_root.c_str(), X_OK) != 0 && errno == EACCES)
      throw fast_path_error(failure_text("cannot read " + pin_root, EACCES));
    const fs::path older = older_layout_directory(pin_root, interface);
    if (!older_pins_here(older, if_nametoindex(interface.c_str())))
      throw fast_path_error("the fast path is not attached to " + interface + " in this network namespace");
    directory = older;
  }
  const owned_descriptor link(open_pin(directory / link_pin));
  if (linked_interface(link.get()) != 0 && bpf_link_detach(link.get()) != 0)
    throw fast_path_error(failure_text("cannot detach the fast path from " + interface, errno));
  remove_pins(directory);
  std::error_code ignored;
  fs::remove(namespace_directory(pin_root), ignored);  // only once it is empty
}

}  // namespace reflector::xdp
