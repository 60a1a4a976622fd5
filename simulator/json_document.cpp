/*
 * Wraps the json-parser library. parse_json turns text into a document with one owner. Each get_*
 * helper reads one value and returns an empty optional when the value is null or of another JSON
 * type. read_bool builds on these to read an optional true/false member of a terminal object.
 */
#include "json_document.h"
#include "pavo/json_member.h"

#include <cstring>

namespace pavo::sim {

JsonDocument parse_json(std::string_view text, std::string& error) {
    json_settings settings{};
    char message[json_error_max] = {};
    // Passing the size means the view need not end with a NUL; zeroed settings ask for the
    // parser's defaults.
    JsonDocument document(json_parse_ex(&settings, text.data(), text.size(), message));
    // `error` is only written when parsing fails, and then from the message the parser filled.
    if (!document) {
        error = message;
    }
    return document;
}

const json_value* get_member(const json_value* object, std::string_view name) {
    return json_member(object, name);
}

std::optional<std::string> get_string(const json_value* value) {
    if (value == nullptr || value->type != json_string) {
        return std::nullopt;
    }
    return std::string(value->u.string.ptr, value->u.string.length);
}

std::optional<std::int64_t> get_integer(const json_value* value) {
    if (value == nullptr || value->type != json_integer) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value->u.integer);
}

std::optional<double> get_number(const json_value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->type == json_double) {
        return value->u.dbl;
    }
    // Integers are accepted too and converted, so a member written as 2 reads as 2.0.
    if (value->type == json_integer) {
        return static_cast<double>(value->u.integer);
    }
    return std::nullopt;
}

std::optional<bool> get_bool(const json_value* value) {
    if (value == nullptr || value->type != json_boolean) {
        return std::nullopt;
    }
    return value->u.boolean != 0;
}

bool read_bool(const json_value* object, const char* name, bool& field, std::string& error) {
    const json_value* value = get_member(object, name);
    // An absent member is not an error and leaves `field` as it was.
    if (value == nullptr) {
        return true;
    }
    auto flag = get_bool(value);
    if (!flag) {
        error = std::string("terminal: \"") + name + "\" must be true or false";
        return false;
    }
    field = *flag;
    return true;
}

}  // namespace pavo::sim
