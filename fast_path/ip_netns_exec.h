// Whether reflect-xdp runs under ip netns exec. That command gives what it
// runs a mount namespace of its own with /sys mounted afresh for the
// network namespace: /sys/fs/bpf is empty there, and a BPF file system
// mounted there vanishes when the command ends, and the fast path's pins
// with it. nsenter --net= enters the network namespace alone and keeps the
// host's BPF file system.
#pragma once

#include <string>

namespace reflector::xdp {

// Throws fast_path_error, saying to use nsenter, when the pin root's parent
// is no BPF file system and this runs under ip netns exec.
void check_bpf_file_system_outside_ip_netns_exec();

// Throws fast_path_error, saying to use nsenter, when this runs under ip
// netns exec: whatever BPF file system it sees was mounted for the command
// alone, and an attachment pinned there would not outlive it.
void check_pins_outlive_command(const std::string& interface);

}  // namespace reflector::xdp
