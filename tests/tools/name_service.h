// How the tools run by a test look names up, set for the calling process
// and the children it starts afterwards: in a mount namespace of its own,
// files bound over /etc/nsswitch.conf and /etc/resolv.conf.
#pragma once

#include <string>

namespace reflector::test {

enum class name_service {
  host_table_only,    // /etc/hosts alone: an unknown name is plainly unknown
  silent_nameserver,  // DNS through a nameserver no datagram can reach
};

// Returns an empty string on success, otherwise why it could not be done.
std::string use_name_service(name_service service);

}  // namespace reflector::test
