/*
 * Works out the number type Rust would infer for an expression, and lowers integer arithmetic,
 * negation and casts into calls of checked helper functions that fail the run where Rust panics.
 * numeric_of gives a class: a named integer type, f64, a flexible literal or length, or nothing
 * known. combine joins the classes of two sides, and check_mix and check_literal refuse at compile
 * time what Rust refuses. call_op records each distinct operation and type pair once in
 * lo.integer_ops and calls it by an id past kFirstOpId. integer_functions, run after lowering,
 * builds those helpers with OpBuilder under the same ids.
 */
#include "compilers/rust/lower_ints.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_calls.hpp"
#include "compilers/rust/lower_expr.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/messages.hpp"
#include "compilers/rust/parse_types.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using Class = Numeric::Class;
using parsing::integer_range;
using parsing::kExactLimit;

// Past every id the program's own functions, the index check and the
// copiers take; the back end numbers the artifact's functions itself.
constexpr std::uint32_t kFirstOpId = 1u << 24;

Numeric integer(std::string type) { return Numeric{Class::Integer, std::move(type)}; }

// The type two operands share, as Rust infers it: an integer type wins over
// a literal or a length, an f64 over them too.
Numeric combine(const Numeric& left, const Numeric& right) {
  // The left integer wins even over a different right integer, because check_mix refuses that pair
  // separately. For example, u8 with a literal gives u8, a literal with f64 gives f64, two
  // literals stay flexible, and a literal with an unknown side gives nothing.
  if (left.of == Class::Integer) return left;
  if (right.of == Class::Integer) return right;
  if (left.of == Class::Float || right.of == Class::Float) return Numeric{Class::Float, ""};
  if (left.of == Class::Flexible && right.of == Class::Flexible) return left;
  return {};
}

Numeric returned(const Lowering& lo, std::optional<std::uint32_t> function) {
  // No function, or one with no declared return type, gives nothing known.
  if (!function) return {};
  const auto& returns = lo.program.functions[*function].returns;
  return returns ? numeric_of(*returns) : Numeric{};
}

std::optional<std::uint32_t> called_function(const Lowering& lo, const Expr& call) {
  // A name bound as a local is a closure value, not a program function, so its result type is not
  // known here.
  if (call.a->kind == ExprKind::Name && lookup(lo, call.a->text)) return std::nullopt;
  const std::string name = call.a->kind == ExprKind::Path ? join_path(*call.a) : call.a->text;
  const auto found = lo.functions.find(name);
  if (found == lo.functions.end()) return std::nullopt;
  return found->second;
}

Numeric method_numeric(const Lowering& lo, const Expr& expr) {
  // A user method's declared return type comes first; otherwise the builtin table is searched for
  // a row with an integer marker.
  if (const auto method = user_method(lo, expr)) return returned(lo, method);
  const Builtin* row = method_row(
      expr.text, [](const Builtin& r) { return r.integer != IntegerType::None; });
  if (row == nullptr) return {};
  // A Met row gives a flexible number that takes the integer type it meets. Any other marked row
  // gives the receiver's integer type, or nothing if the receiver is not an integer.
  if (row->integer == IntegerType::Met) return Numeric{Class::Flexible, ""};
  const Numeric receiver = numeric_of(lo, *expr.a);
  return receiver.of == Class::Integer ? receiver : Numeric{};
}

Numeric field_numeric(const Lowering& lo, const Expr& member) {
  // The field's declared type is found through the receiver's struct; an unknown struct or field
  // gives nothing.
  const auto found = lo.structs.find(struct_of(lo, *member.a));
  if (found == lo.structs.end()) return {};
  for (const auto& [field, type] : found->second->fields) {
    if (field == member.text) return numeric_of(type);
  }
  return {};
}

Numeric name_numeric(const Lowering& lo, const Expr& expr) {
  // A local's recorded class wins; a constant uses its declared type, or else the class of its
  // value.
  if (const auto local = lookup(lo, expr.text)) return local->numeric;
  const auto constant = lo.constants.find(expr.text);
  if (constant == lo.constants.end()) return {};
  return constant->second->type ? numeric_of(*constant->second->type)
                                : numeric_of(lo, *constant->second->value);
}

// `t.0` of a tuple whose item types the compiler can tell: an integer's.
Numeric item_numeric(const Lowering& lo, const Expr& field) {
  const auto items = tuple_items(lo, *field.a);
  const auto at = static_cast<std::size_t>(field.number);
  // An index past the known items, or an item with no integer type, gives nothing.
  return at < items.size() && !items[at].integer.empty() ? numeric_of(items[at]) : Numeric{};
}

// Rust refuses `a + b` of two different number types.
void check_mix(const Span& span, const Numeric& left, const Numeric& right) {
  // Only a pair with at least one named integer type is checked, and an integer with a flexible
  // side passes. For example, i32 with f64 is refused, u8 with u16 is refused, and i64 with a
  // plain literal passes.
  if (left.of != Class::Integer && right.of != Class::Integer) return;
  if (left.of == Class::Float || right.of == Class::Float) {
    const std::string& type = left.of == Class::Integer ? left.type : right.type;
    refuse(span, msg::kMixedFloat, type, type);
  }
  if (left.of == Class::Integer && right.of == Class::Integer && left.type != right.type) {
    refuse(span, msg::kMixedIntegers, left.type, right.type, left.type);
  }
}

// An integer literal without a suffix, or its negation: it takes the
// integer type it meets.
bool plain_literal(const Expr& value) {
  // The minus sign is looked through, so `-5` counts as a literal as well as `5`; a literal that
  // carries its own type does not count.
  const Expr& literal = value.kind == ExprKind::Unary && value.op == "-" ? *value.a : value;
  return literal.kind == ExprKind::Number && literal.integer && !literal.type;
}

// An integer literal that meets an integer type must fit it.
void check_literal(const Expr& value, const std::string& type) {
  if (!plain_literal(value)) return;
  const bool negated = value.kind == ExprKind::Unary;
  const Expr* literal = negated ? value.a.get() : &value;
  const double sign = negated ? -1 : 1;
  // The literal node holds only the magnitude; the sign is added back for the message.
  const std::string text = fmt::format("{}{}", sign < 0 ? "-" : "", literal->number);
  // A magnitude at or past the exact limit is refused before the range test, whatever its sign.
  if (literal->number >= kExactLimit) refuse(value.span, msg::kIntegerPastExact, text);
  const auto range = integer_range(type);
  const double n = sign * literal->number;
  // For example, `300` meeting u8 (0 to 255) is refused, as is `-1` meeting u32, while `-128`
  // meeting i8 passes.
  if (n < range.min || n > range.max) refuse(value.span, msg::kIntegerLiteralRange, text, type);
}

ir::ExprPtr call_op(Lowering& lo, std::string op, const std::string& type,
                    std::vector<ir::ExprPtr> args, const Span& span) {
  // Each pair is recorded once, with the span of its first use, and its id is kFirstOpId plus its
  // index. The first i32 add gets kFirstOpId, a later u8 mul gets kFirstOpId + 1, and a second i32
  // add reuses kFirstOpId.
  auto found = std::ranges::find_if(
      lo.integer_ops, [&](const IntegerOp& o) { return o.op == op && o.type == type; });
  if (found == lo.integer_ops.end()) {
    lo.integer_ops.push_back(IntegerOp{std::move(op), type, span});
    found = std::prev(lo.integer_ops.end());
  }
  const auto id = kFirstOpId + static_cast<std::uint32_t>(found - lo.integer_ops.begin());
  return node(ir::Call{id, std::move(args)}, span);
}

std::string op_name(std::string_view op) {
  // Any operator other than the four above gives rem.
  if (op == "+") return "add";
  if (op == "-") return "sub";
  if (op == "*") return "mul";
  if (op == "/") return "div";
  return "rem";
}

// The checked value of `left op right` once both sides are known to share
// an integer type (or to take it).
ir::ExprPtr checked(Lowering& lo, std::string_view op, const Expr& left, const Expr& right,
                    const Span& span) {
  const Numeric l = numeric_of(lo, left);
  const Numeric r = numeric_of(lo, right);
  // Mixed types are refused before the shared type is taken, and callers reach this only when one
  // side is an integer, so combine yields that one integer type.
  check_mix(span, l, r);
  const std::string type = combine(l, r).type;
  // Plain literals on either side must fit that type; with x a u8, `x + 300` is refused here.
  check_literal(left, type);
  check_literal(right, type);
  return call_op(lo, op_name(op), type, lower_in_order(lo, {&left, &right}), span);
}

bool contains(const parsing::IntegerRange& outer, const parsing::IntegerRange& inner) {
  // For example, i32 contains u8 and i16, but not u32, whose top is past i32's.
  return inner.min >= outer.min && inner.max <= outer.max;
}

// The body of a checked operation: statements over its parameters.
class OpBuilder {
 public:
  // op_ is held by reference, so the builder must not outlive the IntegerOp it builds.
  OpBuilder(Lowering& lo, const IntegerOp& op) : lo_(lo), op_(op) {}

  ir::ExprPtr ref(ir::BindingId id) const { return node(ir::BindingRef{id}, op_.span); }
  ir::ExprPtr num(double n) const { return number(n, op_.span); }
  ir::ExprPtr bin(ir::BinaryOp op, ir::ExprPtr a, ir::ExprPtr b) const {
    return binary(op, std::move(a), std::move(b), op_.span);
  }
  ir::ExprPtr either(ir::ExprPtr a, ir::ExprPtr b) const {
    return node(ir::Logical{ir::LogicalOp::Or, std::move(a), std::move(b)}, op_.span);
  }
  // Parameters are declared untyped in call order, so the first is the left operand.
  ir::BindingId param() {
    const ir::BindingId id = fresh(lo_);
    out.params.push_back(ir::Param{id, std::nullopt});
    return id;
  }
  ir::BindingId let(ir::ExprPtr value) {
    const ir::BindingId id = fresh(lo_);
    out.body.push_back(stmt(ir::Declare{id, std::move(value)}, op_.span));
    return id;
  }
  // The statement throws the message when the test holds; statements run in the order they are
  // added, so every check comes before the final return.
  void fail_if(ir::ExprPtr test, std::string_view message) {
    when(std::move(test), stmt(ir::Throw{string(std::string(message), op_.span)}, op_.span));
  }
  void return_if(ir::ExprPtr test, ir::ExprPtr value) {
    when(std::move(test), stmt(ir::Return{std::move(value)}, op_.span));
  }
  void give(ir::ExprPtr value) { out.body.push_back(stmt(ir::Return{std::move(value)}, op_.span)); }
  // `x` past 2^53 in magnitude: no longer exact.
  void fail_if_inexact(ir::BindingId x) {
    fail_if(either(bin(ir::BinaryOp::Le, ref(x), num(-kExactLimit)),
                   bin(ir::BinaryOp::Ge, ref(x), num(kExactLimit))),
            msg::kIntegerInexact);
  }
  // `x - x % 1`: toward zero, exactly, and never -0.
  ir::ExprPtr truncated(ir::BindingId x) const {
    return bin(ir::BinaryOp::Sub, ref(x), bin(ir::BinaryOp::Rem, ref(x), num(1)));
  }

  const Span& span() const { return op_.span; }

  // This is the function under construction; integer_function takes it once the body is complete.
  ir::Function out;

 private:
  void when(ir::ExprPtr test, ir::Stmt then) {
    ir::If branch;
    branch.test = std::move(test);
    branch.then.push_back(std::move(then));
    out.body.push_back(stmt(std::move(branch), op_.span));
  }

  Lowering& lo_;
  const IntegerOp& op_;
};

std::string_view overflow_message(const std::string& op) {
  // Only add, sub and mul reach this function; anything else gets the mul message.
  if (op == "add") return msg::kAddOverflow;
  if (op == "sub") return msg::kSubOverflow;
  return msg::kMulOverflow;
}

void build_arithmetic(OpBuilder& b, const IntegerOp& op, const parsing::IntegerRange& range) {
  using ir::BinaryOp;
  const ir::BindingId x = b.param();
  const ir::BindingId y = b.param();
  const BinaryOp code = op.op == "add" ? BinaryOp::Add : op.op == "sub" ? BinaryOp::Sub : BinaryOp::Mul;
  // The result is computed in f64 first, then tested against the type's bounds.
  const ir::BindingId r = b.let(b.bin(code, b.ref(x), b.ref(y)));
  // Only the bounds the operation can pass are tested: an unsigned sum
  // cannot fall below zero, nor a difference rise past the top, and below
  // 2^53 only a product reaches a wide type's bounds.
  const bool is_signed = range.min < 0;
  // Traced cases: i32 add tests both bounds, u8 add only the top, u8 sub only the bottom, i64 add
  // neither (leaving only the exactness test), i64 mul both, and u64 mul only the top.
  const bool low = (is_signed && (!range.wide || op.op == "mul")) || (!is_signed && op.op == "sub");
  const bool high = op.op == "mul" || (!range.wide && (is_signed || op.op == "add"));
  // A wide type's upper bound is the f64 just past its largest value.
  auto below = [&] { return b.bin(BinaryOp::Lt, b.ref(r), b.num(range.min)); };
  auto above = [&] {
    return b.bin(range.wide ? BinaryOp::Ge : BinaryOp::Gt, b.ref(r), b.num(range.max));
  };
  // For example, i32 add of 2147483647 and 1 gives 2147483648, which is past the top, so it
  // throws.
  if (low && high) b.fail_if(b.either(below(), above()), overflow_message(op.op));
  if (low && !high) b.fail_if(below(), overflow_message(op.op));
  if (high && !low) b.fail_if(above(), overflow_message(op.op));
  if (range.wide) b.fail_if_inexact(r);
  b.give(op.op == "mul" ? b.bin(BinaryOp::Add, b.ref(r), b.num(0)) : b.ref(r));  // -0 is 0
}

void build_division(OpBuilder& b, const parsing::IntegerRange& range) {
  using ir::BinaryOp;
  const ir::BindingId x = b.param();
  const ir::BindingId y = b.param();
  // Division by zero throws before any quotient is taken.
  b.fail_if(b.bin(BinaryOp::Eq, b.ref(y), b.num(0)), msg::kDivByZero);
  const ir::BindingId q = b.let(b.bin(BinaryOp::Div, b.ref(x), b.ref(y)));
  // The f64 quotient is truncated toward zero: 7 / 2 gives 3.5 and then 3, and -7 / 2 gives -3.
  const ir::BindingId r = b.let(b.truncated(q));
  // Only a signed narrow type can overflow, by dividing its least value by -1; for i32,
  // -2147483648 / -1 gives 2147483648, which is past the top.
  if (!range.wide && range.min < 0) {
    b.fail_if(b.bin(BinaryOp::Gt, b.ref(r), b.num(range.max)), msg::kDivOverflow);
  }
  b.give(b.ref(r));
}

void build_remainder(OpBuilder& b, const parsing::IntegerRange& range) {
  using ir::BinaryOp;
  const ir::BindingId x = b.param();
  const ir::BindingId y = b.param();
  b.fail_if(b.bin(BinaryOp::Eq, b.ref(y), b.num(0)), msg::kRemByZero);
  // Rust's remainder also panics for the least value over -1, though the result would be 0; only
  // signed narrow types test this pair.
  if (!range.wide && range.min < 0) {
    b.fail_if(node(ir::Logical{ir::LogicalOp::And,
                               b.bin(BinaryOp::Eq, b.ref(x), b.num(range.min)),
                               b.bin(BinaryOp::Eq, b.ref(y), b.num(-1))},
                   b.span()),
              msg::kRemOverflow);
  }
  b.give(b.bin(BinaryOp::Add, b.bin(BinaryOp::Rem, b.ref(x), b.ref(y)), b.num(0)));
}

void build_negation(OpBuilder& b, const parsing::IntegerRange& range) {
  using ir::BinaryOp;
  const ir::BindingId x = b.param();
  const ir::BindingId r = b.let(node(ir::Unary{ir::UnaryOp::Neg, b.ref(x)}, b.span()));
  // Only negating the least value leaves a narrow type: for i8, -(-128) is 128, which is past 127.
  // Unsigned types are refused before this helper is ever recorded.
  if (!range.wide) b.fail_if(b.bin(BinaryOp::Gt, b.ref(r), b.num(range.max)), msg::kNegOverflow);
  b.give(b.bin(BinaryOp::Add, b.ref(r), b.num(0)));
}

// `x as T` of an f64: toward zero, saturating at T's bounds, NaN as 0.
void build_from_f64(OpBuilder& b, const parsing::IntegerRange& range) {
  using ir::BinaryOp;
  const ir::BindingId x = b.param();
  // NaN is the only value not equal to itself, and it gives 0.
  b.return_if(b.bin(BinaryOp::Ne, b.ref(x), b.ref(x)), b.num(0));
  if (range.wide) {
    // A wide unsigned type clamps negatives to 0; beyond that, a wide type cannot saturate
    // exactly, so a magnitude of 2^53 or more throws.
    if (range.min == 0) b.return_if(b.bin(BinaryOp::Le, b.ref(x), b.num(0)), b.num(0));
    b.fail_if_inexact(x);
  } else {
    // A narrow type saturates at its bounds: 300.7 as u8 gives 255, -3.9 as u8 gives 0, and 3.9
    // gives 3.
    b.return_if(b.bin(BinaryOp::Le, b.ref(x), b.num(range.min)), b.num(range.min));
    b.return_if(b.bin(BinaryOp::Ge, b.ref(x), b.num(range.max)), b.num(range.max));
  }
  b.give(b.truncated(x));
}

// `x as T` of an integer that T cannot hold: the low bits, as Rust wraps.
void build_wrap(OpBuilder& b, const parsing::IntegerRange& range) {
  using ir::BinaryOp;
  const ir::BindingId x = b.param();
  if (range.wide) {  // only a negative value leaves it, for far past 2^53
    b.fail_if(b.bin(BinaryOp::Lt, b.ref(x), b.num(0)), msg::kIntegerInexact);
    b.give(b.ref(x));
    return;
  }
  // The modulus is the count of values the type holds, 256 for both u8 and i8.
  const double modulus = range.max - range.min + 1;
  // r keeps the sign of x, so a negative r is raised by one modulus, and for a signed type a value
  // past the top is lowered by one. For example, 300 as u8 gives 44, -1 as u8 gives 255, and 200
  // as i8 gives -56.
  const ir::BindingId r = b.let(b.bin(BinaryOp::Rem, b.ref(x), b.num(modulus)));
  ir::If negative;
  negative.test = b.bin(BinaryOp::Lt, b.ref(r), b.num(0));
  negative.then.push_back(
      stmt(ir::Assign{b.ref(r), b.num(modulus), BinaryOp::Add}, b.span()));
  b.out.body.push_back(stmt(std::move(negative), b.span()));
  if (range.min < 0) {
    ir::If high;
    high.test = b.bin(BinaryOp::Gt, b.ref(r), b.num(range.max));
    high.then.push_back(stmt(ir::Assign{b.ref(r), b.num(modulus), BinaryOp::Sub}, b.span()));
    b.out.body.push_back(stmt(std::move(high), b.span()));
  }
  b.give(b.bin(BinaryOp::Add, b.ref(r), b.num(0)));
}

ir::Function integer_function(Lowering& lo, const IntegerOp& op, std::uint32_t id) {
  OpBuilder b(lo, op);
  b.out.id = id;
  // The helper is named from its type and operation, for example `i32_add`.
  b.out.name = op.type + "_" + op.op;
  b.out.span = span_of(op.span);
  const auto range = integer_range(op.type);
  if (op.op == "div") {
    build_division(b, range);
  } else if (op.op == "rem") {
    build_remainder(b, range);
  } else if (op.op == "neg") {
    build_negation(b, range);
  } else if (op.op == "from_f64") {
    build_from_f64(b, range);
  } else if (op.op == "wrap") {
    build_wrap(b, range);
  } else {
    build_arithmetic(b, op, range);
  }
  return std::move(b.out);
}

}  // namespace

Numeric numeric_of(const ast::Type& type) {
  // A named integer type wins, any other number type is f64, and anything else gives nothing.
  if (!type.integer.empty()) return integer(type.integer);
  if (type.kind == ast::Kind::Number) return Numeric{Class::Float, ""};
  return {};
}

Numeric numeric_of(const Lowering& lo, const Expr& expr) {
  switch (expr.kind) {
    case ExprKind::Number:
      // A literal with its own type uses that type, an unsuffixed integer literal is flexible, and
      // any other literal is f64.
      if (expr.type) return numeric_of(*expr.type);
      return Numeric{expr.integer ? Class::Flexible : Class::Float, ""};
    case ExprKind::Name: return name_numeric(lo, expr);
    // `!` never yields a number here, while `-` keeps its operand's class.
    case ExprKind::Unary: return expr.op == "!" ? Numeric{} : numeric_of(lo, *expr.a);
    case ExprKind::Binary:
      // Comparisons and other operators that are not arithmetic give nothing.
      if (!arithmetic(expr.op)) return {};
      return combine(numeric_of(lo, *expr.a), numeric_of(lo, *expr.b));
    case ExprKind::Cast: return numeric_of(*expr.type);
    case ExprKind::Method: return method_numeric(lo, expr);
    case ExprKind::Call: return returned(lo, called_function(lo, expr));
    case ExprKind::Member: return field_numeric(lo, expr);
    case ExprKind::Field: return item_numeric(lo, expr);
    case ExprKind::Block:
      // A block has a class only when it is just a tail; an `if` needs an else and a plain tail,
      // and its two branches combine like operands.
      return expr.block->stmts.empty() && expr.block->tail ? numeric_of(lo, *expr.block->tail)
                                                           : Numeric{};
    case ExprKind::If:
      if (!expr.b || !expr.block->stmts.empty() || !expr.block->tail) return {};
      return combine(numeric_of(lo, *expr.block->tail), numeric_of(lo, *expr.b));
    default: return {};
  }
}

ir::ExprPtr lower_integer_binary(Lowering& lo, const Expr& expr) {
  const Numeric left = numeric_of(lo, *expr.a);
  const Numeric right = numeric_of(lo, *expr.b);
  // Returning nullptr leaves the caller to lower the operands as plain numbers.
  if (left.of != Class::Integer && right.of != Class::Integer) return nullptr;
  // Mixing is checked for comparisons too, so `x < 1.5` with x an i32 is refused, but only
  // arithmetic gets a checked call.
  check_mix(expr.span, left, right);
  if (!arithmetic(expr.op)) return nullptr;
  return checked(lo, expr.op, *expr.a, *expr.b, expr.span);
}

ir::ExprPtr lower_integer_update(Lowering& lo, const Expr& assign) {
  // The compound operator's first character is taken, so `+=` gives `+`.
  const std::string op = assign.op.substr(0, 1);
  if (!arithmetic(op)) return nullptr;
  const Numeric target = numeric_of(lo, *assign.a);
  const Numeric value = numeric_of(lo, *assign.b);
  if (target.of != Class::Integer && value.of != Class::Integer) return nullptr;
  return checked(lo, op, *assign.a, *assign.b, assign.span);
}

ir::ExprPtr lower_integer_negation(Lowering& lo, const Expr& expr) {
  const Numeric value = numeric_of(lo, *expr.a);
  if (value.of != Class::Integer) return nullptr;
  // Rust refuses negation of an unsigned type.
  if (integer_range(value.type).min == 0) refuse(expr.span, msg::kUnsignedNegation, value.type);
  std::vector<ir::ExprPtr> args;
  args.push_back(lower_value(lo, *expr.a));
  return call_op(lo, "neg", value.type, std::move(args), expr.span);
}

ir::ExprPtr lower_cast(Lowering& lo, const Expr& expr) {
  const ast::Type& target = *expr.type;
  // Only number targets are allowed, and a float target leaves the value unchanged.
  if (target.kind != ast::Kind::Number) refuse(target.span, msg::kCast);
  if (target.integer.empty()) return lower_value(lo, *expr.a);
  // A literal takes the type it is cast to, as Rust infers it.
  if (plain_literal(*expr.a)) {
    check_literal(*expr.a, target.integer);
    return lower_value(lo, *expr.a);
  }
  const Numeric source = numeric_of(lo, *expr.a);
  const auto to = integer_range(target.integer);
  // A source type whose whole range fits the target needs no helper, so an i32 cast to i64 is
  // unchanged.
  if (source.of == Class::Integer && contains(to, integer_range(source.type))) {
    return lower_value(lo, *expr.a);
  }
  std::vector<ir::ExprPtr> args;
  args.push_back(lower_value(lo, *expr.a));
  // Otherwise an integer source wraps and anything else is treated as an f64; `x as u8` with x an
  // i32 calls `u8_wrap`.
  return call_op(lo, source.of == Class::Integer ? "wrap" : "from_f64", target.integer,
                 std::move(args), expr.span);
}

void check_declared(const Lowering& lo, const ast::Type& type, const Expr& value) {
  const Numeric declared = numeric_of(type);
  // An undeclared class checks nothing. A declared integer makes a plain literal fit it, and then
  // the two types must not mix, so a u8 field given 300, or an f64 field given an i32, is refused.
  if (declared.of == Class::Unknown) return;
  const Numeric given = numeric_of(lo, value);
  if (declared.of == Class::Integer) check_literal(value, declared.type);
  check_mix(value.span, declared, given);
}

std::vector<ir::Function> integer_functions(Lowering& lo) {
  std::vector<ir::Function> out;
  for (std::size_t i = 0; i < lo.integer_ops.size(); ++i) {
    // Each helper gets the id call_op gave its index; a pair recorded after this runs gets no
    // function, so this must follow all lowering.
    const IntegerOp op = lo.integer_ops[i];
    out.push_back(integer_function(lo, op, kFirstOpId + static_cast<std::uint32_t>(i)));
  }
  return out;
}

}  // namespace nrx_rust::lowering
