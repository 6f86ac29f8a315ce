// Checked when this file compiles.
#include "base/error.hpp"

#include <optional>
#include <string>

namespace nrx_base {
namespace {

// Meets the concept, because the std::string that display() returns converts to std::string_view.
struct Displayed {
  std::string display() const { return "x"; }
};
struct MessageField {
  std::string message;
};
// Fails the concept, because an optional string does not convert to std::string_view.
struct OptionalText {
  std::optional<std::string> display() const { return std::nullopt; }
};

static_assert(DisplayedError<Displayed>);
static_assert(!DisplayedError<MessageField>);
static_assert(!DisplayedError<OptionalText>);

}  // namespace
}  // namespace nrx_base
