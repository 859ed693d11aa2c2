/*
 * Records the mode an attachment was made in, as a one-entry BPF array map pinned in the
 * attachment's pin directory, and reads it back. record_mode creates the map, stores 1 for
 * generic-or-not as below, and pins it; recorded_mode opens the pin read-only and turns a missing
 * pin, a failed read or any other value into unknown.
 */
#include "fast_path/recorded_mode.h"

#include <bpf/bpf.h>

#include <cerrno>
#include <cstdint>

#include "fast_path/attachment_pins.h"
#include "tool_platform/owned_descriptor.h"

namespace reflector::xdp {
namespace {

// The map's one value; 0 is what a map never written holds.
constexpr std::uint32_t native_value = 1;
constexpr std::uint32_t generic_value = 2;

}  // namespace

void record_mode(attach_mode mode, const std::filesystem::path& directory) {
  const owned_descriptor map(bpf_map_create(BPF_MAP_TYPE_ARRAY, "reflector_mode", sizeof(std::uint32_t),
                                            sizeof(std::uint32_t), 1, nullptr));
  if (map.get() < 0) throw fast_path_error(failure_text("cannot record the attachment's mode", errno));
  const std::uint32_t key = 0;
  // Any mode but generic, unknown included, is stored as native.
  const std::uint32_t value = mode == attach_mode::generic ? generic_value : native_value;
  if (bpf_map_update_elem(map.get(), &key, &value, BPF_ANY) != 0)
    throw fast_path_error(failure_text("cannot record the attachment's mode", errno));
  pin(map.get(), directory / mode_pin);
}

attach_mode recorded_mode(const std::filesystem::path& directory) {
  LIBBPF_OPTS(bpf_obj_get_opts, options, .file_flags = BPF_F_RDONLY);
  const owned_descriptor map(bpf_obj_get_opts((directory / mode_pin).c_str(), &options));
  const std::uint32_t key = 0;
  std::uint32_t value = 0;
  // A missing pin gives a negative descriptor, so the lookup is skipped.
  if (map.get() < 0 || bpf_map_lookup_elem(map.get(), &key, &value) != 0) return attach_mode::unknown;
  if (value == native_value) return attach_mode::native;
  if (value == generic_value) return attach_mode::generic;
  return attach_mode::unknown;
}

}  // namespace reflector::xdp
