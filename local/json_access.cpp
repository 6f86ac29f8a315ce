/*
 * Thin access to the engine's JSON tree for request bodies: reading and writing text, looking up
 * members without assuming a shape, and reading numbers as 64-bit integers.
 */
#include "json_access.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvane_local {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

std::string to_text(const Json& value) {
  std::string out;
  nrx_state::json::write_json(out, value, nrx_state::json::Numbers::Int64);
  return out;
}

std::expected<Json, std::string> parse_json(std::string_view text) { return Json::parse_standard(text); }

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto& members = value.object();
  const auto it = members.find(key);
  // The pointer is into `value`, so it is valid only while that value lives unmodified.
  return it == members.end() ? nullptr : &it->second;
}

std::string json_string(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->string() : std::string();
}

// Trees come from the reader, which bounds their depth, so the recursion is
// bounded too.
std::size_t nesting(const Json& value) {
  std::size_t deepest = 0;
  if (value.is_array()) {
    for (const Json& element : value.array()) deepest = std::max(deepest, nesting(element));
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.object()) deepest = std::max(deepest, nesting(member));
  } else {
    return 0;
  }
  return deepest + 1;
}

std::optional<std::int64_t> as_int64(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double x = value.number();
  // -2^63 fits but 2^63 does not, hence the open upper bound; 3.5, NaN and 1e19 all give nullopt.
  if (!std::isfinite(x) || x != std::trunc(x) || x < -kTwoTo63 || x >= kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

std::int64_t engine_format_version(const Json* value) {
  if (value == nullptr) return 1;
  // A missing member and one that is not such an integer, e.g. 1.5 or "2", both give 1.
  return as_int64(*value).value_or(1);
}

}  // namespace norvane_local
