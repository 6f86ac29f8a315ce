// The core IR as C++ values: what a front end hands to the back end once it
// has parsed its language and resolved every name to a binding. The JSON form
// (README.md) reads into exactly these types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/ir/instruction.hpp"

namespace nrx_backend::ir {

// Resolved by the front end; unique within a document, declared once.
using BindingId = std::uint32_t;

// Lines and columns from 1, as the front end counts them.
struct Span {
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  bool operator==(const Span&) const = default;
};

struct Expr;
struct Stmt;
struct Function;
using ExprPtr = std::unique_ptr<Expr>;
using Block = std::vector<Stmt>;

enum class UnaryOp : std::uint8_t { Neg, Not };
enum class BinaryOp : std::uint8_t {
  Add, Sub, Mul, Div, Rem, Pow, FloorDiv, Eq, Ne, Lt, Le, Gt, Ge, Same, NotSame
};
enum class LogicalOp : std::uint8_t { And, Or, Nullish };
enum class GroupKind : std::uint8_t { All, Any };

// The shared helper functions a `builtin` node calls: each has its row in
// builtins.cpp, in this order, which is the order their helpers are emitted
// in (a new one goes last).
enum class BuiltinName : std::uint8_t {
  Floor, Ceil, Trunc, Round, RoundDigits, Min, Max, Abs, ToFixed, FormatFixed, IntToString, FormatNumber, Sort,
  Contains, IndexOf, FindIndex, Join, Slice, MinOf, MaxOf, Sum, PadNumber
};

// Expression nodes.
struct Const {
  nrx_ir::ConstValue value;
};
struct BindingRef {
  BindingId binding = 0;
};
struct Unary {
  UnaryOp op = UnaryOp::Neg;
  ExprPtr operand;
};
struct Binary {
  BinaryOp op = BinaryOp::Add;
  ExprPtr left;
  ExprPtr right;
};
struct Logical {
  LogicalOp op = LogicalOp::And;
  ExprPtr left;
  ExprPtr right;
};
struct Cond {
  ExprPtr test;
  ExprPtr then;
  ExprPtr otherwise;
};
struct ObjectMember {
  std::string key;
  ExprPtr value;
};
struct ObjectLit {
  std::vector<ObjectMember> members;
};
struct ArrayLit {
  std::vector<ExprPtr> elements;
};
struct Member {
  ExprPtr object;
  std::string key;
};
struct Index {
  ExprPtr object;
  ExprPtr index;
};
struct Length {
  ExprPtr value;
};
// A direct call of a top-level function, by its document id.
struct Call {
  std::uint32_t function = 0;
  std::vector<ExprPtr> args;
};
// A call of a closure value.
struct CallValue {
  ExprPtr callee;
  std::vector<ExprPtr> args;
};
// A nested function: its value is a closure.
struct FunctionExpr {
  std::unique_ptr<Function> function;
};
// A top-level function used as a value.
struct FunctionRef {
  std::uint32_t function = 0;
};
struct Effect {
  ExprPtr key;
  ExprPtr input;  // may be null: the effect receives {}
};
struct Sleep {
  ExprPtr until;
};
struct Wait {
  ExprPtr event;
};
struct Invoke {
  ExprPtr program;
  std::vector<ExprPtr> args;
};
// A concurrent group; each op must be an Effect, Sleep, Wait or Invoke.
struct Group {
  GroupKind kind = GroupKind::All;
  std::vector<ExprPtr> ops;
};

// A call of a shared helper function.
struct Builtin {
  BuiltinName name = BuiltinName::Floor;
  std::vector<ExprPtr> args;
};

struct Expr {
  using Node = std::variant<Const, BindingRef, Unary, Binary, Logical, Cond, ObjectLit, ArrayLit, Member,
                            Index, Length, Call, CallValue, FunctionExpr, FunctionRef, Effect, Sleep, Wait,
                            Invoke, Group, Builtin>;
  Node node;
  std::optional<Span> span;  // absent: the parent's
};

// Statement nodes.
struct Declare {
  BindingId binding = 0;
  ExprPtr init;  // may be null: undefined
};
struct Assign {
  ExprPtr target;  // a BindingRef, Member or Index
  ExprPtr value;
  std::optional<BinaryOp> op;  // compound: target = target op value
};
struct ExprStmt {
  ExprPtr value;
};
struct Push {
  ExprPtr array;
  ExprPtr value;
};
struct If {
  ExprPtr test;
  Block then;
  Block otherwise;
};
struct While {
  std::optional<std::string> label;
  Block init;    // runs once, in the loop's own scope
  ExprPtr test;  // may be null: loop until a break
  Block update;  // after each iteration and on continue
  Block body;
  bool fresh = false;  // captured init bindings get fresh cells each iteration
};
struct ForEach {
  std::optional<std::string> label;
  BindingId binding = 0;
  bool declare = false;  // declared per iteration, in the body's scope
  ExprPtr iterable;
  Block body;
  std::optional<std::uint32_t> bound;  // most iterations, known statically
};
struct Break {
  std::optional<std::string> label;
};
struct Continue {
  std::optional<std::string> label;
};
struct Return {
  ExprPtr value;  // may be null: undefined
};
struct Throw {
  ExprPtr value;
};
struct Catch {
  std::optional<BindingId> binding;
  Block body;
};
struct Try {
  Block body;
  std::optional<Catch> handler;
  std::optional<Block> finally;
};
struct BlockStmt {
  Block body;
};

struct Stmt {
  using Node = std::variant<Declare, Assign, ExprStmt, Push, If, While, ForEach, Break, Continue, Return,
                            Throw, Try, BlockStmt>;
  Node node;
  std::optional<Span> span;
};

struct Param {
  BindingId binding = 0;
  std::optional<nrx_ir::ConstValue> default_value;
};

struct Function {
  std::uint32_t id = 0;  // top-level functions only
  std::string name;
  bool entry = false;  // top-level functions only
  std::vector<Param> params;
  Block body;
  std::optional<Span> span;
};

// A module-level constant: built once per execution, readable from every
// function, assigned by none.
struct Constant {
  BindingId binding = 0;
  ExprPtr value;
  std::optional<Span> span;
};

// A refusal the front end made itself, at its place in the source: the
// back end reports it with its own, in one wave.
struct Refused {
  std::string file;  // empty: the document's file
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
};

struct Document {
  std::uint32_t ir_version = 1;
  std::string frontend;
  std::string semantics;
  std::string file;
  // A parameter's default applies when the argument is undefined, not only
  // when it is missing (JavaScript's rule).
  bool default_when_undefined = false;
  std::vector<Constant> constants;  // in source order
  std::vector<Function> functions;  // the top-level functions
  std::vector<Refused> refusals;     // the front end's own, in any order
};

// Calls `f` with each direct operand of an expression, in evaluation order
// (a nested function's body is not an operand).
template <class F>
void each_operand(const Expr& expr, F&& f) {
  auto all = [&](const std::vector<ExprPtr>& list) {
    for (const ExprPtr& item : list) f(item);
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Unary>) {
          f(n.operand);
        } else if constexpr (std::is_same_v<T, Binary> || std::is_same_v<T, Logical>) {
          f(n.left);
          f(n.right);
        } else if constexpr (std::is_same_v<T, Cond>) {
          f(n.test);
          f(n.then);
          f(n.otherwise);
        } else if constexpr (std::is_same_v<T, ObjectLit>) {
          for (const ObjectMember& member : n.members) f(member.value);
        } else if constexpr (std::is_same_v<T, ArrayLit>) {
          all(n.elements);
        } else if constexpr (std::is_same_v<T, Member>) {
          f(n.object);
        } else if constexpr (std::is_same_v<T, Index>) {
          f(n.object);
          f(n.index);
        } else if constexpr (std::is_same_v<T, Length>) {
          f(n.value);
        } else if constexpr (std::is_same_v<T, Call>) {
          all(n.args);
        } else if constexpr (std::is_same_v<T, CallValue>) {
          f(n.callee);
          all(n.args);
        } else if constexpr (std::is_same_v<T, Effect>) {
          f(n.key);
          f(n.input);
        } else if constexpr (std::is_same_v<T, Sleep>) {
          f(n.until);
        } else if constexpr (std::is_same_v<T, Wait>) {
          f(n.event);
        } else if constexpr (std::is_same_v<T, Invoke>) {
          f(n.program);
          all(n.args);
        } else if constexpr (std::is_same_v<T, Group>) {
          all(n.ops);
        } else if constexpr (std::is_same_v<T, Builtin>) {
          all(n.args);
        }
      },
      expr.node);
}

// Builders for front ends written in C++.
template <class Node>
ExprPtr make(Node node, std::optional<Span> span = std::nullopt) {
  return std::make_unique<Expr>(Expr{std::move(node), span});
}

}  // namespace nrx_backend::ir
