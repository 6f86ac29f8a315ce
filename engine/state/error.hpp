#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace nrx_state::error {

// The one error type of the state module: heap operations and the value and
// continuation codecs return it. Callers outside the module use its display
// text (`to_string`).
class StateError {
 public:
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  struct UnsupportedValueEncoding {
    bool operator==(const UnsupportedValueEncoding&) const = default;
  };

  static StateError invalid(std::string message);
  static StateError unsupported_value_encoding();

  // The message of an `Invalid` error; empty for the other kind.
  std::string_view message() const;
  bool is_invalid() const { return std::holds_alternative<Invalid>(kind); }

  bool operator==(const StateError&) const = default;

  std::variant<Invalid, UnsupportedValueEncoding> kind;
};

std::string to_string(const StateError& error);

}  // namespace nrx_state::error
