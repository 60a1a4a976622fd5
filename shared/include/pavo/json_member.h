// Looking up an object's members in a json-parser document. Names compare by their full
// length, so a name holding a NUL ("File name\u0000x") is never taken for a shorter one.
// Include only where json-parser's <json.h> is on the include path.
#pragma once

#include <json.h>

#include <memory>
#include <string_view>

namespace pavo {

struct JsonValueFree {
    void operator()(json_value* value) const { json_value_free(value); }
};
// A parsed document with one owner.
using UniqueJsonValue = std::unique_ptr<json_value, JsonValueFree>;

inline std::string_view json_name(const json_object_entry& entry) {
    return {entry.name, entry.name_length};
}

// The first member called `name`, or null when there is none or `object` is no object.
inline const json_value* json_member(const json_value* object, std::string_view name) {
    if (object == nullptr || object->type != json_object) {
        return nullptr;
    }
    for (unsigned int i = 0; i < object->u.object.length; ++i) {
        if (json_name(object->u.object.values[i]) == name) {
            return object->u.object.values[i].value;
        }
    }
    return nullptr;
}

}  // namespace pavo
