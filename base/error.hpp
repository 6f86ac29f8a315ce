// What every module's error type has in common: one way to its display text,
// the text a user reads and the text it carries across module boundaries.
#pragma once

#include <concepts>
#include <string_view>

namespace nrx_base {

template <class E>
concept DisplayedError = requires(const E& error) {
  { error.display() } -> std::convertible_to<std::string_view>;
};

}  // namespace nrx_base
