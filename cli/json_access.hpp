// Reading members of JSON answers whose shape is not guaranteed: a missing
// member or one of another type reads as empty text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace norvane_cli::json_access {

// The member `key`, of any type, when `value` is an object that has it; else
// null.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// The member `key` when `value` is an object and the member is a string.
std::string string_member(const nlohmann::json& value, std::string_view key);
// The value at a JSON pointer such as "/workspace/slug", or null when the
// path does not exist.
const nlohmann::json* at_pointer(const nlohmann::json& value, const char* pointer);
// The string at a JSON pointer.
std::string string_at(const nlohmann::json& value, const char* pointer);

// A program artifact's text as JSON, or a discarded value when it is not
// JSON. Artifacts carry control characters raw inside their strings, which
// a strict JSON reader refuses.
nlohmann::json parse_artifact(std::string_view text);

}  // namespace norvane_cli::json_access
