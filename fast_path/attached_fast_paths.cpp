// The listing half of fast_path_attachments.h: it reads the pins and asks
// the interfaces, and opens nothing for writing.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <net/if.h>

#include <algorithm>
#include <filesystem>

#include "fast_path/attachment_pins.h"
#include "fast_path/fast_path_attachments.h"
#include "fast_path/recorded_mode.h"
#include "tool_platform/owned_descriptor.h"

namespace reflector::xdp {
namespace {

namespace fs = std::filesystem;

// Whether the interface named by the pins' directory is there with an XDP
// program on it, asked of the interface rather than of the link: a link
// opens for reading and writing alone, which a reader has no business with.
void read_attachment_state(attachment& one) {
  const unsigned index = if_nametoindex(one.interface.c_str());
  if (index == 0) return;  // gone, and the kernel detached the program with it

  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  if (const int result = bpf_xdp_query(static_cast<int>(index), 0, &query); result != 0)
    throw fast_path_error(failure_text("cannot query XDP on " + one.interface, -result));
  one.attached = query.prog_id != 0;
  one.program_id = query.prog_id;
  if (one.attached)
    one.mode = query.attach_mode == XDP_ATTACHED_SKB ? attach_mode::generic : attach_mode::native;
}

void read_pinned_maps(attachment& one, const fs::path& directory) {
  owned_descriptor counters(open_pin_for_reading(directory / FAST_PATH_COUNTERS_MAP));
  owned_descriptor addresses(open_pin_for_reading(directory / FAST_PATH_LOCAL_ADDRESSES_MAP));
  one.counters = read_counters(counters.get());
  one.local_addresses = count_local_addresses(addresses.get());
}

attachment read_attachment(const fs::path& directory) {
  attachment one;
  one.interface = directory.filename().string();
  one.mode = recorded_mode(directory);
  read_attachment_state(one);
  read_pinned_maps(one, directory);
  return one;
}

}  // namespace

std::vector<attachment> attached_fast_paths(const std::string& pin_root) {
  check_bpf_file_system(pin_root);
  const fs::path directory = namespace_directory(pin_root);
  std::vector<attachment> found;
  std::error_code error;
  // Unable to look is not the same as nothing attached.
  const bool pinned_any = fs::exists(directory, error);
  if (error) throw fast_path_error(failure_text("cannot read " + directory.string(), error.value()));
  if (!pinned_any) return found;
  fs::directory_iterator entries(directory, error);
  if (error) throw fast_path_error(failure_text("cannot read " + directory.string(), error.value()));
  for (const auto& entry : entries) {
    if (fs::exists(entry.path() / link_pin)) found.push_back(read_attachment(entry.path()));
  }
  std::sort(found.begin(), found.end(),
            [](const attachment& a, const attachment& b) { return a.interface < b.interface; });
  return found;
}

}  // namespace reflector::xdp
