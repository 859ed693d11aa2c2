/*
 * Joins already-written JSON values with commas inside brackets; no members give "[]".
 */
#include "tools/common/json_array.h"

namespace reflector::tools {

std::string json_array(const std::vector<std::string>& members) {
  std::string text = "[";
  for (const auto& member : members) {
    if (text.size() > 1) text += ',';
    text += member;
  }
  return text + "]";
}

}  // namespace reflector::tools
