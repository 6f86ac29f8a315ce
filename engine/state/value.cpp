/*
 * Implements the out-of-line parts of Value: copy and move of owning data, teardown of deep trees,
 * and equality. Equality compares each pair shallowly with shallow_eq and then descends into
 * children: first by recursion, up to kEqRecursionDepth levels, then on an explicit work stack for
 * whatever lies deeper. Teardown runs from the header's destructor, for arrays and objects only.
 * It moves nested collections into a flat vector so that no destructor recurses through more than
 * one level.
 */
#include "engine/state/value.hpp"

#include <bit>
#include <cmath>

namespace nrx_state::value {

namespace {

// Nesting up to this depth is compared by plain recursion (no allocation);
// deeper values continue on an explicit work stack so that no value can
// exhaust the C++ stack.
constexpr int kEqRecursionDepth = 64;

// True when any direct child is a non-empty Array or Object. An empty child, or one holding only
// scalars, is destroyed without further nesting, so dismantle can skip allocating its vector.
bool has_nested_collection(const Value& value) {
  if (const auto* array = value.get_if<Value::Array>()) {
    for (const Value& element : *array) {
      if (const auto* a = element.get_if<Value::Array>(); a && !a->empty()) return true;
      if (const auto* o = element.get_if<Value::Object>(); o && !o->empty()) return true;
    }
  } else if (const auto* object = value.get_if<Value::Object>()) {
    for (const auto& [key, member] : *object) {
      if (const auto* a = member.get_if<Value::Array>(); a && !a->empty()) return true;
      if (const auto* o = member.get_if<Value::Object>(); o && !o->empty()) return true;
    }
  }
  return false;
}

// Moves every non-empty collection directly inside `value` onto `out`.
void take_nested_collections(Value& value, std::vector<Value>& out) {
  // Takes empty collections as well. Only has_nested_collection looks at emptiness.
  auto take = [&out](Value& child) {
    if (child.is<Value::Array>() || child.is<Value::Object>()) out.push_back(std::move(child));
  };
  if (auto* array = value.get_if<Value::Array>()) {
    for (Value& element : *array) take(element);
  } else if (auto* object = value.get_if<Value::Object>()) {
    for (auto& [key, member] : *object) take(member);
  }
}

bool numbers_eq(double a, double b) {
  // NaNs are tested first because any two NaNs are equal here, whatever their sign or payload.
  // Other values compare by bits, so 0.0 and -0.0 differ even though == would call them equal.
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Compares everything but the children of collections; `children` tells
// whether the two are collections of the same shape whose children still
// need comparing.
bool shallow_eq(const Value& a, const Value& b, bool& children) {
  children = false;
  // Different alternatives are never equal: Bool true is not Number 1, and Undefined is not Null.
  // Past this check both sides hold the same alternative, so the get_if dereferences below are
  // never null.
  if (a.data.index() != b.data.index()) return false;
  switch (a.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return *a.get_if<Value::Bool>() == *b.get_if<Value::Bool>();
    case Value::Kind::Number:
      return numbers_eq(*a.get_if<Value::Number>(), *b.get_if<Value::Number>());
    case Value::Kind::String:
      return *a.get_if<Value::String>() == *b.get_if<Value::String>();
    case Value::Kind::Object: {
      const auto& x = *a.get_if<Value::Object>();
      const auto& y = *b.get_if<Value::Object>();
      if (x.size() != y.size()) return false;
      // std::map iterates in key order, so walking both maps in step compares keys position by
      // position, and insertion order does not matter. The equal sizes keep j inside y.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first) return false;
      }
      // Empty collections leave `children` false, so they end the comparison without queuing any
      // work.
      children = !x.empty();
      return true;
    }
    case Value::Kind::Array: {
      const auto& x = *a.get_if<Value::Array>();
      const auto& y = *b.get_if<Value::Array>();
      if (x.size() != y.size()) return false;
      children = !x.empty();
      return true;
    }
    case Value::Kind::Ref:
      return a.get_if<Value::Ref>()->index == b.get_if<Value::Ref>()->index;
  }
  return false;
}

bool eq_on_work_stack(const Value& a, const Value& b) {
  // Holds pointers into a and b, which nothing modifies while it runs. Children are visited last
  // first, which cannot change the result because any mismatch returns false at once.
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    bool children = false;
    if (!shallow_eq(*x, *y, children)) return false;
    if (!children) continue;
    if (const auto* elements = x->get_if<Value::Array>()) {
      const auto& others = *y->get_if<Value::Array>();
      for (std::size_t k = 0; k < elements->size(); ++k) work.emplace_back(&(*elements)[k], &others[k]);
    } else {
      const auto& xs = *x->get_if<Value::Object>();
      const auto& ys = *y->get_if<Value::Object>();
      for (auto i = xs.begin(), j = ys.begin(); i != xs.end(); ++i, ++j) {
        work.emplace_back(&i->second, &j->second);
      }
    }
  }
  return true;
}

// `depth` counts recursion levels from eq, which starts at 0. For example, an array nested 100
// deep recurses through depths 0 to 63, and at depth 64 the rest of the subtree moves to the work
// stack. The C++ stack therefore never holds more than 65 eq_recursive frames.
bool eq_recursive(const Value& a, const Value& b, int depth) {
  bool children = false;
  if (!shallow_eq(a, b, children)) return false;
  if (!children) return true;
  if (depth == kEqRecursionDepth) return eq_on_work_stack(a, b);
  if (const auto* xs = a.get_if<Value::Array>()) {
    const auto& ys = *b.get_if<Value::Array>();
    for (std::size_t k = 0; k < xs->size(); ++k) {
      if (!eq_recursive((*xs)[k], ys[k], depth + 1)) return false;
    }
    return true;
  }
  const auto& xs = *a.get_if<Value::Object>();
  const auto& ys = *b.get_if<Value::Object>();
  for (auto i = xs.begin(), j = ys.begin(); i != xs.end(); ++i, ++j) {
    if (!eq_recursive(i->second, j->second, depth + 1)) return false;
  }
  return true;
}

}  // namespace

Value::Data Value::copy_data(const Data& data) { return data; }
Value::Data Value::move_data(Data&& data) noexcept { return std::move(data); }

Value& Value::copy_assign(const Value& other) {
  data = other.data;
  return *this;
}

Value& Value::move_assign(Value&& other) noexcept {
  data = std::move(other.data);
  return *this;
}

// Takes a deep tree apart level by level so that the destructors that run
// afterwards each see at most one level of nesting.
void Value::dismantle() noexcept {
  // A value without nested non-empty collections is returned from at once, with no allocation.
  if (!has_nested_collection(*this)) return;
  std::vector<Value> pending;
  take_nested_collections(*this, pending);
  // Each popped value hands its nested collections to `pending` before it is destroyed at the end
  // of the iteration. Work grows the vector instead of the C++ stack.
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    take_nested_collections(next, pending);
  }
}

// Starts the recursion at depth 0.
bool Value::eq(const Value& a, const Value& b) { return eq_recursive(a, b, 0); }

}  // namespace nrx_state::value
