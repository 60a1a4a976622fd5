/*
 * Checks scenario JSON and fills a Scenario only when every check passes. parse_json gives the
 * document; check_members refuses any top-level member other than format, time_scale and
 * terminals, and each member present is then checked in turn, while absent ones keep the Scenario
 * defaults. The first failure sets `error` and returns false. Values are gathered in a local
 * result and assigned only at the end, so a rejected scenario leaves the caller's Scenario
 * untouched.
 */
#include "scenario.h"

#include <set>

#include "json_document.h"

namespace pavo::sim {
namespace {

bool check_members(const json_value* object, const std::set<std::string_view>& known,
                   const char* where, std::string& error) {
    // Only member names are checked here; the caller has already made sure `object` is a JSON
    // object.
    for (unsigned int i = 0; i < object->u.object.length; ++i) {
        std::string_view name(object->u.object.values[i].name,
                              object->u.object.values[i].name_length);
        if (known.count(name) == 0) {
            error = std::string(where) + ": unknown member \"" + std::string(name) + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_scenario(std::string_view text, Scenario& scenario, std::string& error) {
    std::string parse_error;
    JsonDocument document = parse_json(text, parse_error);
    if (!document) {
        error = "scenario is not valid JSON: " + parse_error;
        return false;
    }
    const json_value* root = document.get();
    if (root->type != json_object) {
        error = "scenario: the top level must be an object";
        return false;
    }
    if (!check_members(root, {"format", "time_scale", "terminals"}, "scenario", error)) {
        return false;
    }
    Scenario result;
    if (const json_value* format = get_member(root, "format")) {
        auto value = get_integer(format);
        // Only the value 1 is accepted, and an absent "format" keeps the default 1.
        if (!value || *value != 1) {
            error = "scenario: \"format\" must be 1";
            return false;
        }
    }
    if (const json_value* scale = get_member(root, "time_scale")) {
        auto value = get_number(scale);
        // A negative scale is refused; 0 is accepted.
        if (!value || *value < 0.0) {
            error = "scenario: \"time_scale\" must be a number of at least 0";
            return false;
        }
        result.time_scale = *value;
    }
    if (const json_value* terminals = get_member(root, "terminals")) {
        if (terminals->type != json_array) {
            error = "scenario: \"terminals\" must be an array";
            return false;
        }
        // Only an empty array passes, so any terminal entry fails the whole scenario.
        if (terminals->u.array.length != 0) {
            error = "scenario: this simulator has no terminal kinds yet";
            return false;
        }
    }
    scenario = result;
    return true;
}

}  // namespace pavo::sim
