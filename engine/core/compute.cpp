#include "engine/core/compute.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/core/messages.hpp"
#include "engine/state/json.hpp"

namespace nrx_core::compute {
namespace {

constexpr ArithError fail(std::string_view message) { return ArithError{message, false}; }
constexpr ArithError thrown(std::string_view message) { return ArithError{message, true}; }

bool is_integral(double x) { return std::isfinite(x) && std::trunc(x) == x; }

bool is_odd_integral(double x) { return is_integral(x) && std::fmod(x, 2.0) != 0.0; }

// A number operand; under the Python rules a boolean counts as 1 or 0.
std::optional<double> numeric(Rules rules, const Value& value) {
  if (const auto* n = value.get_if<Value::Number>()) return *n;
  if (rules == Rules::Python) {
    if (const auto* b = value.get_if<Value::Bool>()) return *b ? 1.0 : 0.0;
  }
  return std::nullopt;
}

// The significant digits and the decimal exponent of a scientific text
// ("1.25e+02" gives 125 and 2).
struct Scientific {
  std::string digits;
  int exponent = 0;
};

Scientific read_scientific(const char* begin, const char* end) {
  Scientific out;
  const char* cursor = begin;
  for (; cursor != end && *cursor != 'e'; ++cursor) {
    if (*cursor != '.') out.digits.push_back(*cursor);
  }
  if (cursor != end) std::from_chars(cursor + (cursor[1] == '+' ? 2 : 1), end, out.exponent);
  return out;
}

// True when `magnitude` (finite, above zero) lies exactly halfway above its
// shortest digits: the exact decimal value is those digits and one more 5.
// Then the shortest form had two candidates at the same distance, and the
// shortest-digits writer took the lower, even one.
bool halfway_above_shortest(double magnitude) {
  char buffer[32];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific).ptr;
  const Scientific shortest = read_scientific(buffer, end);
  const int count = static_cast<int>(shortest.digits.size());
  // One digit more, rounded: a quick test that rules out almost every value.
  end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, count).ptr;
  const Scientific longer = read_scientific(buffer, end);
  if (longer.exponent != shortest.exponent || longer.digits != shortest.digits + "5") return false;
  // Every digit of the exact value: a double has at most 767 significant ones.
  constexpr int kExactDigits = 770;
  char exact[kExactDigits + 16];
  end = std::to_chars(exact, exact + sizeof exact, magnitude, std::chars_format::scientific, kExactDigits).ptr;
  const std::string digits = read_scientific(exact, end).digits;
  return digits.find_first_not_of('0', static_cast<std::size_t>(count) + 1) == std::string::npos;
}

// A number as Rust's `{}` writes it, -0 and the specials aside: the
// JavaScript text, with the last digit of a halfway value rounded up. That
// digit is even, so it becomes odd and never carries.
void append_rust_number(std::string& out, double x) {
  nrx_state::json::write_json(out, nrx_state::json::Json(x));
  // The digit is the last one of the number that is neither 0 nor the point.
  if (halfway_above_shortest(std::fabs(x))) ++out[out.find_last_not_of("0.")];
}

// Appends the concatenation text of `value`; false for collections.
bool append_text(std::string& out, const Value& value, Rules rules) {
  switch (value.kind()) {
    case Value::Kind::Undefined:
      out += "undefined";
      return true;
    case Value::Kind::Null:
      out += "null";
      return true;
    case Value::Kind::Bool:
      out += *value.get_if<Value::Bool>() ? "true" : "false";
      return true;
    case Value::Kind::String:
      out += *value.get_if<Value::String>();
      return true;
    case Value::Kind::Number: {
      double x = *value.get_if<Value::Number>();
      if (std::isnan(x)) {
        out += "NaN";
      } else if (std::isinf(x)) {
        out += x > 0 ? "Infinity" : "-Infinity";
      } else if (x == 0) {
        out += "0";  // both zeros, unlike the JSON writer's "-0"
      } else if (rules == Rules::Rust) {
        append_rust_number(out, x);
      } else {
        nrx_state::json::write_json(out, nrx_state::json::Json(x));
      }
      return true;
    }
    case Value::Kind::Object:
    case Value::Kind::Array:
    case Value::Kind::Ref:
      return false;
  }
  return false;
}

std::expected<Value, ArithError> js_add(Rules rules, const Value& left, const Value& right) {
  const auto* a = left.get_if<Value::Number>();
  const auto* b = right.get_if<Value::Number>();
  if (a && b) return Value::number(*a + *b);
  if (!left.is<Value::String>() && !right.is<Value::String>()) return std::unexpected(fail(msg::kUnsupportedPlus));
  std::string text;
  if (!append_text(text, left, rules) || !append_text(text, right, rules)) {
    return std::unexpected(fail(msg::kUnsupportedPlus));
  }
  return Value::string(std::move(text));
}

std::expected<Value, ArithError> js_arith(Rules rules, ArithOp op, const Value& left, const Value* right) {
  if (op == ArithOp::Add) {
    if (!right) return std::unexpected(fail(msg::kAddOperands));
    return js_add(rules, left, *right);
  }
  if (op == ArithOp::FloorDiv) return std::unexpected(fail(msg::kFloorDivJs));
  const auto* a = left.get_if<Value::Number>();
  if (op == ArithOp::Neg) {
    if (!a) return std::unexpected(fail(msg::kRequiresNumbers));
    return Value::number(-*a);
  }
  if (!right) return std::unexpected(fail(msg::kTwoNumbers));
  const auto* b = right->get_if<Value::Number>();
  if (!a || !b) return std::unexpected(fail(msg::kRequiresNumbers));
  switch (op) {
    case ArithOp::Sub:
      return Value::number(*a - *b);
    case ArithOp::Mul:
      return Value::number(*a * *b);
    case ArithOp::Div:
      return Value::number(*a / *b);
    case ArithOp::Rem:
      return Value::number(std::fmod(*a, *b));
    case ArithOp::Pow:
      return Value::number(js_pow(*a, *b));
    default:
      break;
  }
  return std::unexpected(fail(msg::kRequiresNumbers));
}

// Python's modulo: the remainder takes the divisor's sign. A zero remainder
// of a positive divisor is +0 for ints and floats alike; of a negative one,
// ints give 0 and floats -0.0, which the engine cannot tell apart, so it
// keeps the sign fmod gives it.
double py_rem(double a, double b) {
  double r = std::fmod(a, b);
  if (r == 0 && b > 0) return 0.0;
  if (r != 0 && std::signbit(r) != std::signbit(b)) r += b;  // NaN counts as not zero
  return r;
}

// Python's floor division of floats. (a - r) / b is an integer
// mathematically but may land just off one in doubles, so the quotient is
// floored and then taken up when that lost more than a half; a zero quotient
// takes the sign of a / b.
double py_floor_div(double a, double b) {
  double r = std::fmod(a, b);
  double q = (a - r) / b;
  if (r != 0 && (b < 0) != (r < 0)) q -= 1;  // NaN counts as not zero
  if (q == 0) return std::copysign(0.0, a / b);
  double floored = std::floor(q);
  return q - floored > 0.5 ? floored + 1 : floored;
}

std::expected<Value, ArithError> py_arith(ArithOp op, const Value& left, const Value* right) {
  if (op == ArithOp::Add) {
    if (!right) return std::unexpected(fail(msg::kAddOperands));
    const auto* sa = left.get_if<Value::String>();
    const auto* sb = right->get_if<Value::String>();
    if (sa && sb) return Value::string(*sa + *sb);
    auto a = numeric(Rules::Python, left);
    auto b = numeric(Rules::Python, *right);
    if (!a || !b) return std::unexpected(fail(msg::kRequiresNumbers));
    return Value::number(*a + *b);
  }
  auto a = numeric(Rules::Python, left);
  if (op == ArithOp::Neg) {
    if (!a) return std::unexpected(fail(msg::kRequiresNumbers));
    return Value::number(-*a);
  }
  if (!right) return std::unexpected(fail(msg::kTwoOperands));
  auto b = numeric(Rules::Python, *right);
  if (!a || !b) return std::unexpected(fail(msg::kRequiresNumbers));
  bool zero_divisor = *b == 0;
  switch (op) {
    case ArithOp::Sub:
      return Value::number(*a - *b);
    case ArithOp::Mul:
      return Value::number(*a * *b);
    case ArithOp::Div:
      if (zero_divisor) return std::unexpected(thrown(msg::kZeroDivision));
      return Value::number(*a / *b);
    case ArithOp::Rem:
      if (zero_divisor) return std::unexpected(thrown(msg::kZeroDivision));
      return Value::number(py_rem(*a, *b));
    case ArithOp::FloorDiv:
      if (zero_divisor) return std::unexpected(thrown(msg::kZeroDivision));
      return Value::number(py_floor_div(*a, *b));
    case ArithOp::Pow: {
      auto r = py_pow(*a, *b);
      if (!r) return std::unexpected(r.error());
      return Value::number(*r);
    }
    default:
      break;
  }
  return std::unexpected(fail(msg::kRequiresNumbers));
}

}  // namespace

Rules rules_for(std::string_view language_semantics_version) {
  if (language_semantics_version == "py.subset.v1") return Rules::Python;
  if (language_semantics_version == "rust.subset.v1") return Rules::Rust;
  return Rules::JavaScript;
}

std::expected<Value, ArithError> apply_arith(Rules rules, ArithOp op, const Value& left, const Value* right) {
  return rules == Rules::Python ? py_arith(op, left, right) : js_arith(rules, op, left, right);
}

double signed_pow(double base, double exponent) {
  // pow takes the exponent with its sign: a reciprocal taken afterwards
  // rounds twice, and overflows to zero where the result is still a double.
  double r = std::pow(std::fabs(base), exponent);
  if (std::signbit(base) && is_odd_integral(exponent)) r = -r;
  return r;
}

double js_pow(double base, double exponent) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (exponent == 0) return 1.0;
  if (std::isnan(base) || std::isnan(exponent)) return kNaN;
  if (std::isinf(exponent)) {
    double magnitude = std::fabs(base);
    if (magnitude == 1) return kNaN;
    return (magnitude > 1) == (exponent > 0) ? kInf : 0.0;
  }
  if (std::isinf(base) || base == 0) {
    // Zero and infinity are reciprocal: 0 ** -n behaves like inf ** n.
    bool huge = std::isinf(base) == (exponent > 0);
    bool negative = std::signbit(base) && is_odd_integral(exponent);
    double r = huge ? kInf : 0.0;
    return negative ? -r : r;
  }
  if (base < 0 && !is_integral(exponent)) return kNaN;
  return signed_pow(base, exponent);
}

std::expected<double, ArithError> py_pow(double base, double exponent) {
  if (exponent == 0) return 1.0;
  if (base == 0 && exponent < 0) return std::unexpected(thrown(msg::kZeroDivision));
  if (std::signbit(base) && std::isfinite(exponent) && !is_integral(exponent)) {
    return std::unexpected(fail(msg::kUnsupportedNumeric));
  }
  return signed_pow(base, exponent);
}

std::expected<std::int64_t, ArithError> index_number(Rules rules, const Value& value) {
  auto n = numeric(rules, value);
  if (!n) return std::unexpected(fail(msg::kRequiresNumbers));
  if (!is_integral(*n)) return std::unexpected(fail(msg::kIndexInteger));
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::fabs(*n) > kTwo63) return std::unexpected(fail(msg::kIndexRange));
  // 2^63 itself has no int64 form; it becomes the largest one.
  if (*n >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(*n);
}

bool js_equal(const Value& a, const Value& b) {
  const auto* x = a.get_if<Value::Number>();
  const auto* y = b.get_if<Value::Number>();
  if (x && y) return *x == *y;
  return Value::eq(a, b);
}

bool truthy(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Null:
      return false;
    case Value::Kind::Bool:
      return *value.get_if<Value::Bool>();
    case Value::Kind::Number: {
      double x = *value.get_if<Value::Number>();
      return x == x && x != 0;  // NaN and both zeros are false
    }
    case Value::Kind::String:
      return !value.get_if<Value::String>()->empty();
    case Value::Kind::Object:
    case Value::Kind::Array:
    case Value::Kind::Ref:
      return true;
  }
  return true;
}

}  // namespace nrx_core::compute
