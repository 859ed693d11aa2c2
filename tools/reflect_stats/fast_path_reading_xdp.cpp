#include <exception>

#include "fast_path/fast_path_attachments.h"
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
    state.unreadable = error.what();
  }
  return state;
}

}  // namespace reflector::tools
