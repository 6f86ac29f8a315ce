// Execution views, start, events and cancellation: not built yet. Each
// answers 501 so that no client mistakes it for a success.
#include "runtime.hpp"

namespace norvane_local {

std::expected<Json, LocalError> LocalRuntime::list_executions() {
  return std::unexpected(LocalError::not_available("Listing executions"));
}

std::expected<Json, LocalError> LocalRuntime::get_execution(std::string_view) {
  return std::unexpected(LocalError::not_available("Reading an execution"));
}

std::expected<Json, LocalError> LocalRuntime::result(std::string_view) {
  return std::unexpected(LocalError::not_available("Reading an execution's result"));
}

std::expected<Json, LocalError> LocalRuntime::start(const Json&) {
  return std::unexpected(LocalError::not_available("Starting an execution"));
}

std::expected<Json, LocalError> LocalRuntime::send(std::string_view, const Json&) {
  return std::unexpected(LocalError::not_available("Sending an event"));
}

std::expected<Json, LocalError> LocalRuntime::cancel(std::string_view) {
  return std::unexpected(LocalError::not_available("Cancelling an execution"));
}

}  // namespace norvane_local
