#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace nrx_state::error {

// The one error type of the state module: heap operations and the value and
// continuation codecs return it. Callers outside the module use its display
// text.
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

  // "continuation encoding is invalid: …" with the message of an `Invalid`
  // error, "unsupported value encoding" for the other kind.
  std::string display() const;

  bool operator==(const StateError&) const = default;

  std::variant<Invalid, UnsupportedValueEncoding> kind;
};

static_assert(nrx_base::DisplayedError<StateError>);

}  // namespace nrx_state::error
