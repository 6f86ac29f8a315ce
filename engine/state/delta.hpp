// What changed in a continuation since the last persisted one, and whether a
// checkpoint should carry that difference or the whole continuation.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/state/continuation.hpp"

namespace nrx_state::delta {

using continuation::Continuation;
using continuation::ExecutionStatus;
using continuation::JoinReentry;
using continuation::JoinState;
using continuation::PendingOp;
using continuation::TryHandler;
using heap::HeapCell;
using value::Value;

// For the optional parts: the base had the part and the current continuation
// has none.
struct Cleared {
  bool operator==(const Cleared&) const = default;
};
struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
template <class T>
using Change = std::variant<Unchanged, Cleared, T>;

struct LocalPatch {
  std::uint32_t index = 0;
  Value value;
};

struct FrameDelta {
  std::uint32_t frame = 0;      // position from the bottom of the frame stack
  std::optional<std::uint32_t> pc;  // only when it moved
  std::vector<LocalPatch> locals;   // ascending index order
};

// Each part is absent (or Unchanged) when equal to the base's.
struct ContinuationDelta {
  std::vector<FrameDelta> frames;  // changed frames only, ascending
  std::optional<std::vector<Value>> stack;
  Change<PendingOp> pending;
  Change<Value> result;
  std::optional<std::vector<TryHandler>> try_stack;
  std::optional<ExecutionStatus> status;
  Change<JoinState> join;
  std::optional<std::vector<JoinReentry>> reentries;
  std::optional<std::vector<HeapCell>> heap;
  std::optional<std::vector<std::uint32_t>> iterating;
  std::optional<std::vector<std::optional<std::uint32_t>>> func_refs;
};

// Exactly one flag is set: `is_delta` with a delta, `is_full` without one.
struct PersistIntent {
  std::optional<ContinuationDelta> delta;
  bool is_delta = false;
  bool is_full = true;
};

// The difference of `current` against `base`, or none when their frames
// cannot be matched one to one.
std::optional<ContinuationDelta> diff_continuation(const Continuation& base, const Continuation& current);

// A delta when there is a base, fewer than 32 deltas were confirmed in a row
// and the delta counts strictly fewer values and cells than the whole state.
// Both continuations must have been absorbed and collected.
PersistIntent persist_intent(const Continuation* base, const Continuation& current,
                             std::uint32_t deltas_in_a_row);

}  // namespace nrx_state::delta
