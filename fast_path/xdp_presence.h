// Whether any interface of this network namespace carries an XDP program,
// asked of the interfaces over netlink, which any user may do. Where the
// fast path's pins cannot be read, this tells "nothing is attached here"
// (nothing to miss) from "something is attached and cannot be read".
#pragma once

namespace reflector::xdp {

// True also when an interface cannot be asked: unknown is not absent.
bool xdp_program_on_any_interface();

}  // namespace reflector::xdp
