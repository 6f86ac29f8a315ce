// What the engine asks of its host and what the host answers. Plain values
// moved between engine and host on one thread; never serialised.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/variant.hpp"
#include "engine/ir/instruction.hpp"
#include "engine/state/delta.hpp"
#include "engine/state/value.hpp"

namespace nrx_core::protocol {

using nrx_state::delta::ContinuationDelta;
using nrx_state::value::Value;

enum class EffectOutcome : std::uint8_t { Completed, Failed };
// "completed" or "failed".
std::string_view to_string(EffectOutcome outcome);

struct EffectRecord {
  std::string key;
  std::string idempotency_key;
  // The effect's result when completed; the failure message as a string value when failed.
  std::optional<Value> result;
  EffectOutcome outcome = EffectOutcome::Completed;
};

struct WaitRegistration {
  std::string wait_id;
  std::string event_name;
  std::optional<std::string> correlation_key;  // the engine leaves it empty
};

struct ChildSpec {
  std::string invoke_id;
  std::string child_execution_id;
  std::string program_name;
  std::vector<Value> args;  // exported to plain trees where possible
};

struct HostRequest : nrx_base::Tagged<HostRequest> {
  struct PersistCheckpoint {
    std::uint64_t revision = 0;              // the continuation's revision plus 1
    std::uint64_t base_revision = 0;         // of the persisted base; 0 without one
    std::optional<ContinuationDelta> delta;  // present exactly when is_delta
    bool is_delta = false;
    bool is_full = true;
  };
  struct RunEffect {
    std::string key;
    std::string idempotency_key;
    Value input;
  };
  struct PersistEffect {
    EffectRecord record;
  };
  struct RegisterTimer {
    std::optional<std::string> branch;  // the branch id inside a concurrent group
    std::uint64_t wake_at_ms = 0;       // absolute milliseconds
  };
  struct RegisterWait {
    WaitRegistration wait;
  };
  struct CreateChild {
    ChildSpec child;
  };
  struct FetchArtifact {
    std::string hash;
  };

  // Alternatives in the protocol's order.
  using Data = std::variant<PersistCheckpoint, RunEffect, PersistEffect, RegisterTimer, RegisterWait, CreateChild,
                            FetchArtifact>;
  enum class Kind : std::uint8_t {
    PersistCheckpoint,
    RunEffect,
    PersistEffect,
    RegisterTimer,
    RegisterWait,
    CreateChild,
    FetchArtifact
  };

  // The request's name as messages spell it, e.g. "run_effect".
  std::string_view name() const;

  // An alternative converts to the request that holds it.
  template <class T>
    requires std::constructible_from<Data, T>
  HostRequest(T&& alternative) : data(std::forward<T>(alternative)) {}

  Data data;
};
static_assert(nrx_base::kinds_name_alternatives<
    HostRequest::Data,
    nrx_base::Names<HostRequest::Kind::PersistCheckpoint, HostRequest::PersistCheckpoint>,
    nrx_base::Names<HostRequest::Kind::RunEffect, HostRequest::RunEffect>,
    nrx_base::Names<HostRequest::Kind::PersistEffect, HostRequest::PersistEffect>,
    nrx_base::Names<HostRequest::Kind::RegisterTimer, HostRequest::RegisterTimer>,
    nrx_base::Names<HostRequest::Kind::RegisterWait, HostRequest::RegisterWait>,
    nrx_base::Names<HostRequest::Kind::CreateChild, HostRequest::CreateChild>,
    nrx_base::Names<HostRequest::Kind::FetchArtifact, HostRequest::FetchArtifact>>);


struct HostResponse : nrx_base::Tagged<HostResponse> {
  struct Ack {};
  struct PersistConfirmed {
    std::uint64_t revision = 0;
  };
  struct EffectResult {
    Value value;
  };
  struct EffectFailed {
    std::string message;
  };
  struct EventPayload {
    Value value;
    std::optional<std::string> branch;  // addresses one branch of the open group
  };
  struct TimerFired {
    std::optional<std::string> branch;
  };
  struct ChildResult {
    Value value;
    std::optional<std::string> branch;
  };
  struct Cancel {};
  struct Artifact {
    std::string text;
  };

  // Alternatives in the protocol's order.
  using Data = std::variant<Ack, PersistConfirmed, EffectResult, EffectFailed, EventPayload, TimerFired, ChildResult,
                            Cancel, Artifact>;
  enum class Kind : std::uint8_t {
    Ack,
    PersistConfirmed,
    EffectResult,
    EffectFailed,
    EventPayload,
    TimerFired,
    ChildResult,
    Cancel,
    Artifact
  };

  static HostResponse ack() { return {Ack{}}; }
  static HostResponse persist_confirmed(std::uint64_t revision) { return {PersistConfirmed{revision}}; }
  static HostResponse effect_result(Value value) { return {EffectResult{std::move(value)}}; }
  static HostResponse effect_failed(std::string message) { return {EffectFailed{std::move(message)}}; }
  static HostResponse event_payload(Value value, std::optional<std::string> branch = std::nullopt) {
    return {EventPayload{std::move(value), std::move(branch)}};
  }
  static HostResponse timer_fired(std::optional<std::string> branch = std::nullopt) {
    return {TimerFired{std::move(branch)}};
  }
  static HostResponse child_result(Value value, std::optional<std::string> branch = std::nullopt) {
    return {ChildResult{std::move(value), std::move(branch)}};
  }
  static HostResponse cancel() { return {Cancel{}}; }
  static HostResponse artifact(std::string text) { return {Artifact{std::move(text)}}; }

  // The response's name as messages spell it, e.g. "persist_confirmed".
  std::string_view name() const;

  // An alternative converts to the response that holds it.
  template <class T>
    requires std::constructible_from<Data, T>
  HostResponse(T&& alternative) : data(std::forward<T>(alternative)) {}

  Data data;
};
static_assert(nrx_base::kinds_name_alternatives<
    HostResponse::Data,
    nrx_base::Names<HostResponse::Kind::Ack, HostResponse::Ack>,
    nrx_base::Names<HostResponse::Kind::PersistConfirmed, HostResponse::PersistConfirmed>,
    nrx_base::Names<HostResponse::Kind::EffectResult, HostResponse::EffectResult>,
    nrx_base::Names<HostResponse::Kind::EffectFailed, HostResponse::EffectFailed>,
    nrx_base::Names<HostResponse::Kind::EventPayload, HostResponse::EventPayload>,
    nrx_base::Names<HostResponse::Kind::TimerFired, HostResponse::TimerFired>,
    nrx_base::Names<HostResponse::Kind::ChildResult, HostResponse::ChildResult>,
    nrx_base::Names<HostResponse::Kind::Cancel, HostResponse::Cancel>,
    nrx_base::Names<HostResponse::Kind::Artifact, HostResponse::Artifact>>);


// Whether `response` is an answer that `request` takes.
bool accepts(const HostRequest& request, const HostResponse& response);

// Whether `response` can wake a suspended execution (nothing outstanding).
bool is_wake(const HostResponse& response);

// The branch id a wake addresses; none for a wake without one and for every
// other response.
std::optional<std::string_view> addressed_branch(const HostResponse& response);

// What a wake hands to the program: an event's payload or a child's result,
// undefined for a timer; none for every other response.
std::optional<Value> wake_value(HostResponse response);

// Identifiers the engine makes. `pc` is the durable instruction's position in
// the entry function.
std::string idempotency_key(std::string_view execution_id, std::string_view effect_key);
std::string wait_id(std::string_view execution_id, std::string_view event_name, nrx_ir::Pc pc);
// `occurrence` counts the earlier invocations answered at the same position
// (an Invoke in a loop): the first is "{}:invoke:{}", later ones add ":{n}",
// so every child gets its own id.
std::string invoke_id(std::string_view execution_id, nrx_ir::Pc pc, std::uint32_t occurrence);
std::string child_execution_id(std::string_view invoke_id);
std::string group_site(std::string_view execution_id, nrx_ir::Pc fork_pc, std::uint32_t reentry);
std::string branch_id(std::string_view site, std::uint32_t branch_index);

}  // namespace nrx_core::protocol
