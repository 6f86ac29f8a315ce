/*
 * Computes what changed in a continuation since a base one and decides whether a checkpoint stores
 * that difference or the whole state. `diff_continuation` walks the frames pairwise, recording
 * moved pcs and changed locals, and records each other part either as a whole copy or as a
 * `Change` variant. `persist_intent` then compares `delta_cost` with `full_cost` and caps runs of
 * consecutive deltas. Values and heap cells are compared with `Value::eq` and `HeapCell::eq`; the
 * other parts use `operator==`.
 */
#include "engine/state/delta.hpp"

#include <algorithm>
#include <cstddef>

namespace nrx_state::delta {

namespace {

// With `deltas_in_a_row` at 32 or more, a full continuation is forced.
constexpr std::uint32_t kMaxDeltasInARow = 32;

// The four-iterator `std::equal` returns false on different lengths before comparing any elements.
bool values_eq(const std::vector<Value>& a, const std::vector<Value>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), Value::eq);
}

bool heaps_eq(const std::vector<HeapCell>& a, const std::vector<HeapCell>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), HeapCell::eq);
}

// Unchanged when both lack the part or both hold equal ones; Cleared when only
// the base holds it; otherwise a copy of the current part.
template <class T, class Eq>
Change<T> change_of(const std::optional<T>& base, const std::optional<T>& current, Eq eq) {
  // Current lacks the part: Cleared if the base had it, Unchanged if neither had it.
  if (!current) return base ? Change<T>(Cleared{}) : Change<T>(Unchanged{});
  if (base && eq(*base, *current)) return Unchanged{};
  // Index 2 is the T alternative of `Change<T>`, here holding a copy of the current part.
  return Change<T>(std::in_place_index<2>, *current);
}

template <class T>
std::optional<std::vector<T>> copy_if_changed(const std::vector<T>& base, const std::vector<T>& current) {
  // Uses the vector's `operator==`, so the element type's `==` decides.
  if (base == current) return std::nullopt;
  return current;
}

template <class T>
std::size_t change_cost(const Change<T>& change) {
  // A Cleared part or a replaced part costs 1, whatever its size.
  return std::holds_alternative<Unchanged>(change) ? 0 : 1;
}

// One unit per patched local, moved pc, changed status, try_stack, reentries, iterating, pending
// or result. The stack and join count their length, at least 1, so an emptied stack still costs 1.
// The heap counts its cells, so an emptied heap adds nothing. A func_refs change adds nothing
// either. Example: 4 patched locals, a moved pc and 4 single parts make 9.
std::size_t delta_cost(const ContinuationDelta& delta) {
  std::size_t cost = 0;
  for (const FrameDelta& frame : delta.frames) cost += frame.locals.size() + (frame.pc ? 1 : 0);
  if (delta.stack) cost += std::max<std::size_t>(delta.stack->size(), 1);
  cost += change_cost(delta.pending) + change_cost(delta.result) + (delta.status ? 1 : 0);
  cost += (delta.try_stack ? 1 : 0) + (delta.reentries ? 1 : 0) + (delta.iterating ? 1 : 0);
  if (std::holds_alternative<Cleared>(delta.join)) cost += 1;
  if (const auto* join = std::get_if<JoinState>(&delta.join)) {
    cost += std::max<std::size_t>(join->branches.size(), 1);
  }
  if (delta.heap) cost += delta.heap->size();
  return cost;
}

// 4 plus stack, heap and each frame's locals plus 2. One frame with 4 locals and an empty stack
// and heap gives 4 + 6 = 10.
std::size_t full_cost(const Continuation& c) {
  std::size_t cost = 4 + c.stack.size() + c.heap.size();
  for (const auto& frame : c.frames) cost += frame.locals.size() + 2;
  return cost;
}

}  // namespace

std::optional<ContinuationDelta> diff_continuation(const Continuation& base, const Continuation& current) {
  // A pushed or popped frame cannot be expressed as per-frame patches.
  if (base.frames.size() != current.frames.size()) return std::nullopt;
  ContinuationDelta delta;
  for (std::size_t f = 0; f < current.frames.size(); ++f) {
    const auto& was = base.frames[f];
    const auto& now = current.frames[f];
    // A frame now running another function, or with another local count, cannot be patched by
    // index either.
    if (was.func_id != now.func_id || was.locals.size() != now.locals.size()) return std::nullopt;
    FrameDelta frame{static_cast<std::uint32_t>(f), std::nullopt, {}};
    for (std::size_t i = 0; i < now.locals.size(); ++i) {
      if (!Value::eq(was.locals[i], now.locals[i])) {
        frame.locals.push_back(LocalPatch{static_cast<std::uint32_t>(i), now.locals[i]});
      }
    }
    if (was.pc != now.pc) frame.pc = now.pc;
    // Only frames with a change are kept, and they stay ascending because f only grows.
    if (frame.pc || !frame.locals.empty()) delta.frames.push_back(std::move(frame));
  }
  if (!values_eq(base.stack, current.stack)) delta.stack = current.stack;
  // `std::equal_to<>` falls back to PendingOp's defaulted `==`.
  delta.pending = change_of(base.pending, current.pending, std::equal_to<>());
  delta.result = change_of(base.result, current.result, Value::eq);
  delta.try_stack = copy_if_changed(base.try_stack, current.try_stack);
  if (base.status != current.status) delta.status = current.status;
  delta.join = change_of(base.join, current.join, JoinState::eq);
  delta.reentries = copy_if_changed(base.reentries, current.reentries);
  delta.iterating = copy_if_changed(base.iterating, current.iterating);
  delta.func_refs = copy_if_changed(base.func_refs, current.func_refs);
  // Any cell difference replaces the whole heap.
  if (!heaps_eq(base.heap, current.heap)) delta.heap = current.heap;
  return delta;
}

PersistIntent persist_intent(const Continuation* base, const Continuation& current,
                             std::uint32_t deltas_in_a_row) {
  // A default PersistIntent means full with no delta.
  if (!base || deltas_in_a_row >= kMaxDeltasInARow) return PersistIntent{};
  auto delta = diff_continuation(*base, current);
  // Ties go to full: a delta costing 10 against a full cost of 10 is rejected. A failed diff also
  // means full.
  if (!delta || delta_cost(*delta) >= full_cost(current)) return PersistIntent{};
  // is_delta true and is_full false, keeping exactly one flag set.
  return PersistIntent{std::move(delta), true, false};
}

}  // namespace nrx_state::delta
