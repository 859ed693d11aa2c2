// The mode an attachment was made in, kept beside its pins: once its
// interface has gone the kernel can no longer say, and readers must not
// guess (a label that flips starts a new series in a scraper).
#pragma once

#include <filesystem>

#include "fast_path/fast_path_attachments.h"

namespace reflector::xdp {

// Pins a one-entry map holding the mode at <directory>/mode. Throws
// fast_path_error.
void record_mode(attach_mode mode, const std::filesystem::path& directory);

// The mode recorded there, read-only; unknown where none was recorded (pins
// of an older version) or it cannot be read.
attach_mode recorded_mode(const std::filesystem::path& directory);

}  // namespace reflector::xdp
