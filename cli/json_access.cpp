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

// The json_pointer constructor throws on a malformed pointer such as one without a leading "/".
// Only a well-formed path that is absent yields null.
const nlohmann::json* at_pointer(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json::json_pointer path(pointer);
  return value.contains(path) ? &value.at(path) : nullptr;
}

std::string string_at(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json* found = at_pointer(value, pointer);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

nlohmann::json parse_artifact(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (in_string && byte < 0x20) {
      escaped += "\\u00";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
      continue;
    }
    escaped += text[i];
    if (byte == '"') {
      in_string = !in_string;
    } else if (byte == '\\' && in_string && i + 1 < text.size()) {
      // The byte after a backslash is copied as is, even a control byte, so "\\\x01" stays invalid
      // rather than becoming an escape.
      escaped += text[++i];  // an escaped quote does not end the string
    }
  }
  // With exceptions turned off, a parse error yields a discarded value that callers test with
  // is_discarded().
  return nlohmann::json::parse(escaped, nullptr, false);
}

}  // namespace norvane_cli::json_access
