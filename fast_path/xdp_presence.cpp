/*
 * Walks this namespace's interfaces and asks libbpf of each whether an XDP program is attached,
 * stopping at the first one.
 */
#include "fast_path/xdp_presence.h"

#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <net/if.h>

namespace reflector::xdp {

bool xdp_program_on_any_interface() {
  struct if_nameindex* all = if_nameindex();
  if (all == nullptr) return true;
  bool found = false;
  for (const struct if_nameindex* one = all; one->if_index != 0 && !found; ++one) {
    LIBBPF_OPTS(bpf_xdp_query_opts, query);
    // A query that fails counts as found, as does a list that cannot be had.
    found = bpf_xdp_query(static_cast<int>(one->if_index), 0, &query) != 0 ||
            query.attach_mode != XDP_ATTACHED_NONE;
  }
  if_freenameindex(all);
  return found;
}

}  // namespace reflector::xdp
