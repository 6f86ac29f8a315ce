#include "error.hpp"

#include <fmt/format.h>

namespace nrx_state::error {

namespace {
constexpr const char* kInvalidFormat = "continuation encoding is invalid: {}";
constexpr const char* kUnsupportedValueEncoding = "unsupported value encoding";
}  // namespace

StateError StateError::invalid(std::string message) {
  return StateError{Invalid{std::move(message)}};
}

StateError StateError::unsupported_value_encoding() {
  return StateError{UnsupportedValueEncoding{}};
}

std::string_view StateError::message() const {
  if (const auto* invalid = std::get_if<Invalid>(&kind)) return invalid->message;
  return {};
}

std::string to_string(const StateError& error) {
  if (error.is_invalid()) return fmt::format(kInvalidFormat, error.message());
  return kUnsupportedValueEncoding;
}

}  // namespace nrx_state::error
