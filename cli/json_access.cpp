#include "cli/json_access.hpp"

namespace norvane_cli::json_access {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found != value.end() ? &*found : nullptr;
}

std::string string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

const nlohmann::json* at_pointer(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json::json_pointer path(pointer);
  return value.contains(path) ? &value.at(path) : nullptr;
}

std::string string_at(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json* found = at_pointer(value, pointer);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace norvane_cli::json_access
