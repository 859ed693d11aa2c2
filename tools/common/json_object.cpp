/*
 * Builds JSON text. json_quoted escapes a string, and json_object appends "key":value pairs to
 * members_, separated by commas, while text() wraps them in braces. Each add_ method renders its
 * value and passes it through add_member, returning the object so that calls chain; the _or_null
 * variants write null for an empty optional.
 */
#include "tools/common/json_object.h"

#include <cmath>
#include <cstdio>

namespace reflector::tools {

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

json_object& json_object::add_member(std::string_view key, std::string_view json) {
  if (!members_.empty()) members_ += ",";
  members_ += json_quoted(key);
  members_ += ":";
  members_ += json;
  return *this;
}

json_object& json_object::add_string(std::string_view key, std::string_view value) {
  return add_member(key, json_quoted(value));
}

json_object& json_object::add_number(std::string_view key, double value) {
  if (!std::isfinite(value)) return add_null(key);  // JSON has no NaN or infinity
  char text[32];
  // %.6g keeps six significant digits: 0.0123456789 becomes 0.0123457 and 1234567.0 becomes
  // 1.23457e+06, both valid JSON numbers.
  std::snprintf(text, sizeof text, "%.6g", value);
  return add_member(key, text);
}

json_object& json_object::add_integer(std::string_view key, std::uint64_t value) {
  return add_member(key, std::to_string(value));
}

json_object& json_object::add_bool(std::string_view key, bool value) {
  return add_member(key, value ? "true" : "false");
}

json_object& json_object::add_null(std::string_view key) { return add_member(key, "null"); }

// The text goes in unescaped, so the caller must pass valid JSON.
json_object& json_object::add_raw(std::string_view key, std::string_view json) {
  return add_member(key, json);
}

json_object& json_object::add_integer_or_null(std::string_view key, std::optional<std::uint64_t> value) {
  return value ? add_integer(key, *value) : add_null(key);
}

json_object& json_object::add_number_or_null(std::string_view key, std::optional<double> value) {
  return value ? add_number(key, *value) : add_null(key);
}

json_object& json_object::add_string_or_null(std::string_view key, std::optional<std::string_view> value) {
  return value ? add_string(key, *value) : add_null(key);
}

}  // namespace reflector::tools
