// The arithmetic helpers called directly, and equality through the heap.
// Operator results against the real languages are in arith_table_test.cpp.
#include "engine/core/compute.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/test_support.hpp"

namespace nrx_core::compute {
namespace {

using test::show;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A value is written by show; a failure is its message, prefixed "throw: " for a program exception
// or "error: " for an engine error.
std::string outcome(std::expected<Value, ArithError> result) {
  if (result) return show(*result);
  return std::string(result.error().thrown ? "throw: " : "error: ") + std::string(result.error().message);
}

// Each operation is called with a null right operand: only Neg succeeds, giving -1 from 1. The
// JavaScript FloorDiv check comes before the operand check, so its own message wins.
TEST(Arith, MissingOperands) {
  struct Row {
    Rules rules;
    ArithOp op;
    std::string expected;
  };
  const Row rows[] = {
      {Rules::JavaScript, ArithOp::Add, "error: add requires two operands"},
      {Rules::JavaScript, ArithOp::Sub, "error: arithmetic requires two numbers"},
      {Rules::JavaScript, ArithOp::Pow, "error: arithmetic requires two numbers"},
      {Rules::JavaScript, ArithOp::FloorDiv, "error: floor division is not a JavaScript operator"},
      {Rules::JavaScript, ArithOp::Neg, "-1"},
      {Rules::Python, ArithOp::Add, "error: add requires two operands"},
      {Rules::Python, ArithOp::Div, "error: arithmetic requires two operands"},
      {Rules::Python, ArithOp::FloorDiv, "error: arithmetic requires two operands"},
      {Rules::Python, ArithOp::Neg, "-1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(apply_arith(row.rules, row.op, Value::number(1), nullptr)), row.expected)
        << static_cast<int>(row.op);
  }
}

// Each text is what concatenation with an empty string yields under JavaScript rules: -0 becomes
// 0, 1e21 and 1e-7 are written without an exponent, and non-numbers use their literal names.
TEST(Arith, NumberText) {
  struct Row {
    Value value;
    std::string text;
  };
  const Row rows[] = {
      {Value::number(-0.0), "0"},           {Value::number(1e21), "1000000000000000000000"},
      {Value::number(123.0), "123"},        {Value::number(1.5), "1.5"},
      {Value::number(1e-7), "0.0000001"},   {Value::number(0.1 + 0.2), "0.30000000000000004"},
      {Value::number(std::nan("")), "NaN"}, {Value::number(-kInf), "-Infinity"},
      {Value::undefined(), "undefined"},    {Value::null(), "null"},
      {Value::boolean(true), "true"},       {Value::string("é"), "é"},
  };
  // The text a value gives in a concatenation with a string.
  const auto concat = [](const Value& value) {
    return apply_arith(Rules::JavaScript, ArithOp::Add, Value::string(""), &value);
  };
  for (const Row& row : rows) {
    const auto text = concat(row.value);
    ASSERT_TRUE(text.has_value()) << row.text;
    EXPECT_EQ(*text->get_if<Value::String>(), row.text);
  }
  // A Ref, an inline array and an inline object all fail the concatenation as an engine error, not
  // a thrown one.
  for (const Value& collection : {Value::ref(0), Value::array(), Value::object()}) {
    EXPECT_EQ(concat(collection).error(), (ArithError{"unsupported + operands", false}));
  }
}

// Shortest digits with a tie between two candidates: JavaScript takes the
// even one, Rust the larger magnitude.
TEST(Arith, RustNumberTextBreaksTiesUpward) {
  struct Row {
    double x;
    std::string js, rust;
  };
  // Most values lie exactly halfway between two shortest digit strings: for 100000000000000.125
  // these end in 12 and 13, JavaScript keeps the even 12 and Rust raises it to 13. For .375 the
  // even candidate .38 is the upper one, so both agree; 0.1, 1e21 and the smallest subnormal have
  // no tie.
  const Row rows[] = {
      {100000000000000.125, "100000000000000.12", "100000000000000.13"},
      {-70368744177664.125, "-70368744177664.12", "-70368744177664.13"},
      {12345678901234.5625, "12345678901234.562", "12345678901234.563"},
      {1 + 0x1p-17, "1.0000076293945312", "1.0000076293945313"},
      {17592186044416.0625, "17592186044416.062", "17592186044416.063"},
      // Exactly halfway, but the even candidate is the upper one.
      {100000000000000.375, "100000000000000.38", "100000000000000.38"},
      {0.1, "0.1", "0.1"},
      {1e21, "1000000000000000000000", "1000000000000000000000"},
      {5e-324, "0." + std::string(323, '0') + "5", "0." + std::string(323, '0') + "5"},
  };
  for (const Row& row : rows) {
    const Value text = Value::string("");
    const Value number = Value::number(row.x);
    // JavaScript is tested with the string on the left and Rust with the number on the left, so
    // both operand orders reach the text path.
    EXPECT_EQ(outcome(apply_arith(Rules::JavaScript, ArithOp::Add, text, &number)), show(Value::string(row.js)));
    EXPECT_EQ(outcome(apply_arith(Rules::Rust, ArithOp::Add, number, &text)), show(Value::string(row.rust)));
  }
}

TEST(Arith, PowerSpecialCases) {
  struct Row {
    double base, exponent, js;
    std::string py;
  };
  const double nan = std::nan("");
  // For -0.0 ** -1 JavaScript gives -Infinity, since a zero base with a negative exponent acts
  // like infinity and the odd exponent keeps the sign, while Python throws ZeroDivisionError. 1 **
  // Infinity is NaN in JavaScript but 1 in Python, which passes it to signed_pow.
  const Row rows[] = {
      {1, kInf, nan, "1"},
      {-1, -kInf, nan, "1"},
      {nan, 0, 1, "1"},
      {1, nan, nan, "1"},
      {-2, 0.5, nan, "error: unsupported numeric result"},
      {-8, 1.0 / 3, nan, "error: unsupported numeric result"},
      {-0.0, -1, -kInf, "throw: ZeroDivisionError"},
      {-0.0, -2, kInf, "throw: ZeroDivisionError"},
      {0, -1, kInf, "throw: ZeroDivisionError"},
      {0, 0, 1, "1"},
      {-0.0, 3, -0.0, "-0"},
      {-2, 3, -8, "-8"},
      {-2, 2, 4, "4"},
      {-kInf, 3, -kInf, "-Infinity"},
      {-kInf, -3, -0.0, "-0"},
      {2, -1, 0.5, "0.5"},
      // A negative exponent goes to pow with its sign: no second rounding, no
      // overflow of the reciprocal's denominator.
      {1.0 / 3, -5, 243.00000000000006, "243.00000000000006"},
      {2, -1074, 5e-324, show(Value::number(5e-324))},
      {10, -310, 1e-310, show(Value::number(1e-310))},
      {-2, -1075, -0.0, "-0"},
  };
  for (const Row& row : rows) {
    double js = js_pow(row.base, row.exponent);
    // Compared through Value::eq because == is false whenever NaN is involved, and several rows
    // expect NaN.
    EXPECT_TRUE(Value::eq(Value::number(js), Value::number(row.js)))
        << row.base << " ** " << row.exponent << " = " << js;
    auto py = py_pow(row.base, row.exponent);
    // A Python failure goes through outcome, so its text carries the throw or error prefix.
    EXPECT_EQ(py ? show(Value::number(*py)) : outcome(std::unexpected(py.error())), row.py)
        << row.base << " ** " << row.exponent;
  }
}

// Python's floor division of floats is an integer, snapped from the
// quotient that fmod leaves; a zero takes the sign of a / b.
TEST(Arith, PythonFloorDivision) {
  struct Row {
    double a, b;
    std::string expected;
  };
  // For -7 // 2, fmod gives -1, (-7 + 1) / 2 is -3, and the remainder's sign differs from the
  // divisor's, so the result is -4. For 0 // -5 the quotient is -0 and takes the sign of 0 / -5.
  // For -5 // inf, fmod keeps -5, the quotient is 0, and the sign mismatch lowers it to -1. For
  // inf // 1, fmod gives NaN, which passes through unchanged.
  const Row rows[] = {
      {871.3, 1.78, "489"}, {0.7, 0.1, "6"},     {134, 9.24, "14"},   {-7, 2, "-4"},
      {7, -2, "-4"},        {-0.0, 5, "-0"},     {0, -5, "-0"},       {-3, -5, "0"},
      {-5, kInf, "-1"},     {5, kInf, "0"},      {kInf, 1, "NaN"},    {1, 0, "throw: ZeroDivisionError"},
  };
  for (const Row& row : rows) {
    const Value a = Value::number(row.a);
    const Value b = Value::number(row.b);
    EXPECT_EQ(outcome(apply_arith(Rules::Python, ArithOp::FloorDiv, a, &b)), row.expected) << row.a << " // " << row.b;
  }
}

TEST(Arith, IndexNumber) {
  struct Row {
    Rules rules;
    Value value;
    std::string expected;
  };
  // Exactly 2^63 clamps to the largest int64 while -2^63 converts exactly, and 1e19 is out of
  // range; infinity and NaN fail as non-integers, and booleans count only under Python rules.
  const Row rows[] = {
      {Rules::JavaScript, Value::number(3), "3"},
      {Rules::JavaScript, Value::number(-1), "-1"},
      {Rules::JavaScript, Value::number(-0.0), "0"},
      {Rules::JavaScript, Value::number(2.5), "index must be an integer"},
      {Rules::JavaScript, Value::number(std::nan("")), "index must be an integer"},
      {Rules::JavaScript, Value::number(kInf), "index must be an integer"},
      {Rules::JavaScript, Value::number(1e19), "index is out of range"},
      {Rules::JavaScript, Value::number(-1e19), "index is out of range"},
      {Rules::JavaScript, Value::number(9223372036854775808.0), "9223372036854775807"},
      {Rules::JavaScript, Value::number(-9223372036854775808.0), "-9223372036854775808"},
      {Rules::JavaScript, Value::boolean(true), "arithmetic requires numbers"},
      {Rules::JavaScript, Value::string("1"), "arithmetic requires numbers"},
      {Rules::Python, Value::boolean(true), "1"},
      {Rules::Python, Value::boolean(false), "0"},
      {Rules::Python, Value::null(), "arithmetic requires numbers"},
  };
  for (const Row& row : rows) {
    auto index = index_number(row.rules, row.value);
    std::string got = index ? std::to_string(*index) : std::string(index.error().message);
    EXPECT_EQ(got, row.expected) << show(row.value);
    // Index failures are always engine errors, never program exceptions.
    if (!index) {
      EXPECT_FALSE(index.error().thrown);
    }
  }
}

TEST(Equality, ThroughTheHeap) {
  using test::FunctionBuilder;
  // Pushes two distinct arrays holding [1].
  auto two_arrays = [](FunctionBuilder f) { return f.new_array().num(1).array_push().new_array().num(1).array_push(); };
  // Local 0 holds an array that contains itself.
  auto self_array = [](FunctionBuilder f) { return f.new_array().store(0).load(0).load(0).array_push().pop(); };
  // Each row runs its program under the given semantics and compares the outcome text.
  struct Row {
    std::string_view semantics;
    FunctionBuilder code;
    std::string outcome;
  };
  // Under kPy, StrictEq of two distinct arrays holding [1] is true while Same is false, and 1
  // equals true only under StrictEq. Under kTs distinct arrays differ, and only one array loaded
  // twice is equal. An array containing itself equals itself, but two different self-containing
  // arrays fail as a cyclic comparison.
  const Row rows[] = {
      {test::kPy, two_arrays(FunctionBuilder()).strict_eq().ret(), "completed true"},
      {test::kPy, two_arrays(FunctionBuilder()).strict_neq().ret(), "completed false"},
      {test::kPy, two_arrays(FunctionBuilder()).same().ret(), "completed false"},
      {test::kTs, two_arrays(FunctionBuilder()).strict_eq().ret(), "completed false"},
      {test::kTs, FunctionBuilder().new_array().store(0).load(0).load(0).strict_eq().ret(), "completed true"},
      {test::kPy, FunctionBuilder().num(1).boolean(true).strict_eq().ret(), "completed true"},
      {test::kPy, FunctionBuilder().num(1).boolean(true).same().ret(), "completed false"},
      {test::kPy, self_array(FunctionBuilder()).load(0).load(0).strict_eq().ret(), "completed true"},
      {test::kPy,
       self_array(FunctionBuilder())
           .new_array()
           .store(1)
           .load(1)
           .load(1)
           .array_push()
           .pop()
           .load(0)
           .load(1)
           .strict_eq()
           .ret(),
       "failed: continuation encoding is invalid: cyclic collection comparison"},
  };
  for (const Row& row : rows) EXPECT_EQ(test::run(test::program(row.code, row.semantics)), row.outcome);
}

}  // namespace
}  // namespace nrx_core::compute
