// Writes one JSON array of values the caller has already written as JSON
// (objects, quoted strings), in the order given.
#pragma once

#include <string>
#include <vector>

namespace reflector::tools {

std::string json_array(const std::vector<std::string>& members);

}  // namespace reflector::tools
