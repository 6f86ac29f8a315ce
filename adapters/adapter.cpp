/*
 * Matches file names to adapters by the text after the last dot, or by the whole name when it has
 * no dot.
 */
#include "adapters/adapter.hpp"

#include <algorithm>

namespace norvane_adapters {
namespace adapter {

bool matches_extension(std::string_view file, std::span<const std::string_view> extensions) {
  const std::size_t dot = file.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? file : file.substr(dot + 1);
  return std::ranges::find(extensions, last) != extensions.end();
}

}  // namespace adapter

}  // namespace norvane_adapters
