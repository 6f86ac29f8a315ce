/*
 * Gives the host protocol its names, tells which responses answer a request or wake a suspended
 * execution, pulls the branch and value out of a wake, and builds the colon-joined identifiers the
 * engine hands the host. Name tables are read by variant index, so they follow the order of the
 * Data alternatives. Identifiers nest: an invoke id feeds the child execution id, and a group site
 * feeds each branch id.
 */
#include "engine/core/protocol.hpp"

#include <fmt/core.h>

namespace nrx_core::protocol {
namespace {

// There is one slot per Data alternative, listed in variant order; name() reads it by
// data.index().
constexpr std::array<std::string_view, std::variant_size_v<HostRequest::Data>> kRequestNames = {
    "persist_checkpoint", "run_effect",   "persist_effect", "register_timer",
    "register_wait",      "create_child", "fetch_artifact",
};
constexpr std::array<std::string_view, std::variant_size_v<HostResponse::Data>> kResponseNames = {
    "ack",         "persist_confirmed", "effect_result", "effect_failed", "event_payload",
    "timer_fired", "child_result",      "cancel",        "artifact",
};

}  // namespace

std::string_view to_string(EffectOutcome outcome) {
  return outcome == EffectOutcome::Completed ? "completed" : "failed";
}

std::string_view HostRequest::name() const { return kRequestNames[data.index()]; }

std::string_view HostResponse::name() const { return kResponseNames[data.index()]; }

bool accepts(const HostRequest& request, const HostResponse& response) {
  using R = HostResponse::Kind;
  switch (request.kind()) {
    case HostRequest::Kind::PersistCheckpoint:
      // A checkpoint takes either a persistence confirmation or a plain ack.
      return response.kind() == R::PersistConfirmed || response.kind() == R::Ack;
    case HostRequest::Kind::RunEffect:
      return response.kind() == R::EffectResult || response.kind() == R::EffectFailed;
    case HostRequest::Kind::PersistEffect:
    case HostRequest::Kind::RegisterTimer:
    case HostRequest::Kind::RegisterWait:
    case HostRequest::Kind::CreateChild:
      return response.kind() == R::Ack;
    // No response is accepted for a fetch_artifact request, not even Artifact.
    case HostRequest::Kind::FetchArtifact:
      return false;
  }
  // Reached only by a kind outside the cases listed above.
  return false;
}

// These four kinds wake an execution; acks and effect answers do not.
bool is_wake(const HostResponse& response) {
  using R = HostResponse::Kind;
  switch (response.kind()) {
    case R::EventPayload:
    case R::TimerFired:
    case R::ChildResult:
    case R::Cancel:
      return true;
    default:
      return false;
  }
}

std::optional<std::string_view> addressed_branch(const HostResponse& response) {
  const std::optional<std::string>* branch = nullptr;
  if (const auto* event = response.get_if<HostResponse::EventPayload>()) branch = &event->branch;
  if (const auto* timer = response.get_if<HostResponse::TimerFired>()) branch = &timer->branch;
  if (const auto* child = response.get_if<HostResponse::ChildResult>()) branch = &child->branch;
  // The pointer stays null for kinds without a branch field, such as Cancel; a set pointer to an
  // empty optional also gives none.
  if (branch == nullptr || !*branch) return std::nullopt;
  return std::string_view(**branch);
}

// Taken by value so the payload can be moved out; a timer has no payload and hands over undefined.
std::optional<Value> wake_value(HostResponse response) {
  if (auto* event = response.get_if<HostResponse::EventPayload>()) return std::move(event->value);
  if (response.get_if<HostResponse::TimerFired>()) return Value::undefined();
  if (auto* child = response.get_if<HostResponse::ChildResult>()) return std::move(child->value);
  return std::nullopt;
}

std::string idempotency_key(std::string_view execution_id, std::string_view effect_key) {
  return fmt::format("{}:{}", execution_id, effect_key);
}

std::string wait_id(std::string_view execution_id, std::string_view event_name, nrx_ir::Pc pc) {
  // The empty third field is where a correlation key would go.
  return fmt::format("{}:{}:{}:{}", execution_id, event_name, "", pc);
}

std::string invoke_id(std::string_view execution_id, nrx_ir::Pc pc, std::uint32_t occurrence) {
  // For pc 5, occurrence 0 gives "run1:invoke:5" and occurrence 2 gives "run1:invoke:5:2".
  if (occurrence == 0) return fmt::format("{}:invoke:{}", execution_id, pc);
  return fmt::format("{}:invoke:{}:{}", execution_id, pc, occurrence);
}

// "run1:invoke:5" becomes "child:run1:invoke:5".
std::string child_execution_id(std::string_view invoke_id) { return fmt::format("child:{}", invoke_id); }

std::string group_site(std::string_view execution_id, nrx_ir::Pc fork_pc, std::uint32_t reentry) {
  // Fork pc 3 at reentry 0 gives "run1:3:0"; branch_id then adds the index, giving "run1:3:0:1".
  return fmt::format("{}:{}:{}", execution_id, fork_pc, reentry);
}

std::string branch_id(std::string_view site, std::uint32_t branch_index) {
  return fmt::format("{}:{}", site, branch_index);
}

}  // namespace nrx_core::protocol
