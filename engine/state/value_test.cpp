/*
 * Tests Value::eq against a table of pairs covering NaN, signed zero, kinds, refs, strings,
 * objects and arrays. Each pair is checked in both orders, so the result must also be symmetric. A
 * second test compares trees nested kDeep levels, which drives equality onto its work stack, and
 * their destruction at the end of the test goes through dismantle.
 */
#include "engine/state/value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/state/test_values.hpp"

namespace nrx_state::value {
namespace {

using namespace nrx_state::testing;

// One table row: `name` labels the failure output, and `equal` is the result expected in both
// orders.
struct EqCase {
  const char* name;
  Value a;
  Value b;
  bool equal;
};

TEST(ValueEq, FollowsThePlainEqualityRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // ab and ba are filled in opposite orders. std::map sorts its keys, so both iterate "a" then "b"
  // and must compare equal.
  Value::Object ab;
  ab.emplace("b", num(2));
  ab.emplace("a", num(1));
  Value::Object ba;
  ba.emplace("a", num(1));
  ba.emplace("b", num(2));
  const EqCase cases[] = {
      {"nan equals nan", num(nan), num(nan), true},
      {"nans of other payloads are equal", num(nan), num(-nan_with_payload(5)), true},
      {"zero and negative zero differ", num(0.0), num(-0.0), false},
      {"bool true is not the number 1", Value::boolean(true), num(1), false},
      {"undefined is not null", Value::undefined(), Value::null(), false},
      {"refs compare by index only", ref(3), ref(3), true},
      {"different refs", ref(3), ref(4), false},
      {"strings by bytes", str("a\xC3\xA9"), str("a\xC3\xA9"), true},
      {"strings differ", str("a"), str("A"), false},
      {"objects ignore insertion order", Value::object(ab), Value::object(ba), true},
      {"objects with other keys", obj({{"a", num(1)}}), obj({{"b", num(1)}}), false},
      {"objects with other values", obj({{"a", num(1)}}), obj({{"a", num(2)}}), false},
      {"arrays of other lengths", arr({num(1)}), arr({num(1), num(1)}), false},
      {"nested arrays", arr({arr({num(nan)}), str("x")}), arr({arr({num(nan)}), str("x")}), true},
      {"ref is not an inline array", ref(0), arr({}), false},
  };
  // Checking the swapped order as well catches any asymmetry between the left and right side of
  // shallow_eq.
  for (const auto& c : cases) {
    EXPECT_EQ(Value::eq(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(Value::eq(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

// Deep trees are compared and destroyed without exhausting the C++ stack.
TEST(ValueEq, DeepTreesNeedNoDeepStack) {
  const std::size_t depth = kDeep;
  Value a = nested_arrays(depth);
  Value b = nested_arrays(depth);
  EXPECT_TRUE(Value::eq(a, b));
  // Same shape but one level shallower: the trees must compare unequal.
  Value c = nested_arrays(depth - 1);
  EXPECT_FALSE(Value::eq(a, c));
}

}  // namespace
}  // namespace nrx_state::value
