// Concurrent groups: Fork opens one, JoinAll and JoinAny close it.
#include <fmt/core.h>

#include "engine/core/engine.hpp"
#include "engine/core/messages.hpp"

namespace nrx_core::engine {

using nrx_state::continuation::JoinKind;
using nrx_state::continuation::JoinStatus;

namespace {

CoreError not_supported_yet(std::string_view instruction) {
  return CoreError::runtime(fmt::format(fmt::runtime(msg::kNotSupportedYet), instruction));
}

}  // namespace

Engine::Step Engine::begin_join(std::uint32_t, Pc) { return std::unexpected(not_supported_yet("Fork")); }

Engine::Step Engine::finish_join() { return std::unexpected(not_supported_yet("JoinAll")); }

Engine::Step Engine::finish_any() { return std::unexpected(not_supported_yet("JoinAny")); }

// A failed group throws its failure; a race with a winner hands the winner's
// result to the program. Any other group stays open.
std::expected<void, CoreError> Engine::close_decided_group() {
  const auto& join = continuation.join;
  if (!join) return {};
  if (join->state == JoinStatus::Failed) return throw_join_failure();
  if (join->kind == JoinKind::Any && join->state == JoinStatus::Succeeded) return publish_race_success();
  return {};
}

std::expected<void, CoreError> Engine::throw_join_failure() {
  return std::unexpected(CoreError::runtime(msg::kGroupsNotSupportedYet));
}

std::expected<void, CoreError> Engine::publish_race_success() {
  return std::unexpected(CoreError::runtime(msg::kGroupsNotSupportedYet));
}

}  // namespace nrx_core::engine
