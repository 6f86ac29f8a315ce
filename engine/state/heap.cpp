/*
 * Keeps an execution's collections in heap cells addressed by index and walks them four ways.
 * Absorption moves inline objects and arrays into appended cells and leaves refs behind. Export
 * follows refs out into a self-contained tree for a host, and structural equality compares two
 * values through their refs. Collection turns cells no root reaches into holes. Absorption,
 * comparison and marking keep explicit stacks, while export recurses under kMaxExportDepth;
 * gc_heap follows only refs, so absorb_continuation must run first.
 */
#include "engine/state/heap.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/state/continuation.hpp"
#include "engine/state/json.hpp"
#include "engine/state/messages.hpp"

namespace nrx_state::heap {

namespace {

using continuation::Continuation;

// Only inline objects and arrays count here; a Ref already lives in the heap, so absorption passes
// it through unchanged.
bool is_collection(const Value& value) {
  return value.is<Value::Object>() || value.is<Value::Array>();
}

StateError invalid(std::string_view message) { return StateError::invalid(std::string(message)); }

StateError dangling(std::uint32_t index) {
  return StateError::invalid(fmt::format(msg::kDanglingRef, index));
}

// Calls `visit` on every value the continuation holds outside its heap: the
// locals, the operand stack, the result and the branch results.
template <class Visit>
void for_each_root_value(Continuation& c, Visit visit) {
  // The callback gets a mutable reference so absorption can swap a collection for its ref where it
  // sits; this visiting order is also the order in which absorption numbers new cells.
  for (auto& frame : c.frames) {
    for (auto& local : frame.locals) visit(local);
  }
  for (auto& value : c.stack) visit(value);
  if (c.result) visit(*c.result);
  if (c.join) {
    for (auto& branch : c.join->branches) {
      if (branch.result) visit(*branch.result);
    }
  }
}

// ---- absorption ----

// A collection taken out of the tree being absorbed, with its cursor. The
// frames live in a deque so that the children they hold never move.
struct AbsorbFrame {
  // The slot stays a hole until the frame closes and the finished cell is written there.
  std::uint32_t slot = 0;
  Value collection;
  std::size_t next_element = 0;
  // This iterator points into the map owned by this frame; appending to a deque never moves
  // existing elements, so it stays valid while children open frames after it.
  Value::Object::iterator next_member;
};

// Reserves the collection's slot, moves the collection into a new frame and
// leaves a ref in its place; false, with nothing changed, when the heap is full.
bool open_frame(std::deque<AbsorbFrame>& frames, Heap& heap, Value& collection) {
  // Stopping at kMaxCells keeps every slot below the largest u32, which is never a cell.
  if (heap.size() >= kMaxCells) return false;
  auto slot = static_cast<std::uint32_t>(heap.size());
  // The hole is reserved before any child is visited, so a parent always gets a smaller index than
  // its descendants.
  heap.emplace_back(HeapCell::Hole{});
  AbsorbFrame& frame = frames.emplace_back(AbsorbFrame{slot, std::move(collection), 0, {}});
  if (auto* object = frame.collection.get_if<Value::Object>()) frame.next_member = object->begin();
  collection = Value::ref(slot);
  return true;
}

// Returns the next child slot, arrays by index and objects in map iteration order, and null once
// every child has been handed out.
Value* next_child(AbsorbFrame& frame) {
  if (auto* array = frame.collection.get_if<Value::Array>()) {
    return frame.next_element < array->size() ? &(*array)[frame.next_element++] : nullptr;
  }
  auto& object = *frame.collection.get_if<Value::Object>();
  return frame.next_member == object.end() ? nullptr : &(frame.next_member++)->second;
}

HeapCell cell_of(Value&& collection) {
  if (auto* array = collection.get_if<Value::Array>()) return HeapCell{std::move(*array)};
  return HeapCell{std::move(*collection.get_if<Value::Object>())};
}

// True when a cell still holds an inline object or array as a direct member, element or boxed
// value; env, closure and hole cells hold none.
bool holds_inline_collection(const HeapCell& cell) {
  if (const auto* members = cell.get_if<HeapCell::Object>()) {
    return std::any_of(members->begin(), members->end(),
                       [](const auto& member) { return is_collection(member.second); });
  }
  if (const auto* elements = cell.get_if<HeapCell::Array>()) {
    return std::any_of(elements->begin(), elements->end(), is_collection);
  }
  if (const auto* boxed = cell.get_if<HeapCell::Cell>()) return is_collection(boxed->value);
  return false;
}

std::expected<void, StateError> absorb_in_place(Heap& heap, Value& value) {
  if (!is_collection(value)) return {};
  auto absorbed = absorb_value(heap, std::move(value));
  if (!absorbed) return std::unexpected(std::move(absorbed.error()));
  value = std::move(*absorbed);
  return {};
}

// ---- export ----

std::expected<Value, StateError> export_seen(const Heap& heap, const Value& value,
                                             std::vector<std::uint32_t>& path, std::size_t depth);

// Depth counts collection levels: the check runs once per object or array, and a ref passes its
// depth on unchanged, so a ref and the heap collection it names are one level.
std::expected<Value, StateError> export_object(const Heap& heap, const Value::Object& members,
                                               std::vector<std::uint32_t>& path, std::size_t depth) {
  if (depth >= kMaxExportDepth) return std::unexpected(invalid(msg::kExportTooDeep));
  Value::Object out;
  for (const auto& [key, member] : members) {
    auto exported = export_seen(heap, member, path, depth + 1);
    if (!exported) return exported;
    out.emplace_hint(out.end(), key, std::move(*exported));
  }
  return Value::object(std::move(out));
}

std::expected<Value, StateError> export_array(const Heap& heap, const Value::Array& elements,
                                              std::vector<std::uint32_t>& path, std::size_t depth) {
  if (depth >= kMaxExportDepth) return std::unexpected(invalid(msg::kExportTooDeep));
  Value::Array out;
  out.reserve(elements.size());
  for (const Value& element : elements) {
    auto exported = export_seen(heap, element, path, depth + 1);
    if (!exported) return exported;
    out.push_back(std::move(*exported));
  }
  return Value::array(std::move(out));
}

// path holds the heap indices of the refs open on the current descent, so meeting one of them
// again means the tree loops back on itself.
std::expected<Value, StateError> export_ref(const Heap& heap, std::uint32_t index,
                                            std::vector<std::uint32_t>& path, std::size_t depth) {
  if (std::find(path.begin(), path.end(), index) != path.end()) {
    return std::unexpected(invalid(msg::kCyclicExport));
  }
  path.push_back(index);
  // Any failure ends the whole export and drops the path, so only the success path has to pop.
  if (index >= heap.size()) return std::unexpected(dangling(index));
  std::expected<Value, StateError> out;
  const HeapCell& cell = heap[index];
  switch (cell.kind()) {
    case HeapCell::Kind::Object:
      out = export_object(heap, *cell.get_if<HeapCell::Object>(), path, depth);
      break;
    case HeapCell::Kind::Array:
      out = export_array(heap, *cell.get_if<HeapCell::Array>(), path, depth);
      break;
    case HeapCell::Kind::Closure:
      return std::unexpected(invalid(msg::kClosureExport));
    case HeapCell::Kind::Cell:
    case HeapCell::Kind::Env:
      return std::unexpected(invalid(msg::kCapturedExport));
    case HeapCell::Kind::Hole:
      return std::unexpected(dangling(index));
  }
  // Popping lets a sibling branch reach the same cell again, so a collection shared by two members
  // is copied once for each, as with {x: ref 1, y: ref 1} exporting the array twice.
  path.pop_back();
  return out;
}

// Recursion here is bounded by kMaxExportDepth.
std::expected<Value, StateError> export_seen(const Heap& heap, const Value& value,
                                             std::vector<std::uint32_t>& path, std::size_t depth) {
  if (const auto* members = value.get_if<Value::Object>()) return export_object(heap, *members, path, depth);
  if (const auto* elements = value.get_if<Value::Array>()) return export_array(heap, *elements, path, depth);
  if (const auto* ref = value.get_if<Value::Ref>()) return export_ref(heap, ref->index, path, depth);
  return value;
}

// ---- structural comparison ----

// Two collections of equal size whose members are being compared in order.
struct EqFrame {
  // Exactly one pair of pointers is set: objects leave the element pointers null and arrays leave
  // the member pointers null, which is how advance tells them apart.
  const Value::Object* a_members = nullptr;
  const Value::Object* b_members = nullptr;
  Value::Object::const_iterator next_member;
  const Value::Array* a_elements = nullptr;
  const Value::Array* b_elements = nullptr;
  std::size_t next_element = 0;
  // The pair of heap indices this frame compares, left on the path until the
  // frame is done; none for inline collections.
  std::optional<std::uint64_t> path_entry;
};

// Descended means a frame was pushed and the verdict for this pair comes later, as the run loop
// drains that frame.
enum class Step { Equal, Unequal, Descended };

// Packs i into the high 32 bits and j into the low ones, so (1, 2) gives 0x100000002, and (i, j)
// and (j, i) stay distinct.
std::uint64_t pair_key(std::uint32_t i, std::uint32_t j) { return (std::uint64_t{i} << 32) | j; }

// The comparison walks the values depth first, in key and element order, on
// an explicit stack: heap graphs that programs build can be arbitrarily deep.
// The path of index pairs is a set, since its length is that depth.
class StructuralEq {
 public:
  explicit StructuralEq(const Heap& heap) : heap_(heap) {}

  // The first compare may push a frame; the loop then advances the top frame until the stack
  // empties or a step is Unequal or fails, so the first difference ends the walk even when a cycle
  // lies beyond it.
  std::expected<bool, StateError> run(const Value& a, const Value& b) {
    auto step = compare(a, b);
    while (step && *step != Step::Unequal && !frames_.empty()) {
      step = advance(frames_.back());
    }
    if (!step) return std::unexpected(std::move(step.error()));
    return *step != Step::Unequal;
  }

 private:
  // Compares the next pair of the frame, or closes the frame when done.
  std::expected<Step, StateError> advance(EqFrame& frame) {
    if (frame.a_members) {
      if (frame.next_member != frame.a_members->end()) {
        const auto& [key, a] = *frame.next_member++;
        auto b = frame.b_members->find(key);
        // The sizes were found equal when the frame opened, so if every key of a is found in b,
        // the key sets are the same.
        if (b == frame.b_members->end()) return Step::Unequal;
        // compare may push onto frames_ and reallocate it, invalidating frame, so nothing touches
        // frame after this call.
        return compare(a, b->second);
      }
    } else if (frame.next_element < frame.a_elements->size()) {
      std::size_t k = frame.next_element++;
      return compare((*frame.a_elements)[k], (*frame.b_elements)[k]);
    }
    // Erasing the pair once its frame is done keeps shared substructure that is reached twice from
    // being taken for a cycle.
    if (frame.path_entry) path_.erase(*frame.path_entry);
    frames_.pop_back();
    return Step::Equal;
  }

  std::expected<Step, StateError> compare(const Value& a, const Value& b) {
    using K = Value::Kind;
    K ka = a.kind();
    K kb = b.kind();
    // A bool against a number is the only cross-kind pair that is compared; any other kind
    // mismatch, such as undefined with null or an inline object with a ref, is unequal.
    if (ka == K::Bool && kb == K::Number) return bool_number(*a.get_if<bool>(), *b.get_if<double>());
    if (ka == K::Number && kb == K::Bool) return bool_number(*b.get_if<bool>(), *a.get_if<double>());
    if (ka != kb) return Step::Unequal;
    switch (ka) {
      case K::Undefined:
      case K::Null:
        return Step::Equal;
      case K::Bool:
        return verdict(*a.get_if<bool>() == *b.get_if<bool>());
      case K::Number:
        return verdict(*a.get_if<double>() == *b.get_if<double>());
      case K::String:
        return verdict(*a.get_if<std::string>() == *b.get_if<std::string>());
      case K::Object:
        // Inline collections carry no path entry: they have no index, so a cycle can only run
        // through refs.
        return open_objects(*a.get_if<Value::Object>(), *b.get_if<Value::Object>(), std::nullopt);
      case K::Array:
        return open_arrays(*a.get_if<Value::Array>(), *b.get_if<Value::Array>(), std::nullopt);
      case K::Ref:
        return compare_refs(a.get_if<Value::Ref>()->index, b.get_if<Value::Ref>()->index);
    }
    return Step::Unequal;
  }

  std::expected<Step, StateError> compare_refs(std::uint32_t i, std::uint32_t j) {
    // The same index is equal without looking inside, which is why a self-referencing array equals
    // itself.
    if (i == j) return Step::Equal;
    std::uint64_t entry = pair_key(i, j);
    // A pair already on the path is being compared inside itself; two distinct self-referencing
    // arrays, ref 0 against ref 1, end here.
    if (!path_.insert(entry).second) return std::unexpected(invalid(msg::kCyclicComparison));
    // The pair stays in path_ when this return or the last one gives Unequal, which does no harm
    // because Unequal ends the run.
    if (i >= heap_.size() || j >= heap_.size()) return Step::Unequal;
    const HeapCell& x = heap_[i];
    const HeapCell& y = heap_[j];
    if (x.is<HeapCell::Array>() && y.is<HeapCell::Array>()) {
      return open_arrays(*x.get_if<HeapCell::Array>(), *y.get_if<HeapCell::Array>(), entry);
    }
    if (x.is<HeapCell::Object>() && y.is<HeapCell::Object>()) {
      return open_objects(*x.get_if<HeapCell::Object>(), *y.get_if<HeapCell::Object>(), entry);
    }
    return Step::Unequal;
  }

  std::expected<Step, StateError> open_objects(const Value::Object& a, const Value::Object& b,
                                               std::optional<std::uint64_t> path_entry) {
    if (a.size() != b.size()) return Step::Unequal;
    frames_.push_back(EqFrame{&a, &b, a.begin(), nullptr, nullptr, 0, path_entry});
    return Step::Descended;
  }

  std::expected<Step, StateError> open_arrays(const Value::Array& a, const Value::Array& b,
                                              std::optional<std::uint64_t> path_entry) {
    if (a.size() != b.size()) return Step::Unequal;
    frames_.push_back(EqFrame{nullptr, nullptr, {}, &a, &b, 0, path_entry});
    return Step::Descended;
  }

  static Step verdict(bool equal) { return equal ? Step::Equal : Step::Unequal; }

  // IEEE comparison, so false equals -0 as well as 0.
  static Step bool_number(bool b, double n) { return verdict(n == (b ? 1.0 : 0.0)); }

  const Heap& heap_;
  std::vector<EqFrame> frames_;
  std::unordered_set<std::uint64_t> path_;
};

// ---- collection ----

// Flags every cell reachable from the roots handed to `mark`, one byte per
// cell, following refs on an explicit work stack.
class Marker {
 public:
  // Starts with one zero byte per cell; the heap must keep this size while the marker is used,
  // since drain indexes heap_ after a bounds check against marks_.
  explicit Marker(const Heap& heap) : heap_(heap), marks_(heap.size(), 0) {}

  // Only a ref root starts a walk; an inline collection given as a root is not looked into.
  void mark(const Value& value) {
    push_refs_in(value);
    drain();
  }

  void mark_index(std::uint32_t index) {
    work_.push_back(index);
    drain();
  }

  // Flags the cell itself without following what it holds.
  void flag_only(std::uint32_t index) {
    if (index < marks_.size()) marks_[index] = 1;
  }

  bool marked(std::size_t index) const { return marks_[index] != 0; }

 private:
  void push_refs_in(const Value& value) {
    if (const auto* ref = value.get_if<Value::Ref>()) work_.push_back(ref->index);
  }

  void drain() {
    while (!work_.empty()) {
      std::uint32_t index = work_.back();
      work_.pop_back();
      // Skipping marked cells stops cycles and repeats, and skipping indices past the end makes
      // dangling refs harmless.
      if (index >= marks_.size() || marks_[index]) continue;
      marks_[index] = 1;
      const HeapCell& cell = heap_[index];
      switch (cell.kind()) {
        case HeapCell::Kind::Object:
          // Only direct refs among the members are followed, so inline collections inside a cell
          // are not searched.
          for (const auto& [key, member] : *cell.get_if<HeapCell::Object>()) push_refs_in(member);
          break;
        case HeapCell::Kind::Array:
          for (const Value& element : *cell.get_if<HeapCell::Array>()) push_refs_in(element);
          break;
        case HeapCell::Kind::Cell:
          push_refs_in(cell.get_if<HeapCell::Cell>()->value);
          break;
        case HeapCell::Kind::Env:
          for (std::uint32_t slot : cell.get_if<HeapCell::Env>()->slots) work_.push_back(slot);
          break;
        case HeapCell::Kind::Closure:
          work_.push_back(cell.get_if<HeapCell::Closure>()->env);
          break;
        case HeapCell::Kind::Hole:
          break;
      }
    }
  }

  const Heap& heap_;
  std::vector<std::uint8_t> marks_;
  std::vector<std::uint32_t> work_;
};

}  // namespace

HeapCell::HeapCell(HeapCell&& other) noexcept : data(std::move(other.data)) {}

HeapCell& HeapCell::operator=(HeapCell&& other) noexcept {
  data = std::move(other.data);
  return *this;
}

bool HeapCell::eq(const HeapCell& a, const HeapCell& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Object: {
      const auto& x = *a.get_if<Object>();
      const auto& y = *b.get_if<Object>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !Value::eq(i->second, j->second)) return false;
      }
      return true;
    }
    case Kind::Array: {
      const auto& x = *a.get_if<Array>();
      const auto& y = *b.get_if<Array>();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), Value::eq);
    }
    case Kind::Cell:
      return Value::eq(a.get_if<Cell>()->value, b.get_if<Cell>()->value);
    case Kind::Env:
      return *a.get_if<Env>() == *b.get_if<Env>();
    case Kind::Closure:
      return *a.get_if<Closure>() == *b.get_if<Closure>();
    case Kind::Hole:
      return true;
  }
  return false;
}

// For {a: [1], b: {}}, the object takes slot 0, the array slot 1 and the empty object slot 2, and
// the returned root is ref 0.
std::expected<Value, StateError> absorb_value(Heap& heap, Value value) {
  if (!is_collection(value)) return value;
  // Depth first on an explicit stack, so the numbering is that of a
  // recursive walk: each collection's slot is reserved before its children's.
  std::deque<AbsorbFrame> frames;
  if (!open_frame(frames, heap, value)) return std::unexpected(invalid(msg::kHeapFull));
  while (!frames.empty()) {
    AbsorbFrame& top = frames.back();
    if (Value* child = next_child(top)) {
      if (is_collection(*child) && !open_frame(frames, heap, *child)) {
        return std::unexpected(invalid(msg::kHeapFull));
      }
      continue;
    }
    // Every child is now a ref or a scalar, so the finished collection fills the slot reserved for
    // it.
    heap[top.slot] = cell_of(std::move(top.collection));
    frames.pop_back();
  }
  return value;
}

std::expected<Value, StateError> export_value(const Heap& heap, const Value& value) {
  std::vector<std::uint32_t> path;
  return export_seen(heap, value, path, 0);
}

std::expected<bool, StateError> structural_eq(const Heap& heap, const Value& a, const Value& b) {
  return StructuralEq(heap).run(a, b);
}

std::expected<void, StateError> absorb_continuation(Continuation& c) {
  std::expected<void, StateError> absorbed;
  for_each_root_value(c, [&](Value& value) {
    if (absorbed) absorbed = absorb_in_place(c.heap, value);
  });
  if (!absorbed) return absorbed;
  // Cells appended while this loop runs hold absorbed values already. A cell
  // with inline collections is taken out while they are absorbed, since
  // absorbing appends to the heap it lives in.
  std::size_t n = c.heap.size();
  // With heap cells 0 and 1 each holding one inline array and four root arrays, the roots take
  // cells 2 to 5 and the arrays from cells 0 and 1 take cells 6 and 7.
  for (std::size_t k = 0; k < n; ++k) {
    if (!holds_inline_collection(c.heap[k])) continue;
    HeapCell cell = std::exchange(c.heap[k], HeapCell{HeapCell::Hole{}});
    if (auto* members = cell.get_if<HeapCell::Object>()) {
      for (auto& [key, member] : *members) {
        if (absorbed) absorbed = absorb_in_place(c.heap, member);
      }
    } else if (auto* elements = cell.get_if<HeapCell::Array>()) {
      for (Value& element : *elements) {
        if (absorbed) absorbed = absorb_in_place(c.heap, element);
      }
    } else {
      absorbed = absorb_in_place(c.heap, cell.get_if<HeapCell::Cell>()->value);
    }
    // The cell goes back before the failure check, so an error does not leave its slot a hole.
    c.heap[k] = std::move(cell);
    if (!absorbed) return absorbed;
  }
  return {};
}

void gc_heap(Continuation& c) {
  if (c.heap.empty()) return;
  Marker marker(c.heap);
  for_each_root_value(c, [&marker](const Value& value) { marker.mark(value); });
  // Iterated cells are kept but not followed, so what they hold survives only if another root
  // reaches it.
  for (std::uint32_t index : c.iterating) marker.flag_only(index);
  for (const auto& entry : c.func_refs) {
    if (entry) marker.mark_index(*entry);
  }
  // For example, [array, array] with only ref 1 live becomes [hole, array], and with no live refs
  // the heap ends empty.
  for (std::size_t k = 0; k < c.heap.size(); ++k) {
    // Holes keep live cells at their indices, so every surviving ref still names the same cell.
    if (!marker.marked(k)) c.heap[k] = HeapCell{HeapCell::Hole{}};
  }
  while (!c.heap.empty() && c.heap.back().is<HeapCell::Hole>()) c.heap.pop_back();
}

}  // namespace nrx_state::heap
