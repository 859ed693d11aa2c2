// Where an attachment lives on the BPF file system: its link and maps are
// pinned by name in <pin root>/net:<namespace>/<interface>/, which is what
// lets them outlive the loader and lets later runs find, read and detach
// them. <namespace> is the inode of the network namespace the loader runs in
// (stat -L -c %i /proc/self/ns/net), so that the same interface name in two
// namespaces (every container's eth0) makes two attachments, and a command
// sees only its own namespace's. The ':' keeps these directories apart from
// <pin root>/<interface>/, where older versions pinned, since no interface
// name holds one. The loader's own: attaching, detaching and listing share
// this layout and its checks.
#pragma once

#include <filesystem>
#include <string>

#include "fast_path/fast_path_layout.h"

namespace reflector::xdp {

// The pins of one attachment, by name under <pin root>/<interface>/.
inline constexpr const char* link_pin = "link";
inline constexpr const char* pinned_maps[] = {FAST_PATH_COUNTERS_MAP, FAST_PATH_INTERFACE_MAP,
                                              FAST_PATH_LOCAL_ADDRESSES_MAP,
                                              FAST_PATH_LOCAL_BROADCASTS_MAP, FAST_PATH_VLANS_MAP};

// The attachment's mode, as attached: the interface, once gone, can no
// longer say.
inline constexpr const char* mode_pin = "mode";

// This network namespace's directory under the pin root. Throws
// fast_path_error.
std::filesystem::path namespace_directory(const std::string& pin_root);
// <pin root>/<interface>/, where versions before the namespaces pinned.
std::filesystem::path older_layout_directory(const std::string& pin_root, const std::string& interface);

// Interface names become directory names: throws fast_path_error ("no
// interface") for a name the kernel would not allow, or one that is a path.
void check_interface_name(const std::string& interface);

// Throws fast_path_error, saying how to mount one, when the pin root's
// parent is no BPF file system.
void check_bpf_file_system(const std::string& pin_root);

// A pinned object opened for reading and writing. Throws fast_path_error.
int open_pin(const std::filesystem::path& path);
// A pinned map opened read-only: read permission on its pin is all it
// takes, and the attachment's maps stay as they are. Throws fast_path_error.
int open_pin_for_reading(const std::filesystem::path& path);

// Throws fast_path_error.
void pin(int fd, const std::filesystem::path& path);
// Removes the link's and the maps' pins and their directory, whichever are
// there.
void remove_pins(const std::filesystem::path& directory);

}  // namespace reflector::xdp
