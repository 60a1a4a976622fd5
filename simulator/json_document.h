// A parsed JSON document (json-parser) with one owner, and small typed lookups.
#pragma once

#include <json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pavo/json_member.h"

namespace pavo::sim {

using JsonDocument = UniqueJsonValue;

// Parses `text`; on failure returns null and describes the fault in `error`.
JsonDocument parse_json(std::string_view text, std::string& error);

// Member `name` of an object, or null when absent or `object` is no object.
const json_value* get_member(const json_value* object, std::string_view name);

std::optional<std::string> get_string(const json_value* value);
std::optional<std::int64_t> get_integer(const json_value* value);
std::optional<double> get_number(const json_value* value);
std::optional<bool> get_bool(const json_value* value);

// A terminal's optional true/false member: `field` keeps its value when the member is
// absent; anything but true or false is refused with a message naming the member.
bool read_bool(const json_value* object, const char* name, bool& field, std::string& error);

}  // namespace pavo::sim
