/*
 * Checks expressions before they are lowered, refusing each operation whose operands the engine
 * would mishandle. Every public check asks kind_of for its operands' kinds and calls refuse with a
 * message from messages.hpp and a span. None of them returns a value or changes the Lowering it
 * reads. path_of and named turn an operand into the name the message shows, and kind_name words a
 * kind for a condition's refusal. Kind::Value and Kind::Unknown (the unseen kind) are what most
 * checks look for.
 */
#include "compilers/rust/lower_unseen.hpp"

#include <string>
#include <string_view>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Kind;

// How the program names a value: `total`, `order.total`, `input["cur"]`,
// `t.0`; "this value" for anything else.
std::string path_of(const Expr& expr) {
  // An empty result from any link empties the whole path, so `f().total` names nothing.
  // `order.items[i]` gives order.items[i].
  switch (expr.kind) {
    case ExprKind::Name: return expr.text;
    case ExprKind::Member: {
      const std::string owner = path_of(*expr.a);
      return owner.empty() ? "" : owner + "." + expr.text;
    }
    case ExprKind::Field: {
      const std::string owner = path_of(*expr.a);
      // A tuple field's position is held as a double in expr.number and cast to long, so `t.0`
      // gives t.0.
      return owner.empty() ? "" : owner + "." + std::to_string(static_cast<long>(expr.number));
    }
    case ExprKind::Index: {
      const std::string owner = path_of(*expr.a);
      if (owner.empty()) return "";
      // A literal key is put back between quotes as written, so `input["cur"]` gives input["cur"].
      if (expr.b->kind == ExprKind::String) return owner + "[\"" + expr.b->text + "\"]";
      const std::string index = path_of(*expr.b);
      // The index must itself be a path. `v[i]` gives v[i], but `v[i + 1]` gives "", which named
      // shows as "this value".
      return index.empty() ? "" : owner + "[" + index + "]";
    }
    case ExprKind::Unary:
      // `&x` and `*x` name the same place as `x`. Any other unary operator, such as `-x`, names
      // nothing.
      return expr.op == "&" || expr.op == "*" ? path_of(*expr.a) : "";
    case ExprKind::Method:
      // A method call stands for its receiver only when it takes no arguments and copies accepts
      // its name.
      return expr.items.empty() && copies(expr.text) ? path_of(*expr.a) : "";
    default: return "";
  }
}

std::string named(const Expr& expr) {
  const std::string path = path_of(expr);
  // With no path the message reads "this value"; otherwise the path is shown between backticks.
  return path.empty() ? "this value" : "`" + path + "`";
}

// Unknown is the kind the compiler could not see.
bool unseen(Kind kind) { return kind == Kind::Unknown; }

// A `Value` operand: refused as Rust refuses it, `does` what Rust does not
// do with one.
void refuse_value(const Expr& operand, const Span& span, std::string_view does) {
  refuse(span, msg::kValueOperand, named(operand), does);
}

// What a condition's value is, in a refusal.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Number: return "a number";
    case Kind::String: return "a String";
    case Kind::Vec: return "a vector";
    case Kind::Struct: return "a struct";
    // Any kind not listed, Bool among them, reads "no bool".
    default: return "no bool";
  }
}

}  // namespace

void check_operands(const Lowering& lo, const Expr& binary) {
  const std::string& op = binary.op;
  // The operands of `&&` and `||` are tests, which check_condition covers, so no kind rule applies
  // to them here.
  if (op == "&&" || op == "||") return;
  const Kind left = kind_of(lo, *binary.a);
  const Kind right = kind_of(lo, *binary.b);
  const bool equality = op == "==" || op == "!=";
  if (equality) {
    // A `Value` equals a number, text or bool by kind and value, as the
    // engine compares them; two `Value`s Rust compares member by member.
    if (left == Kind::Value && right == Kind::Value) {
      refuse_value(*binary.a, binary.span,
                   "Rust compares two `Value`s member by member, and the engine by identity");
    }
    return;
  }
  // An operator that comparison recognises is an ordering; every other operator reaching here is
  // treated as arithmetic.
  const bool ordering = comparison(op).has_value();
  const char* does = ordering ? "Rust does not compare a `Value` with `<`"
                               : "Rust does no arithmetic on a `Value`";
  if (left == Kind::Value) refuse_value(*binary.a, binary.span, does);
  if (right == Kind::Value) refuse_value(*binary.b, binary.span, does);
  const bool text = left == Kind::String || right == Kind::String;
  if (ordering) {
    if (text) refuse(binary.span, msg::kTextCompared, op);
    // One side seen as a number makes the other one, as Rust types them alike.
    if (unseen(left) && unseen(right)) {
      refuse(binary.span, msg::kUnseenOperand, named(*binary.a),
             "`" + op + "` compares numbers only here");
    }
    return;
  }
  // `+` joins a String and text; any other arithmetic takes numbers.
  if (text && (op != "+" || left != Kind::String || right == Kind::Number)) {
    refuse(binary.span, msg::kTextArithmetic, op);
  }
}

void check_negated(const Lowering& lo, const Expr& unary) {
  const Kind kind = kind_of(lo, *unary.a);
  if (unary.op == "-") {
    if (kind == Kind::Value) refuse_value(*unary.a, unary.span, "Rust does not negate a `Value`");
    if (kind == Kind::String) refuse(unary.span, msg::kTextArithmetic, "-");
    return;
  }
  if (unary.op != "!") return;
  // Rust's `!` of an integer flips its bits, which the engine cannot do.
  if (kind == Kind::Number) refuse(unary.span, msg::kBitOperator, "!");
  // The operand of `!` must itself pass as a condition, so `!name` of a String is refused there.
  check_condition(lo, *unary.a);
}

void check_condition(const Lowering& lo, const Expr& test) {
  const Kind kind = kind_of(lo, test);
  // An unseen kind passes here, unlike most checks in this file.
  if (kind == Kind::Bool || unseen(kind)) return;
  if (kind == Kind::Value) refuse_value(test, test.span, "a condition takes a bool, not a `Value`");
  // With no path the example uses `x`, so a Number `a + b` suggests `x != 0.0`.
  const std::string name = path_of(test).empty() ? "x" : path_of(test);
  // Every kind but Number, Struct included, is offered the `.is_empty()` form.
  const std::string example = kind == Kind::Number ? "`" + name + " != 0.0`"
                                                   : "`!" + name + ".is_empty()`";
  refuse(test.span, msg::kCondition, named(test), kind_name(kind), example);
}

void check_counted(const Lowering& lo, const Expr& method, std::string_view unseen_hint) {
  const Kind kind = kind_of(lo, *method.a);
  if (kind == Kind::Value) {
    // For `v.len()` of a Value the text reads "Rust has no `.len()` of a `Value`".
    refuse_value(*method.a, method.span, "Rust has no `." + method.text + "()` of a `Value`");
  }
  if (unseen(kind)) {
    refuse(method.span, msg::kUnseenOperand, named(*method.a), unseen_hint);
  }
}

void check_indexed(const Lowering& lo, const Expr& index) {
  const Kind receiver = kind_of(lo, *index.a);
  // Indexing by a range slices. Only a String, a Value or an unseen receiver is refused here.
  if (index.b->kind == ExprKind::Range) {
    if (receiver == Kind::String) refuse(index.span, msg::kTextSliced);
    if (receiver == Kind::Value) {
      refuse_value(*index.a, index.span, "Rust does not slice a `Value` by a range");
    }
    if (unseen(receiver)) {
      refuse(index.span, msg::kUnseenOperand, named(*index.a), "a range slices a vector only here");
    }
    return;
  }
  if (receiver == Kind::String) refuse(index.span, msg::kTextIndexed);
  // A literal key returns before any key-kind check; a String receiver is refused one line
  // earlier.
  if (index.b->kind == ExprKind::String) return;  // a key written in the program
  const Kind key = kind_of(lo, *index.b);
  if (key == Kind::String) refuse(index.span, msg::kRuntimeKey, named(*index.a) + "[…]");
  // A vector takes a number; a `Value` a number or a key, which the
  // compiler must see to read it.
  if (receiver != Kind::Vec && unseen(key)) {
    refuse(index.span, msg::kUnseenOperand, named(*index.b),
           "an index is a number (`usize`) or a key written in the program here");
  }
}

void check_written(const Lowering& lo, const Expr& value, const Span& span) {
  if (kind_of(lo, value) == Kind::Value) {
    refuse_value(value, span,
                 "Rust writes a `Value` as JSON (text between quotes), and the engine cannot");
  }
}

void check_cloned(const Lowering& lo, const Expr& method) {
  const Kind kind = kind_of(lo, *method.a);
  if (kind == Kind::Value) {
    refuse_value(*method.a, method.span, "Rust copies a `Value` whole, and the engine shares it");
  }
  if (unseen(kind)) refuse(method.span, msg::kUnseenClone, named(*method.a), method.text);
}

void check_text_view(const Lowering& lo, const Expr& method) {
  if (kind_of(lo, *method.a) == Kind::Value) {
    refuse_value(*method.a, method.span,
                 "`.as_str()` of a `Value` is its text, or None for any other kind, which the "
                 "engine cannot tell apart");
  }
}

void check_iterated(const Lowering& lo, const Expr& iterable) {
  const Expr* source = &iterable;
  while (source->kind == ExprKind::Unary && source->op == "&") source = source->a.get();
  if (kind_of(lo, *source) == Kind::Value) {
    refuse_value(*source, iterable.span, "Rust does not iterate over a `Value`");
  }
}

}  // namespace nrx_rust::lowering
