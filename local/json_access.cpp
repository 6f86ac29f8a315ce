#include "json_access.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace norvane_local {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

void write_number(std::string& out, double x) {
  if (std::isfinite(x) && x == std::trunc(x) && x >= -kTwoTo63 && x <= kTwoTo63) {
    // 2^63 itself does not fit; it saturates.
    const std::int64_t n = x == kTwoTo63 ? std::numeric_limits<std::int64_t>::max()
                                         : static_cast<std::int64_t>(x);
    fmt::format_to(std::back_inserter(out), "{}", n);
    return;
  }
  nrx_state::json::write_json(out, Json(x));
}

// Trees come from the readers or from values exported for a host, both
// bounded in depth, so the recursion is too.
void write_text(std::string& out, const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Number:
      write_number(out, value.number());
      return;
    case Json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.array()) {
        if (!first) out.push_back(',');
        first = false;
        write_text(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.object()) {
        if (!first) out.push_back(',');
        first = false;
        nrx_state::json::write_string(out, key);
        out.push_back(':');
        write_text(out, member);
      }
      out.push_back('}');
      return;
    }
    default:
      nrx_state::json::write_json(out, value);
      return;
  }
}

}  // namespace

std::string to_text(const Json& value) {
  std::string out;
  write_text(out, value);
  return out;
}

std::expected<Json, std::string> parse_json(std::string_view text) { return Json::parse(text); }

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto& members = value.object();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

std::string json_string(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->string() : std::string();
}

std::optional<std::int64_t> as_int64(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double x = value.number();
  if (!std::isfinite(x) || x != std::trunc(x) || x < -kTwoTo63 || x >= kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

std::int64_t engine_format_version(const Json* value) {
  if (value == nullptr) return 1;
  return as_int64(*value).value_or(1);
}

}  // namespace norvane_local
