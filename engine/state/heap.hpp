#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/variant.hpp"
#include "engine/ir/instruction.hpp"
#include "engine/state/error.hpp"
#include "engine/state/json.hpp"
#include "engine/state/value.hpp"

namespace nrx_state::continuation {
struct Continuation;
}

namespace nrx_state::heap {

using error::StateError;
using value::Value;

template <class T, class... Alternatives>
concept OneOf = (std::is_same_v<std::remove_cvref_t<T>, Alternatives> || ...);

// One slot of an execution's heap. A cell never moves: its position is its
// reference for the whole life of the execution.
struct HeapCell : nrx_base::Tagged<HeapCell> {
  using Object = Value::Object;
  using Array = Value::Array;
  // A captured binding: a mutable box shared by closures.
  struct Cell {
    Value value;
  };
  // The heap indices of the cells a closure captured.
  struct Env {
    std::vector<std::uint32_t> slots;
    bool operator==(const Env&) const = default;
  };
  struct Closure {
    nrx_ir::FuncId func = 0;
    std::uint32_t env = 0;  // heap index of the closure's Env cell
    bool operator==(const Closure&) const = default;
  };
  // Reserved during absorption, or freed by collection.
  struct Hole {
    bool operator==(const Hole&) const = default;
  };

  using Data = std::variant<Object, Array, Cell, Env, Closure, Hole>;
  enum class Kind : std::uint8_t { Object, Array, Cell, Env, Closure, Hole };

  // A hole.
  HeapCell() : data(Hole{}) {}
  template <class T>
    requires OneOf<T, Object, Array, Cell, Env, Closure, Hole>
  HeapCell(T&& payload) : data(std::forward<T>(payload)) {}
  HeapCell(const HeapCell&) = default;
  HeapCell& operator=(const HeapCell&) = default;
  // Out of line: g++ 12 warns falsely (-Warray-bounds) about the map
  // alternative wherever it inlines these moves into callers.
  HeapCell(HeapCell&& other) noexcept;
  HeapCell& operator=(HeapCell&& other) noexcept;
  ~HeapCell() = default;


  // Same kind and equal contents, values compared with `Value::eq`.
  static bool eq(const HeapCell& a, const HeapCell& b);

  Data data;
};
static_assert(nrx_base::kinds_name_alternatives<
    HeapCell::Data,
    nrx_base::Names<HeapCell::Kind::Object, HeapCell::Object>,
    nrx_base::Names<HeapCell::Kind::Array, HeapCell::Array>,
    nrx_base::Names<HeapCell::Kind::Cell, HeapCell::Cell>,
    nrx_base::Names<HeapCell::Kind::Env, HeapCell::Env>,
    nrx_base::Names<HeapCell::Kind::Closure, HeapCell::Closure>,
    nrx_base::Names<HeapCell::Kind::Hole, HeapCell::Hole>>);


using Heap = std::vector<HeapCell>;

// Refs are u32 and the largest is never a cell, so a heap holds at most this
// many cells; an operation that would need more fails with kHeapFull.
inline constexpr std::size_t kMaxCells = std::numeric_limits<std::uint32_t>::max();

// An exported tree is written as value JSON, two JSON levels per collection,
// on its own or as an element of one array (a child's argument list); this
// many collection levels always read back, and no more cross a host boundary.
inline constexpr std::size_t kMaxExportDepth = (json::kMaxDepth - 2) / 2;

// Appends a cell for every inline collection in `value` (a parent before its
// children, children in key or element order) and returns the value with
// those collections replaced by refs.
std::expected<Value, StateError> absorb_value(Heap& heap, Value value);

// A self-contained tree of the value for a host. Fails on cycles, closures,
// captured bindings, dangling refs and trees too deep to be written as value
// JSON; shared collections are copied once per path.
std::expected<Value, StateError> export_value(const Heap& heap, const Value& value);

// Language equality through the heap (Python rules): numbers by IEEE
// comparison, a bool equals 1 or 0, collections compared member by member.
// Fails only with "cyclic collection comparison".
std::expected<bool, StateError> structural_eq(const Heap& heap, const Value& a, const Value& b);

// Moves every inline collection held anywhere in the continuation into heap
// cells.
std::expected<void, StateError> absorb_continuation(continuation::Continuation& continuation);

// Turns every cell that the continuation's roots do not reach into a hole and
// drops the holes at the end. Run after `absorb_continuation`: only refs are
// followed.
void gc_heap(continuation::Continuation& continuation);

}  // namespace nrx_state::heap
