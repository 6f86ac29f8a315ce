/*
 * Turns JSON text into engine values: an array is parsed, each element is decoded through
 * json_value, and the first failing element ends decoding with its error. Errors from the state
 * layer become runtime CoreErrors that carry their display text.
 */
#include "engine/core/wire.hpp"

#include "engine/core/messages.hpp"
#include "engine/state/encode.hpp"

namespace nrx_core::wire {

std::expected<std::vector<Value>, CoreError> decode_args_array(std::string_view text) {
  auto document = nrx_state::json::Json::parse(text);
  if (!document) return std::unexpected(core_state(nrx_state::error::StateError::invalid(document.error())));
  if (!document->is_array()) return std::unexpected(CoreError::runtime(msg::kArgsNotArray));
  std::vector<Value> values;
  values.reserve(document->array().size());
  for (const auto& element : document->array()) {
    auto value = json_value(element);
    if (!value) return std::unexpected(value.error());
    values.push_back(std::move(*value));
  }
  return values;
}

std::expected<Value, CoreError> json_value(const nrx_state::json::Json& element) {
  // The parsed element is serialised back to text, because the value decoder takes text, so each
  // element is parsed twice.
  auto value = nrx_state::encode::decode_value(element.stringify());
  if (!value) return std::unexpected(core_state(value.error()));
  return std::move(*value);
}

CoreError core_state(const nrx_state::error::StateError& error) {
  return CoreError::runtime(error.display());
}

}  // namespace nrx_core::wire
