// Objects, arrays, indexing and the guard that keeps a loop's array unchanged.
#include <algorithm>
#include <limits>

#include "engine/core/engine.hpp"
#include "engine/core/messages.hpp"

namespace nrx_core::engine {

// Implements the object and array instructions over the heap cells held in the continuation.
// Collections live as cells in continuation.heap and are reached through Ref values on the operand
// stack; alloc_cell appends a cell and new_collection pushes a Ref to it. SetProp, ArrayPush and
// SetIndex first consult guard_structure, which refuses any cell whose index is listed in
// continuation.iterating. WatchIter pushes an array's index onto that list and UnwatchIter pops
// the latest one, so the two pair like a stack. Index reads and writes convert the index through
// compute::index_number and element_position, whose handling of negative and out-of-range indices
// depends on rules_.
std::expected<std::uint32_t, CoreError> Engine::alloc_cell(HeapCell cell) {
  auto& heap = continuation.heap;
  // The check comes before the push, so the heap never exceeds kMaxCells; the new cell's index is
  // its position, size minus one after the push, so an empty heap gives 0.
  if (heap.size() >= nrx_state::heap::kMaxCells) return std::unexpected(CoreError::runtime(msg::kHeapFull));
  heap.push_back(std::move(cell));
  return static_cast<std::uint32_t>(heap.size() - 1);
}

std::expected<Value, CoreError> Engine::absorbed(Value value) {
  auto absorbed = nrx_state::heap::absorb_value(continuation.heap, std::move(value));
  if (!absorbed) return std::unexpected(CoreError::runtime(msg::kHeapFull));
  return std::move(*absorbed);
}

// Yields the heap index a Ref carries; any other kind of value becomes a runtime error with the
// caller's message.
std::expected<std::uint32_t, CoreError> Engine::expect_ref(const Value& value, std::string_view message) const {
  if (const auto* ref = value.get_if<Value::Ref>()) return ref->index;
  return std::unexpected(CoreError::runtime(message));
}

// A linear search of the watched indices: a cell watched by any active loop, however deeply
// nested, refuses change, while reads never call this.
std::expected<void, CoreError> Engine::guard_structure(std::uint32_t index) const {
  const auto& iterating = continuation.iterating;
  if (std::find(iterating.begin(), iterating.end(), index) != iterating.end()) {
    return std::unexpected(CoreError::runtime(msg::kIterating));
  }
  return {};
}

Engine::Step Engine::new_collection(HeapCell cell) {
  // On allocation failure nothing is pushed.
  auto index = alloc_cell(std::move(cell));
  if (!index) return std::unexpected(index.error());
  return push_next(Value::ref(*index));
}

// SetProp and ArrayPush: [target, value] → [target]. The value goes into the
// target's cell unless that collection is being iterated; the reference stays
// in its slot.
template <class T, class Store>
Engine::Step Engine::store_into(std::string_view message, Store store) {
  if (auto enough = need_operands(2); !enough) return std::unexpected(enough.error());
  auto& stack = continuation.stack;
  // The target lies under the value: for [ref, 5] the reference is second from the top and 5 is on
  // top.
  auto index = expect_ref(stack[stack.size() - 2], message);
  // The checks are chained so one branch picks the message: a non-reference gives the caller's
  // message, a watched cell kIterating, and a cell of the wrong type the caller's message again.
  std::expected<void, CoreError> guard = index ? guard_structure(*index) : std::unexpected(index.error());
  T* collection = guard ? cell_at<T>(*index) : nullptr;
  if (!collection) {
    // On any failure both operands are dropped before the error returns.
    stack.resize(stack.size() - 2);
    return std::unexpected(guard ? CoreError::runtime(message) : guard.error());
  }
  // Only the value is popped, so the reference stays as the instruction's result.
  store(*collection, std::move(stack.back()));
  stack.pop_back();
  return next();
}

Engine::Step Engine::set_prop(const std::string& key) {
  // insert_or_assign makes a repeated key replace its value: setting "a" to 1 and then 2 leaves
  // one member holding 2.
  return store_into<HeapCell::Object>(msg::kSetPropObject, [&key](HeapCell::Object& object, Value value) {
    object.insert_or_assign(key, std::move(value));
  });
}

Engine::Step Engine::get_prop(const std::string& key) {
  if (auto enough = need_operands(1); !enough) return std::unexpected(enough.error());
  auto& stack = continuation.stack;
  const auto* object = cell_of<HeapCell::Object>(stack.back());
  if (!object) {
    stack.pop_back();
    return std::unexpected(CoreError::runtime(msg::kGetPropObject));
  }
  auto it = object->find(key);
  // The object on top is replaced by the member, or by undefined for a missing key; a non-object
  // is popped before the error.
  stack.back() = it == object->end() ? Value::undefined() : it->second;
  return next();
}

Engine::Step Engine::array_push() {
  return store_into<HeapCell::Array>(msg::kArrayPushArray,
                                     [](HeapCell::Array& array, Value value) { array.push_back(std::move(value)); });
}

Engine::Step Engine::array_index(std::uint32_t element) {
  if (auto enough = need_operands(1); !enough) return std::unexpected(enough.error());
  auto index = expect_ref(continuation.stack.back(), msg::kArrayIndexArray);
  if (!index) return std::unexpected(index.error());
  // The array is read in place, not popped, and element is unsigned, so the only range check is
  // against the size: element 3 of a three-element array gives undefined.
  const auto* array = cell_at<HeapCell::Array>(*index);
  if (!array) return std::unexpected(CoreError::runtime(msg::kArrayIndexArray));
  // The array stays on the stack under its element.
  return push_next(element < array->size() ? (*array)[element] : Value::undefined());
}

namespace {

// A position inside an array of `length` elements, Python counting negative
// indices from the end; nothing when out of range.
std::optional<std::size_t> element_position(compute::Rules rules, std::int64_t index, std::size_t length) {
  // Array lengths stay far below 2^63, so the sum cannot overflow.
  if (rules == compute::Rules::Python && index < 0) index += static_cast<std::int64_t>(length);
  // With length 3, Python's -1 becomes 2 and -4 becomes -1, which is rejected; under JavaScript
  // rules every negative index is rejected.
  if (index < 0 || static_cast<std::uint64_t>(index) >= length) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace

Engine::Step Engine::get_index() {
  // The index is popped first because it lies above the target; both are gone whichever check
  // fails next.
  auto index_value = pop();
  if (!index_value) return std::unexpected(index_value.error());
  auto target = pop();
  if (!target) return std::unexpected(target.error());
  auto cell = expect_ref(*target, msg::kIndexCollection);
  if (!cell) return std::unexpected(cell.error());
  // The target must be a reference before the index is converted, and the index is converted
  // before the cell's type is checked, so an object with a string index reports the number error.
  auto index = compute::index_number(rules_, *index_value);
  if (!index) return std::unexpected(CoreError::runtime(index.error().message));
  const auto* array = cell_at<HeapCell::Array>(*cell);
  if (!array) return std::unexpected(CoreError::runtime(msg::kIndexList));
  if (auto position = element_position(rules_, *index, array->size())) return push_next((*array)[*position]);
  // Out of range, the Python rules throw the string IndexError as a program exception that a try
  // block can catch, while the JavaScript rules push undefined.
  if (rules_ == compute::Rules::Python) return throw_value(Value::string(std::string(msg::kIndexError)));
  return push_next(Value::undefined());
}

Engine::Step Engine::set_index() {
  auto value = pop();
  if (!value) return std::unexpected(value.error());
  auto index_value = pop();
  if (!index_value) return std::unexpected(index_value.error());
  auto target = pop();
  if (!target) return std::unexpected(target.error());
  auto cell = expect_ref(*target, msg::kAssignCollection);
  if (!cell) return std::unexpected(cell.error());
  // The guard runs before the index is converted, so a watched array reports the iteration error
  // even for a malformed index.
  if (auto guard = guard_structure(*cell); !guard) return std::unexpected(guard.error());
  auto index = compute::index_number(rules_, *index_value);
  if (!index) return std::unexpected(CoreError::runtime(index.error().message));
  auto* array = cell_at<HeapCell::Array>(*cell);
  if (!array) return std::unexpected(CoreError::runtime(msg::kAssignList));
  auto position = element_position(rules_, *index, array->size());
  // An assignment never grows an array.
  if (!position) return std::unexpected(CoreError::runtime(msg::kAssignRange));
  (*array)[*position] = std::move(*value);
  // The target is pushed back, so SetIndex, like SetProp, leaves its collection on the stack.
  return push_next(std::move(*target));
}

Engine::Step Engine::collection_length() {
  auto target = pop();
  if (!target) return std::unexpected(target.error());
  auto cell = expect_ref(*target, msg::kLengthCollection);
  if (!cell) return std::unexpected(cell.error());
  const auto* array = cell_at<HeapCell::Array>(*cell);
  if (!array) return std::unexpected(CoreError::runtime(msg::kLengthList));
  // Only arrays have a length here; an object reference is refused.
  return push_next(Value::number(static_cast<double>(array->size())));
}

Engine::Step Engine::watch_iter() {
  if (auto enough = need_operands(1); !enough) return std::unexpected(enough.error());
  auto cell = expect_ref(continuation.stack.back(), msg::kForList);
  if (!cell) return std::unexpected(cell.error());
  // The array stays on the stack and its cell index is recorded; watching one array twice records
  // it twice.
  if (!cell_at<HeapCell::Array>(*cell)) return std::unexpected(CoreError::runtime(msg::kForList));
  continuation.iterating.push_back(*cell);
  return next();
}

Engine::Step Engine::unwatch_iter() {
  // Entries leave in reverse order of WatchIter: after two watches of one array and one unwatch,
  // that array is still refused.
  if (continuation.iterating.empty()) return std::unexpected(CoreError::runtime(msg::kUnwatch));
  continuation.iterating.pop_back();
  return next();
}

}  // namespace nrx_core::engine
