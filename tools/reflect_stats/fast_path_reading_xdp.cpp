#include <exception>

#include "fast_path/fast_path_attachments.h"
#include "fast_path/xdp_presence.h"
#include "tools/reflect_stats/fast_path_reading.h"

namespace reflector::tools {
namespace {

fast_path_view view_of(const xdp::attachment& attachment) {
  return {attachment.interface, attachment.attached, xdp::mode_name(attachment.mode), attachment.counters};
}

}  // namespace

fast_path_state read_fast_path() {
  fast_path_state state;
  state.built = true;
  try {
    for (const auto& attachment : xdp::attached_fast_paths()) state.attachments.push_back(view_of(attachment));
  } catch (const std::exception& error) {
    // No XDP program on any interface here: nothing attached, whatever the
    // pins would have said, and nothing an operator should be warned of.
    if (xdp::xdp_program_on_any_interface()) state.unreadable = error.what();
  }
  return state;
}

}  // namespace reflector::tools
